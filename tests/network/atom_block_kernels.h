// Probe kernels of the atom-block tests, on the parameter block the test published to c_kp.
#pragma once

#include <cuda_runtime_api.h>

// One stage of layer l of the decoder's record (else the encoder's), after `dealt` items dealt:
// 0 projection, 1 attention, 2 output projection and transition with `tail`.
__global__ void k_atom_stage(int decoder, int l, int stage, int tail, int dealt);
// The whole layer through atom_block, grid barriers included (a cooperative launch).
__global__ void k_atom_block(int decoder, int l, int tail);
