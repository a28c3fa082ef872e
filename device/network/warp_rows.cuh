// Warp-per-row pieces over token or atom rows: an item is four consecutive rows, one per warp, and
// lane l holds elements 4l..4l+3 of each 128-element chunk of its row, so a whole row of up to
// six chunks stays in registers and row sums need no shared memory.
#pragma once

#include <cmath>

#include "block_shape.h"
#include "fragments.cuh"
#include "frame.cuh"
#include "numerics.cuh"
#include "platform.cuh"

namespace mk {

constexpr int kRowChunk = 128;
constexpr int kMaxRowChunks = 6;

// A row as one lane holds it: x[k][e] is element 128k + 4·lane + e.
struct LaneRow {
  float x[kMaxRowChunks][4];
};

// Deals ceil(rows / 4) items and calls row_fn(row) in warp w for row 4·item + w of this CTA's items.
template <class RowFn>
MK_DEVICE void each_warp_row(Deal& deal, int rows, RowFn&& row_fn) {
  deal.each(ceil_div(rows, kCtaWarps), [&](int item) {
    const int row = kCtaWarps * item + gpu::warp();
    if (row < rows) row_fn(row);
  });
}

// Chunks of a row of `width` elements that take part in the per-row norms: whole chunks only.
MK_DEVICE int whole_chunks(int width) {
  const int n = width / kRowChunk;
  return n < kMaxRowChunks ? n : kMaxRowChunks;
}

MK_DEVICE int lane_col(int k) { return kRowChunk * k + 4 * gpu::lane(); }

MK_DEVICE void load_row(LaneRow& r, const float* row, int chunks) {
  MK_UNROLL
  for (int k = 0; k < kMaxRowChunks; ++k) {
    if (k >= chunks) break;
    const float4 v = gpu::ldg(reinterpret_cast<const float4*>(row + lane_col(k)));
    r.x[k][0] = v.x, r.x[k][1] = v.y, r.x[k][2] = v.z, r.x[k][3] = v.w;
  }
}

// The same from a bf16 row.
MK_DEVICE void load_row(LaneRow& r, const bf16* row, int chunks) {
  MK_UNROLL
  for (int k = 0; k < kMaxRowChunks; ++k) {
    if (k >= chunks) break;
    const uint2 v = gpu::ldg(reinterpret_cast<const uint2*>(row + lane_col(k)));
    r.x[k][0] = from_bf16(bf16(v.x & 0xFFFFu)), r.x[k][1] = from_bf16(bf16(v.x >> 16));
    r.x[k][2] = from_bf16(bf16(v.y & 0xFFFFu)), r.x[k][3] = from_bf16(bf16(v.y >> 16));
  }
}

MK_DEVICE void store_row(float* row, const LaneRow& r, int chunks) {
  MK_UNROLL
  for (int k = 0; k < kMaxRowChunks; ++k) {
    if (k >= chunks) break;
    gpu::stg(reinterpret_cast<float4*>(row + lane_col(k)), float4{r.x[k][0], r.x[k][1], r.x[k][2], r.x[k][3]});
  }
}

MK_DEVICE void store_row_bf16(bf16* row, const LaneRow& r, int chunks) {
  MK_UNROLL
  for (int k = 0; k < kMaxRowChunks; ++k) {
    if (k >= chunks) break;
    gpu::stg(reinterpret_cast<uint2*>(row + lane_col(k)),
             uint2{to_bf16x2(r.x[k][0], r.x[k][1]), to_bf16x2(r.x[k][2], r.x[k][3])});
  }
}

// Mean and reciprocal standard deviation of a row over n = 128·chunks elements, in two passes;
// the divisions, the square root and the reciprocal are all correctly rounded.
struct RowNorm {
  float mean, rstd;
};

MK_DEVICE RowNorm row_norm(const LaneRow& r, int chunks, float eps) {
  const float n = float(kRowChunk * chunks);
  float s = 0.0f;
  MK_UNROLL
  for (int k = 0; k < kMaxRowChunks; ++k) {
    if (k >= chunks) break;
    MK_UNROLL
    for (int e = 0; e < 4; ++e) s += r.x[k][e];
  }
  const float mean = warp_sum(s) / n;
  float q = 0.0f;
  MK_UNROLL
  for (int k = 0; k < kMaxRowChunks; ++k) {
    if (k >= chunks) break;
    MK_UNROLL
    for (int e = 0; e < 4; ++e) {
      const float d = r.x[k][e] - mean;
      q += d * d;
    }
  }
  const float var = warp_sum(q) / n;
  return {mean, 1.0f / sqrtf(var + eps)};
}

// x = (x - mean)·rstd·g[c] + b[c]; without g and b the plain normalisation.
MK_DEVICE void normalise_row(LaneRow& r, int chunks, RowNorm st, const float* g = nullptr, const float* b = nullptr) {
  MK_UNROLL
  for (int k = 0; k < kMaxRowChunks; ++k) {
    if (k >= chunks) break;
    float4 gk{1.0f, 1.0f, 1.0f, 1.0f}, bk{0.0f, 0.0f, 0.0f, 0.0f};
    if (g) gk = gpu::ldg(reinterpret_cast<const float4*>(g + lane_col(k)));
    if (b) bk = gpu::ldg(reinterpret_cast<const float4*>(b + lane_col(k)));
    const float ga[4] = {gk.x, gk.y, gk.z, gk.w}, ba[4] = {bk.x, bk.y, bk.z, bk.w};
    MK_UNROLL
    for (int e = 0; e < 4; ++e) r.x[k][e] = (r.x[k][e] - st.mean) * st.rstd * ga[e] + ba[e];
  }
}

}  // namespace mk
