// The one dispatcher through which stages run a GEMM descriptor: items first, first + stride, ...
#pragma once

#include "gemm/cute.cuh"
#include "gemm/portable.cuh"

namespace mk {

MK_DEVICE void run_gemm(const Gemm& g, int first, int stride) {
  switch (g.tile) {
    case TILE_64x128: portable_tiles<TILE_64x128>(g, first, stride); break;
    case TILE_128x128:
      if (g.rows == ROWS_DIRECT) cute_tiles<TILE_128x128>(g, first, stride);
      else portable_tiles<TILE_128x128>(g, first, stride);
      break;
    case TILE_128x96: cute_tiles<TILE_128x96>(g, first, stride); break;
    case TILE_96x96: cute_tiles<TILE_96x96>(g, first, stride); break;
    default: portable_tiles<TILE_64x64>(g, first, stride); break;
  }
}

}  // namespace mk
