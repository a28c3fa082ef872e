// The nine epilogues of a GEMM descriptor, run by the whole CTA from the float32 staging tile
// in shared memory: one pass covers R tile rows (64, or 32 for the last pass of a 96-row tile)
// starting at output row row0, and BN columns starting at output column j0.
#pragma once

#include "block_shape.h"
#include "gemm/rows.cuh"
#include "numerics.cuh"
#include "platform.cuh"
#include "tarnvik/gemm.h"

namespace mk {

// bf16 value of the masked pair logit -1e9 log2 e.
constexpr float kMaskedLogit = -1442695040.0f;

namespace epi {

MK_DEVICE float4 load4(const float* stage, int pitch, int row, int col) {
  return gpu::lds(reinterpret_cast<const float4*>(stage + row * pitch + col));
}

MK_DEVICE void store_bf16x4(bf16* p, float a, float b, float c, float d) {
  gpu::stg(reinterpret_cast<uint2*>(p), uint2{to_bf16x2(a, b), to_bf16x2(c, d)});
}

// Kinds 0-4 and 7: four consecutive columns of one row per unit.
template <int BN>
MK_DEVICE void columns4(const Gemm& g, const float* stage, int row0, int R, int j0) {
  constexpr int pitch = BN + 4, units_per_row = BN / 4;
  for (int u = gpu::tid(); u < R * units_per_row; u += kCtaThreads) {
    const int row = u / units_per_row, col = 4 * (u % units_per_row);
    const int r = row0 + row, j = j0 + col;
    if (r >= g.m || j >= g.n) continue;
    const float4 a = load4(stage, pitch, row, col);
    float v[4] = {a.x, a.y, a.z, a.w};
    switch (g.epi) {
      case EPI_STORE:
      case EPI_STORE_ACT: {
        for (int q = 0; q < 4; ++q) {
          if (g.bias && j + q < g.bias_n) v[q] += g.bias[j + q];
          if (j + q >= g.sig_from) v[q] = sigmoid(v[q]);
        }
        store_bf16x4(static_cast<bf16*>(g.c) + int64_t(r) * g.ldc + j, v[0], v[1], v[2], v[3]);
        break;
      }
      case EPI_F32: {
        if (g.bias)
          for (int q = 0; q < 4; ++q) v[q] += g.bias[j + q];
        gpu::stg(reinterpret_cast<float4*>(static_cast<float*>(g.c) + int64_t(r) * g.ldc + j), float4{v[0], v[1], v[2], v[3]});
        break;
      }
      case EPI_PLANES: {
        // 768 is a multiple of 4, so a unit never straddles two planes.
        const int p = (j / 768) % g.planes + g.plane0, grp = j / (g.planes * 768);
        const bool act = (g.sig_mask >> p) & 1u;
        for (int q = 0; q < 4; ++q) {
          v[q] += g.bias[j + q];
          if (act) v[q] = sigmoid(v[q]);
        }
        const int64_t at = (int64_t(grp * 6 + p) * g.period + r) * 768 + j % 768;
        store_bf16x4(static_cast<bf16*>(g.c) + at, v[0], v[1], v[2], v[3]);
        break;
      }
      case EPI_GATED: {
        const int t = r % g.period;
        const float s = g.scale ? g.scale[t] : 1.0f;
        float* out = static_cast<float*>(g.c) + int64_t(r) * g.ldc + j;
        const float* res = g.resid ? g.resid + int64_t(r) * g.ldc + j : out;
        const float4 base = gpu::ldg(reinterpret_cast<const float4*>(res));
        const float rb[4] = {base.x, base.y, base.z, base.w};
        const bf16* gate = g.gate + int64_t(t) * g.n + j;
        for (int q = 0; q < 4; ++q) v[q] = rb[q] + v[q] * from_bf16(gate[q]) * s;
        gpu::stg(reinterpret_cast<float4*>(out), float4{v[0], v[1], v[2], v[3]});
        break;
      }
      case EPI_ACCUM: {
        float* out = static_cast<float*>(g.c) + int64_t(r) * g.ldc + j;
        const float4 o = gpu::ldg(reinterpret_cast<const float4*>(out));
        gpu::stg(reinterpret_cast<float4*>(out), float4{o.x + v[0], o.y + v[1], o.z + v[2], o.w + v[3]});
        break;
      }
      default: break;
    }
  }
}

// Kind 5: units of (row, GLU group, four of the group's 32 outputs).
template <int BN>
MK_DEVICE void glu(const Gemm& g, const float* stage, int row0, int R, int j0) {
  constexpr int pitch = BN + 4;
  const int groups = BN / g.glu, units = R * groups * 8;
  for (int u = gpu::tid(); u < units; u += kCtaThreads) {
    const int row = u / (groups * 8), grp = (u / 8) % groups, q4 = 4 * (u % 8);
    const int col = grp * g.glu + q4, r = row0 + row, j = j0 + col;
    if (r >= g.m || j >= g.n) continue;
    const float4 x1 = load4(stage, pitch, row, col), x2 = load4(stage, pitch, row, col + 32);
    float v[4] = {silu(x1.x) * x2.x, silu(x1.y) * x2.y, silu(x1.z) * x2.z, silu(x1.w) * x2.w};
    if (g.glu >= 65) {
      const float4 x3 = load4(stage, pitch, row, col + 64);
      v[0] *= x3.x, v[1] *= x3.y, v[2] *= x3.z, v[3] *= x3.w;
    }
    store_bf16x4(static_cast<bf16*>(g.c) + int64_t(r) * g.ldc + ((j0 + grp * g.glu) / g.glu) * 32 + q4, v[0], v[1], v[2],
                 v[3]);
  }
}

// Kind 6: one thread per (32-row group, four columns) sums the group's 24 slot rows in order.
template <int BN>
MK_DEVICE void slot_mean(const Gemm& g, const float* stage, int row0, int R, int j0) {
  constexpr int pitch = BN + 4;
  for (int u = gpu::tid(); u < (R / 32) * (BN / 4); u += kCtaThreads) {
    const int grp_row = 32 * (u / (BN / 4)), col = 4 * (u % (BN / 4));
    const int r = row0 + grp_row, j = j0 + col;
    if (r >= g.m || j >= g.n) continue;
    const int group = r / 32, t = group % g.period;
    const float* w = g.scale + t * 24;
    float sum[4] = {0, 0, 0, 0}, wsum = 0;
    for (int s = 0; s < 24; ++s) {
      const float4 a = load4(stage, pitch, grp_row + s, col);
      const float ws = w[s];
      wsum += ws;
      sum[0] += ws * fmaxf(a.x, 0.0f);
      sum[1] += ws * fmaxf(a.y, 0.0f);
      sum[2] += ws * fmaxf(a.z, 0.0f);
      sum[3] += ws * fmaxf(a.w, 0.0f);
    }
    const float den = fmaxf(wsum, 1e-10f);
    const float* res = g.resid + int64_t(t) * g.n + j;
    float v[4];
    for (int q = 0; q < 4; ++q) v[q] = sum[q] / den + res[q];
    gpu::stg(reinterpret_cast<float4*>(static_cast<float*>(g.c) + int64_t(group) * g.ldc + j),
             float4{v[0], v[1], v[2], v[3]});
  }
}

// Kind 8: lane l of warp w owns tile rows 2l and 2l+1 (keys j', j'+1 of one value pair in
// pair-fragment order) and columns w, w+4, ...; each column is one 32-bit bf16 pair.
template <int BN>
MK_DEVICE void pair_logits(const Gemm& g, const float* stage, int row0, int R, int j0) {
  constexpr int pitch = BN + 4;
  const int lane = gpu::lane(), warp = gpu::warp();
  if (2 * lane >= R) return;
  const int64_t P2 = int64_t(g.pdim) * g.pdim;
  struct RowInfo {
    bool live, masked, outside;
    float mu, rho, pb;
  } info[2];
  MK_UNROLL
  for (int h = 0; h < 2; ++h) {
    const int r = row0 + 2 * lane + h;
    const PairIndex p = pair_of_row(r, g.pdim);
    RowInfo& x = info[h];
    x.live = r < g.m;
    x.masked = p.j >= g.period || g.kmask[p.j] == 0.0f;
    x.outside = !x.masked && p.i >= g.period;
    x.mu = x.rho = x.pb = 0.0f;
    if (x.live && !x.masked && !x.outside) {
      const int64_t at = int64_t(p.i) * g.prow + p.j;
      x.mu = g.stats[2 * at];
      x.rho = g.stats[2 * at + 1];
      x.pb = g.pbias ? from_bf16(g.pbias[at]) : 0.0f;
    }
  }
  if (!info[0].live) return;
  const int r = row0 + 2 * lane;
  for (int col = warp; col < BN; col += 4) {
    const int j = j0 + col;
    if (j >= g.n) continue;
    float v[2];
    MK_UNROLL
    for (int h = 0; h < 2; ++h) {
      const RowInfo& x = info[h];
      if (x.masked) {
        v[h] = kMaskedLogit;
      } else if (x.outside) {
        v[h] = 0.0f;
      } else {
        const float acc = gpu::lds(stage + (2 * lane + h) * pitch + col);
        v[h] = (x.rho * (acc - x.mu * g.wsum[j]) + g.wbias[j] + x.pb) * kLog2e;
      }
    }
    gpu::stg(reinterpret_cast<uint32_t*>(static_cast<bf16*>(g.c) + int64_t(j) * P2 + r), to_bf16x2(v[0], v[1]));
  }
}

}  // namespace epi

// One epilogue pass over the staging tile (row pitch BN + 4 floats).
template <int BN>
MK_DEVICE void epilogue(const Gemm& g, const float* stage, int row0, int R, int j0) {
  switch (g.epi) {
    case EPI_GLU: epi::glu<BN>(g, stage, row0, R, j0); break;
    case EPI_SLOT_MEAN: epi::slot_mean<BN>(g, stage, row0, R, j0); break;
    case EPI_PAIR_LOGITS: epi::pair_logits<BN>(g, stage, row0, R, j0); break;
    default: epi::columns4<BN>(g, stage, row0, R, j0); break;
  }
}

}  // namespace mk
