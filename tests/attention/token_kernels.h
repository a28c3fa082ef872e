// Probe kernel of the token-attention tests: the attention stage of token block `block` over the
// grid, on the parameter block the test published to c_kp, after `dealt` items of the stage.
#pragma once

#include <cuda_runtime_api.h>

__global__ void k_token_attention(int block, int dealt);
