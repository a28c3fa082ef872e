// The one dispatcher through which stages run a GEMM descriptor: items first, first + stride, ...
#pragma once

#include "cute.cuh"
#include "portable.cuh"

namespace mk {

MK_DEVICE void run_gemm(const Gemm& g, int first, int stride) {
  switch (g.tile) {
    case 128: portable_tiles<128>(g, first, stride); break;
    case 256:
      if (g.rows == ROWS_DIRECT) cute_tiles<256>(g, first, stride);
      else portable_tiles<256>(g, first, stride);
      break;
    case 296: cute_tiles<296>(g, first, stride); break;
    case 396: cute_tiles<396>(g, first, stride); break;
    default: portable_tiles<64>(g, first, stride); break;
  }
}

}  // namespace mk
