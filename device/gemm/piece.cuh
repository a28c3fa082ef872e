// A GEMM table entry as one piece of a stage: this CTA's tiles in the stage's rotation.
#pragma once

#include "frame.cuh"
#include "gemm/run.cuh"
#include "gemm/tile_shape.cuh"
#include "params.cuh"

namespace mk {

MK_STAGE void gemm_piece(Deal& deal, int entry) {
  const Gemm& g = c_kp.gemm_table[entry];
  run_gemm(g, deal.first(), gpu::ctas());
  deal.advance(gemm_items(g));
}

}  // namespace mk
