#include "cute_kernels.h"

#include "platform_cute.cuh"

using namespace cute;
using bf16 = cute::bfloat16_t;

__global__ void k_cute_gemm(const uint16_t* a, const uint16_t* b, float* c) {
  const auto row_major = make_layout(make_shape(Int<32>{}, Int<32>{}), make_stride(Int<32>{}, Int<1>{}));
  const auto swizzled = composition(Swizzle<2, 3, 3>{}, row_major);
  auto* s = reinterpret_cast<bf16*>(mk::gpu::smem());
  Tensor gA = make_tensor(make_gmem_ptr(reinterpret_cast<const bf16*>(a)), row_major);
  Tensor gB = make_tensor(make_gmem_ptr(reinterpret_cast<const bf16*>(b)), row_major);
  Tensor gC = make_tensor(make_gmem_ptr(c), row_major);
  Tensor sA = make_tensor(make_smem_ptr(s), swizzled);
  Tensor sB = make_tensor(make_smem_ptr(s + 32 * 32), swizzled);
  const int t = mk::gpu::tid();

  // Each thread copies 16 bytes (8 k values) of one row of A and of B.
  auto g2s = make_tiled_copy(Copy_Atom<mk::gpu::CpAsync16, bf16>{},
                             make_layout(make_shape(Int<32>{}, Int<4>{}), make_stride(Int<4>{}, Int<1>{})),
                             make_layout(make_shape(Int<1>{}, Int<8>{})));
  auto g2s_thr = g2s.get_slice(t);
  copy(g2s, g2s_thr.partition_S(gA), g2s_thr.partition_D(sA));
  copy(g2s, g2s_thr.partition_S(gB), g2s_thr.partition_D(sB));
  mk::gpu::cp_async_commit();
  mk::gpu::cp_async_wait<0>();
  mk::gpu::sync_cta();

  TiledMMA mma = make_tiled_mma(mk::gpu::MmaBf16{}, Layout<Shape<_2, _2, _1>>{}, Tile<_32, _32, _16>{});
  auto thr_mma = mma.get_slice(t);
  Tensor acc = thr_mma.partition_fragment_C(gC);
  clear(acc);
  Tensor fa = thr_mma.partition_fragment_A(sA);
  Tensor fb = thr_mma.partition_fragment_B(sB);
  auto s2r_a = make_tiled_copy_A(Copy_Atom<mk::gpu::Ldsm4, bf16>{}, mma);
  auto s2r_b = make_tiled_copy_B(Copy_Atom<mk::gpu::Ldsm4, bf16>{}, mma);
  auto a_thr = s2r_a.get_slice(t);
  auto b_thr = s2r_b.get_slice(t);
  copy(s2r_a, a_thr.partition_S(sA), a_thr.retile_D(fa));
  copy(s2r_b, b_thr.partition_S(sB), b_thr.retile_D(fb));
  gemm(mma, fa, fb, acc);
  copy(acc, thr_mma.partition_C(gC));
}
MK_EXPOSE_KERNEL(k_cute_gemm);
