// A probe kernel for atom attention.
#pragma once

#include "attention/atom.cuh"
#include "atom_kernels.h"

__global__ void k_atom_attention(int decoder, int blk, int dealt) {
  Run run;
  Deal deal(run);
  deal.advance(dealt);
  atom_attention(deal, decoder ? c_kp.dec : c_kp.enc, blk);
}
MK_EXPOSE_KERNEL(k_atom_attention);
