// Probe kernels for the atom transformer block.
#pragma once

#include "atom_block_kernels.h"
#include "network/atom_block.cuh"

__global__ void k_atom_stage(int decoder, int l, int stage, int tail, int dealt) {
  Run run;
  Deal deal(run);
  deal.advance(dealt);
  const AtomW& w = decoder ? c_kp.dec : c_kp.enc;
  if (stage == 0) atom_proj(deal, w, l);
  if (stage == 1) atom_attention(deal, w, l);
  if (stage == 2) atom_mlp(deal, w, l, MlpTail(tail));
}
MK_EXPOSE_KERNEL(k_atom_stage);

__global__ void k_atom_block(int decoder, int l, int tail) {
  Run run;
  atom_block(run, decoder ? c_kp.dec : c_kp.enc, l, MlpTail(tail));
}
MK_EXPOSE_KERNEL(k_atom_block);
