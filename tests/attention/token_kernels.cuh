// A probe kernel that runs the token-attention stage.
#pragma once

#include "attention/token.cuh"
#include "token_kernels.h"

__global__ void k_token_attention(int block, int dealt) {
  Run run;
  Deal deal(run);
  deal.advance(dealt);
  token_attention(deal, block);
}
MK_EXPOSE_KERNEL(k_token_attention);
