// The tensor-core tile GEMM written with CuTe: DIRECT rows, n a multiple of the tile width.
// A three-stage async-copy pipeline into 2-3-3 swizzled shared tiles, four-matrix ldmatrix loads,
// fragment double-buffering across the two 16-wide k halves of each 32-wide k tile, and the
// shared epilogue of the portable tiles.
#pragma once

#include "block_shape.h"
#include "gemm/epilogue.cuh"
#include "gemm/tile_shape.cuh"
#include "platform_cute.cuh"

namespace mk {

template <int N>
struct CuteTile {
  static constexpr int BM = tile_shape(N).bm, BN = tile_shape(N).bn;
};

template <int N>
MK_DEVICE void cute_tiles(const Gemm& g, int first, int stride) {
  using namespace cute;
  using e16 = cute::bfloat16_t;
  constexpr int BM = CuteTile<N>::BM, BN = CuteTile<N>::BN, pitch = BN + 4;
  using BMc = Int<BM>;
  using BNc = Int<BN>;
  static_assert(3 * (BM + BN) * 64 <= kSmemBytes, "three stages of A and B fit the dynamic shared memory");

  // Stage s of A at byte s*BM*64, of B after the three A stages; logical 16-byte chunk c of row r
  // sits at chunk c ^ ((r / 2) % 4).
  auto* smem = reinterpret_cast<e16*>(gpu::smem());
  const auto a_layout = composition(Swizzle<2, 3, 3>{}, make_layout(make_shape(BMc{}, _32{}, _3{}),
                                                                    make_stride(_32{}, _1{}, Int<BM * 32>{})));
  const auto b_layout = composition(Swizzle<2, 3, 3>{}, make_layout(make_shape(BNc{}, _32{}, _3{}),
                                                                    make_stride(_32{}, _1{}, Int<BN * 32>{})));
  Tensor sA = make_tensor(make_smem_ptr(smem), a_layout);
  Tensor sB = make_tensor(make_smem_ptr(smem + 3 * BM * 32), b_layout);
  float* stage_tile = reinterpret_cast<float*>(gpu::smem());
  const int t = gpu::tid();

  // Thread t copies chunk t % 4 of rows t / 4 + 32 i.
  const auto g2s = make_tiled_copy(Copy_Atom<gpu::CpAsync16, e16>{}, Layout<Shape<_32, _4>, Stride<_4, _1>>{},
                                   Layout<Shape<_1, _8>>{});
  // Warp w owns 16-row slices at 16 (w % 2) + 32 i and 8-column slices at 8 (w / 2) + 16 j.
  const auto mma = make_tiled_mma(gpu::MmaBf16{}, Layout<Shape<_2, _2, _1>>{}, Tile<_32, _32, _16>{});
  const auto s2r_a = make_tiled_copy_A(Copy_Atom<gpu::Ldsm4, e16>{}, mma);
  const auto s2r_b = make_tiled_copy_B(Copy_Atom<gpu::Ldsm4, e16>{}, mma);
  auto g2s_thr = g2s.get_slice(t);
  auto mma_thr = mma.get_slice(t);
  auto a_thr = s2r_a.get_slice(t);
  auto b_thr = s2r_b.get_slice(t);

  Tensor tAsA = g2s_thr.partition_D(sA);  // (copy, m, k, stage)
  Tensor tBsB = g2s_thr.partition_D(sB);
  Tensor fA = mma_thr.partition_fragment_A(sA(_, _, 0));  // (mma, m, k half)
  Tensor fB = mma_thr.partition_fragment_B(sB(_, _, 0));
  Tensor tXsA = a_thr.partition_S(sA);
  Tensor tXfA = a_thr.retile_D(fA);
  Tensor tXsB = b_thr.partition_S(sB);
  Tensor tXfB = b_thr.retile_D(fB);
  Tensor coord = mma_thr.partition_C(make_identity_tensor(make_shape(BMc{}, BNc{})));

  const int tiles_m = ceil_div(g.m, BM), items = gemm_items(g), KT = ceil_div(g.k, 32);
  for (int w = first; w < items; w += stride) {
    const int r0 = (w % tiles_m) * BM, j0 = (w / tiles_m) * BN;
    // No bounds here: A's slack rows cover the tile, and n is a multiple of BN.
    Tensor gA = local_tile(make_tensor(make_gmem_ptr(reinterpret_cast<const e16*>(g.a) + int64_t(r0) * g.lda),
                                       make_layout(make_shape(BMc{}, g.k), make_stride(g.lda, _1{}))),
                           Shape<BMc, _32>{}, make_coord(0, _));  // (m, k, k tile)
    Tensor gB = local_tile(make_tensor(make_gmem_ptr(reinterpret_cast<const e16*>(g.b) + int64_t(j0) * g.k),
                                       make_layout(make_shape(BNc{}, g.k), make_stride(g.k, _1{}))),
                           Shape<BNc, _32>{}, make_coord(0, _));
    Tensor tAgA = g2s_thr.partition_S(gA);
    Tensor tBgB = g2s_thr.partition_S(gB);
    auto fetch = [&](int kt, int stage) {
      copy(g2s, tAgA(_, _, _, kt), tAsA(_, _, _, stage));
      copy(g2s, tBgB(_, _, _, kt), tBsB(_, _, _, stage));
      gpu::cp_async_commit();
    };
    auto load_half = [&](int stage, int kh) {
      copy(s2r_a, tXsA(_, _, kh, stage), tXfA(_, _, kh));
      copy(s2r_b, tXsB(_, _, kh, stage), tXfB(_, _, kh));
    };

    Tensor acc = mma_thr.partition_fragment_C(make_identity_tensor(make_shape(BMc{}, BNc{})));
    clear(acc);
    fetch(0, 0);
    fetch(KT > 1 ? 1 : 0, 1);
    // The last iterations fetch the last tile again rather than read past k.
    int next = KT > 2 ? 2 : KT - 1, read = 0, write = 2;
    gpu::cp_async_wait<1>();
    gpu::sync_cta();
    load_half(read, 0);
    for (int kt = 0; kt < KT; ++kt) {
      load_half(read, 1);
      fetch(next, write);
      if (next < KT - 1) ++next;
      gemm(mma, fA(_, _, 0), fB(_, _, 0), acc);
      write = (write + 1) % 3;
      read = (read + 1) % 3;
      gpu::cp_async_wait<1>();
      gpu::sync_cta();
      load_half(read, 0);
      gemm(mma, fA(_, _, 1), fB(_, _, 1), acc);
    }
    gpu::cp_async_wait<0>();
    gpu::sync_cta();

    // Epilogue in passes of at most 64 tile rows through the staging tile over the pipeline.
    MK_UNROLL
    for (int row0 = 0; row0 < BM; row0 += 64) {
      constexpr int values = decltype(size(acc))::value;
      MK_UNROLL
      for (int i = 0; i < values; ++i) {
        const int m = get<0>(coord(i)), n = get<1>(coord(i));
        if (m >= row0 && m < row0 + 64) gpu::sts(stage_tile + (m - row0) * pitch + n, acc(i));
      }
      gpu::sync_cta();
      epilogue<BN>(g, stage_tile, r0 + row0, BM - row0 < 64 ? BM - row0 : 64, j0);
      gpu::sync_cta();
    }
  }
}

}  // namespace mk
