// CuTe atoms for the tensor-core tiles: CuTe's own SM80 atoms under nvcc, and in the emulated
// build atoms whose bodies call the SIMT emulator while their traits are CuTe's SM80/SM75 traits
// verbatim (thread/value layouts included), so tile code is written once with CuTe.
#pragma once

#include "platform.cuh"

#include <cute/arch/copy_sm75.hpp>
#include <cute/arch/copy_sm80.hpp>
#include <cute/arch/mma_sm80.hpp>
#include <cute/atom/copy_traits_sm75.hpp>
#include <cute/atom/copy_traits_sm80.hpp>
#include <cute/atom/mma_traits_sm80.hpp>
#include <cute/tensor.hpp>

namespace mk::gpu {

#if defined(__CUDACC__)

using MmaBf16 = cute::SM80_16x8x16_F32BF16BF16F32_TN;
using CpAsync16 = cute::SM80_CP_ASYNC_CACHEGLOBAL<cute::uint128_t>;
using CpAsync16Zfill = cute::SM80_CP_ASYNC_CACHEGLOBAL_ZFILL<cute::uint128_t>;
using Ldsm1 = cute::SM75_U32x1_LDSM_N;
using Ldsm2 = cute::SM75_U32x2_LDSM_N;
using Ldsm4 = cute::SM75_U32x4_LDSM_N;
using Ldsm1T = cute::SM75_U16x2_LDSM_T;
using Ldsm2T = cute::SM75_U16x4_LDSM_T;
using Ldsm4T = cute::SM75_U16x8_LDSM_T;

#else

struct MmaBf16 {
  using DRegisters = float[4];
  using ARegisters = uint32_t[4];
  using BRegisters = uint32_t[2];
  using CRegisters = float[4];
  static void fma(float& d0, float& d1, float& d2, float& d3, uint32_t const& a0, uint32_t const& a1,
                  uint32_t const& a2, uint32_t const& a3, uint32_t const& b0, uint32_t const& b1, float const& c0,
                  float const& c1, float const& c2, float const& c3) {
    float d[4];
    ::emu::mma_bf16_m16n8k16(d, {a0, a1, a2, a3}, {b0, b1}, {c0, c1, c2, c3});
    d0 = d[0], d1 = d[1], d2 = d[2], d3 = d[3];
  }
};

struct CpAsync16 {
  using SRegisters = cute::uint128_t[1];
  using DRegisters = cute::uint128_t[1];
  static void copy(cute::uint128_t const& src, cute::uint128_t& dst) { ::emu::cp_async(&dst, &src, 16, 16, true); }
};

struct CpAsync16Zfill {
  using SRegisters = cute::uint128_t[1];
  using DRegisters = cute::uint128_t[1];
  static void copy(cute::uint128_t const& src, cute::uint128_t& dst, bool pred) {
    ::emu::cp_async(&dst, &src, 16, pred ? 16 : 0, true);
  }
};

template <int N, bool Trans>
struct LdsmEmu {
  using SRegisters = cute::uint128_t[1];
  using DRegisters = uint32_t[N];
  template <class... R>
  static void copy(cute::uint128_t const& row, R&... dst) {
    static_assert(sizeof...(R) == N);
    uint32_t r[N];
    ::emu::ldmatrix(N, Trans, &row, r);
    int i = 0;
    ((dst = r[i++]), ...);
  }
};
using Ldsm1 = LdsmEmu<1, false>;
using Ldsm2 = LdsmEmu<2, false>;
using Ldsm4 = LdsmEmu<4, false>;
using Ldsm1T = LdsmEmu<1, true>;
using Ldsm2T = LdsmEmu<2, true>;
using Ldsm4T = LdsmEmu<4, true>;

#endif

}  // namespace mk::gpu

#if !defined(__CUDACC__)
namespace cute {

template <>
struct MMA_Traits<mk::gpu::MmaBf16> : MMA_Traits<SM80_16x8x16_F32BF16BF16F32_TN> {};

template <>
struct Copy_Traits<mk::gpu::CpAsync16> : Copy_Traits<SM80_CP_ASYNC_CACHEGLOBAL<uint128_t>> {};

// CuTe's zero-fill traits pass their predicate through a friend found only on the exact SM80
// type, so the emulated atom carries its own.
template <>
struct Copy_Traits<mk::gpu::CpAsync16Zfill> : Copy_Traits<SM80_CP_ASYNC_CACHEGLOBAL<uint128_t>> {
  bool pred = true;
  constexpr Copy_Traits with(bool p) const {
    Copy_Traits t;
    t.pred = p;
    return t;
  }
  template <class TS, class SLayout, class TD, class DLayout>
  friend void copy_unpack(Copy_Traits const& traits, Tensor<TS, SLayout> const& src, Tensor<TD, DLayout>& dst) {
    static_assert(is_gmem<TS>::value, "cp.async reads global memory");
    static_assert(is_smem<TD>::value, "cp.async writes shared memory");
    Tensor rs = recast<uint128_t>(src);
    Tensor rd = recast<uint128_t>(dst);
    mk::gpu::CpAsync16Zfill::copy(rs[0], rd[0], traits.pred);
  }
};

template <>
struct Copy_Traits<mk::gpu::Ldsm1> : Copy_Traits<SM75_U32x1_LDSM_N> {};
template <>
struct Copy_Traits<mk::gpu::Ldsm2> : Copy_Traits<SM75_U32x2_LDSM_N> {};
template <>
struct Copy_Traits<mk::gpu::Ldsm4> : Copy_Traits<SM75_U32x4_LDSM_N> {};
template <>
struct Copy_Traits<mk::gpu::Ldsm1T> : Copy_Traits<SM75_U16x2_LDSM_T> {};
template <>
struct Copy_Traits<mk::gpu::Ldsm2T> : Copy_Traits<SM75_U16x4_LDSM_T> {};
template <>
struct Copy_Traits<mk::gpu::Ldsm4T> : Copy_Traits<SM75_U16x8_LDSM_T> {};

}  // namespace cute
#endif
