// Tile codes: the CTA tile of each code, and the work items of a descriptor.
#pragma once

#include "block_shape.h"
#include "platform.cuh"
#include "tarnvik/gemm.h"

namespace mk {

struct TileShape {
  int bm, bn;
};

constexpr TileShape tile_shape(int tile) {
  switch (tile) {
    case TILE_64x128: return {64, 128};
    case TILE_128x128: return {128, 128};
    case TILE_128x96: return {128, 96};
    case TILE_96x96: return {96, 96};
    default: return {64, 64};  // TILE_64x64 and any unknown code
  }
}

// Work items of a descriptor: item w covers tile row w mod ceil(m/BM) of tile column w div ceil(m/BM).
MK_HOST_DEVICE int gemm_items(const Gemm& g) {
  const TileShape t = tile_shape(g.tile);
  return ceil_div(g.m, t.bm) * ceil_div(g.n, t.bn);
}

}  // namespace mk
