// The portable tile GEMM: every descriptor (any row mode, ragged m and n, all epilogues) on
// bf16 tensor cores, with 16-byte async copies of 32-wide k slices into 80-byte-pitch rows and
// four-matrix ldmatrix loads. One CTA of 128 threads (2 x 2 warps) per item.
#pragma once

#include "block_shape.h"
#include "fragments.cuh"
#include "gemm/epilogue.cuh"
#include "gemm/rows.cuh"
#include "gemm/tile_shape.cuh"
#include "platform.cuh"

namespace mk {

constexpr int kPipelinePitch = 80;  // 64 bytes of k slice + 16 spare: conflict-free matrix loads

// CTA tile, warp tile and pipeline depth per tile code. Stages lie back to back from offset 0:
// first the A stages, then the B stages, each row kPipelinePitch bytes.
template <int BM_, int BN_, int WM_, int WN_, int Stages>
struct PortableShape {
  static constexpr int BM = BM_, BN = BN_, WM = WM_, WN = WN_, kStages = Stages;
  static constexpr int a_stage(int s) { return s * BM * kPipelinePitch; }
  static constexpr int b_stage(int s) { return Stages * BM * kPipelinePitch + s * BN * kPipelinePitch; }
};
template <int N>
struct PortableTile;
template <>
struct PortableTile<TILE_64x64> : PortableShape<64, 64, 32, 32, 3> {};
template <>
struct PortableTile<TILE_64x128> : PortableShape<64, 128, 32, 64, 2> {};
template <>
struct PortableTile<TILE_128x128> : PortableShape<128, 128, 64, 64, 2> {};
static_assert(PortableTile<TILE_64x64>::b_stage(2) == 25600 && PortableTile<TILE_64x128>::b_stage(1) == 20480 &&
              PortableTile<TILE_128x128>::b_stage(1) == 30720);

template <int N>
MK_DEVICE void portable_tiles(const Gemm& g, int first, int stride) {
  using T = PortableTile<N>;
  constexpr int BM = T::BM, BN = T::BN, AR = BM / 32, BR = BN / 32, MI = T::WM / 16, NJ = T::WN / 16;
  constexpr int pitch = BN + 4;
  static_assert(T::a_stage(T::kStages - 1) + BM * kPipelinePitch <= T::b_stage(0), "A stages overlap B");
  static_assert(64 * pitch * 4 <= kSmemBytes && T::b_stage(T::kStages - 1) + BN * kPipelinePitch <= kSmemBytes);

  unsigned char* smem = gpu::smem();
  float* stage_tile = reinterpret_cast<float*>(smem);
  const int t = gpu::tid(), lane = gpu::lane(), warp = gpu::warp();
  const int tiles_m = ceil_div(g.m, BM), items = gemm_items(g), slices = g.k / 32;
  const int chunk = 8 * (t % 4);  // this thread's 16-byte chunk of every row it copies

  for (int w = first; w < items; w += stride) {
    const int r0 = (w % tiles_m) * BM, j0 = (w / tiles_m) * BN;

    // Row addresses are resolved once per item; a zero row copies nothing from the base.
    const bf16* a_src[AR];
    const bf16* b_src[BR];
    int a_bytes[AR], b_bytes[BR];
    MK_UNROLL
    for (int i = 0; i < AR; ++i) {
      const bf16* row = a_row(g, r0 + t / 4 + 32 * i);
      a_src[i] = row ? row + chunk : g.a;
      a_bytes[i] = row ? 16 : 0;
    }
    MK_UNROLL
    for (int i = 0; i < BR; ++i) {
      const int j = j0 + t / 4 + 32 * i;
      b_src[i] = j < g.n ? g.b + int64_t(j) * g.k + chunk : g.b;
      b_bytes[i] = j < g.n ? 16 : 0;
    }
    auto issue = [&](int s, int st) {
      MK_UNROLL
      for (int i = 0; i < AR; ++i)
        gpu::cp_async16(smem + T::a_stage(st) + (t / 4 + 32 * i) * kPipelinePitch + 2 * chunk,
                        a_bytes[i] ? a_src[i] + 32 * s : a_src[i], a_bytes[i]);
      MK_UNROLL
      for (int i = 0; i < BR; ++i)
        gpu::cp_async16(smem + T::b_stage(st) + (t / 4 + 32 * i) * kPipelinePitch + 2 * chunk,
                        b_bytes[i] ? b_src[i] + 32 * s : b_src[i], b_bytes[i]);
    };

    float acc[MI][2 * NJ][4] = {};
    auto compute = [&](int st) {
      const unsigned char* as = smem + T::a_stage(st) + (T::WM * (warp % 2)) * kPipelinePitch;
      const unsigned char* bs = smem + T::b_stage(st) + (T::WN * (warp / 2)) * kPipelinePitch;
      MK_UNROLL
      for (int kk = 0; kk < 2; ++kk) {
        uint32_t af[MI][4];
        MK_UNROLL
        for (int mi = 0; mi < MI; ++mi)
          gpu::ldmatrix<4>(af[mi], as + 16 * mi * kPipelinePitch + 2 * 16 * kk + ldsm_a(kPipelinePitch));
        MK_UNROLL
        for (int nj = 0; nj < NJ; ++nj) {
          uint32_t bf[4];
          gpu::ldmatrix<4>(bf, bs + 16 * nj * kPipelinePitch + 2 * 16 * kk + ldsm_b(kPipelinePitch));
          MK_UNROLL
          for (int mi = 0; mi < MI; ++mi) mma_x2(acc[mi][2 * nj], acc[mi][2 * nj + 1], af[mi], bf);
        }
      }
    };

    if constexpr (T::kStages == 3) {
      for (int it = 0; it < slices + 2; ++it) {
        if (it >= 2) {
          gpu::cp_async_wait<1>();
          gpu::sync_cta();  // the previous iteration's reads of the stage refilled below are done
        }
        if (it < slices) issue(it, it % 3);
        gpu::cp_async_commit();
        if (it >= 2) compute((it - 2) % 3);
      }
    } else {
      for (int it = 0; it < slices + 1; ++it) {
        if (it >= 1) {
          gpu::cp_async_wait<0>();
          gpu::sync_cta();
        }
        if (it < slices) issue(it, it % 2);
        gpu::cp_async_commit();
        if (it >= 1) compute((it - 1) % 2);
      }
    }
    gpu::cp_async_wait<0>();
    gpu::sync_cta();

    // Staging overlays the pipeline: 64 tile rows per pass, two passes for the 128-row member.
    MK_UNROLL
    for (int pass = 0; pass < BM / 64; ++pass) {
      if (pass) gpu::sync_cta();
      if (T::WM == 64 ? warp % 2 == pass : true) {
        const int row_base = T::WM * (warp % 2) - 64 * pass, col_base = T::WN * (warp / 2);
        MK_UNROLL
        for (int mi = 0; mi < MI; ++mi)
          MK_UNROLL
          for (int ni = 0; ni < 2 * NJ; ++ni) {
            const int row = row_base + 16 * mi + lane / 4, col = col_base + frag_col(ni);
            gpu::sts(reinterpret_cast<float2*>(stage_tile + row * pitch + col), float2{acc[mi][ni][0], acc[mi][ni][1]});
            gpu::sts(reinterpret_cast<float2*>(stage_tile + (row + 8) * pitch + col),
                     float2{acc[mi][ni][2], acc[mi][ni][3]});
          }
      }
      gpu::sync_cta();
      epilogue<BN>(g, stage_tile, r0 + 64 * pass, 64, j0);
    }
    gpu::sync_cta();  // the next item's copies overwrite the staging tile
  }
}

}  // namespace mk
