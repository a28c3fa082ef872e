// Probe kernel of the atom-attention tests: the attention stage of one atom block over the grid,
// on the parameter block the test published to c_kp.
#pragma once

#include <cuda_runtime_api.h>

// Runs atom_attention with the decoder's weight record (else the encoder's) for atom block blk,
// after `dealt` items have been dealt in the same stage.
__global__ void k_atom_attention(int decoder, int blk, int dealt);
