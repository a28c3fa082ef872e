// The one door between device code and the machine it runs on: inline functions that are PTX
// under nvcc and calls into the SIMT emulator under g++. Stage code uses only these for thread
// indices, shared memory, synchronisation, warp collectives, asynchronous copies, grid-scope
// atomics and the approximate math instructions, so the same source runs in both builds.
//
// Shared memory is touched only through lds/sts (and the copy and matrix-load instructions), so
// that the emulator can check every access.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__CUDACC__)
#include <cooperative_groups/details/driver_abi.h>
#define MK_DEVICE __device__ __forceinline__
// The body of one piece of a stage: compiled once, called from every stage that deals it, with a
// register allocation of its own rather than one shared by the whole persistent kernel.
#define MK_STAGE inline __device__ __noinline__
#define MK_HOST_DEVICE __host__ __device__ inline
// Loops over register arrays must unroll fully, or the arrays live in local memory.
#define MK_UNROLL _Pragma("unroll")
#define MK_NO_UNROLL _Pragma("unroll 1")
// The cuda toolchain registers kernels itself.
#define MK_EXPOSE_KERNEL(kernel)
#else
#include <cuda_runtime_api.h>  // the toolkit's qualifiers (__global__, __constant__) and vector types

#include "simt.h"
#define MK_DEVICE inline
#define MK_STAGE inline
#define MK_HOST_DEVICE inline
#define MK_UNROLL _Pragma("GCC unroll 16")
#define MK_NO_UNROLL _Pragma("GCC unroll 1")
#define __launch_bounds__(...)
// Registers a kernel with the emulated runtime, as the cuda toolchain does at load time.
#define MK_EXPOSE_KERNEL(kernel) \
  [[maybe_unused]] static const bool mk_exposed_##kernel = ::emu::register_kernel_fn(&kernel, #kernel)
#endif

namespace mk::gpu {

constexpr uint32_t kFullMask = 0xFFFFFFFFu;

#if defined(__CUDACC__)

// ---- indices ----
MK_DEVICE int tid() { return int(threadIdx.x); }
MK_DEVICE int cta() { return int(blockIdx.x); }
MK_DEVICE int ctas() { return int(gridDim.x); }
MK_DEVICE int block() { return int(blockDim.x); }

// ---- shared memory ----
MK_DEVICE unsigned char* smem() {
  extern __shared__ __align__(128) unsigned char mk_dynamic_smem[];
  return mk_dynamic_smem;
}
MK_DEVICE uint32_t smem_bytes() {
  uint32_t n;
  asm("mov.u32 %0, %%dynamic_smem_size;" : "=r"(n));
  return n;
}
template <class T> MK_DEVICE T lds(const T* p) { return *p; }
template <class T> MK_DEVICE void sts(T* p, const T& v) { *p = v; }
// Global accesses wider than a scalar (16-byte vectors) must be naturally aligned.
template <class T> MK_DEVICE T ldg(const T* p) { return *p; }
template <class T> MK_DEVICE void stg(T* p, const T& v) { *p = v; }

// ---- synchronisation and warp collectives ----
MK_DEVICE void sync_cta() { __syncthreads(); }
MK_DEVICE void sync_warp() { __syncwarp(kFullMask); }
MK_DEVICE uint32_t shfl_xor(uint32_t v, int lane_mask, int width = 32) { return __shfl_xor_sync(kFullMask, v, lane_mask, width); }
MK_DEVICE uint32_t shfl_idx(uint32_t v, int src, int width = 32) { return __shfl_sync(kFullMask, v, src, width); }
MK_DEVICE uint32_t shfl_up(uint32_t v, int delta, int width = 32) { return __shfl_up_sync(kFullMask, v, delta, width); }
MK_DEVICE uint32_t shfl_down(uint32_t v, int delta, int width = 32) { return __shfl_down_sync(kFullMask, v, delta, width); }

// D = A·B + C, m16n8k16, A row-major bf16, B column-major bf16, f32 accumulators.
MK_DEVICE void mma_bf16_16816(float (&d)[4], const uint32_t (&a)[4], const uint32_t (&b)[2], const float (&c)[4]) {
  asm volatile(
      "mma.sync.aligned.m16n8k16.row.col.f32.bf16.bf16.f32 {%0,%1,%2,%3}, {%4,%5,%6,%7}, {%8,%9}, "
      "{%10,%11,%12,%13};\n"
      : "=f"(d[0]), "=f"(d[1]), "=f"(d[2]), "=f"(d[3])
      : "r"(a[0]), "r"(a[1]), "r"(a[2]), "r"(a[3]), "r"(b[0]), "r"(b[1]), "f"(c[0]), "f"(c[1]), "f"(c[2]),
        "f"(c[3]));
}

// ldmatrix .x1/.x2/.x4 (N = 1, 2, 4), optionally .trans; `row` is this lane's row address.
template <int N, bool Trans = false>
MK_DEVICE void ldmatrix(uint32_t (&r)[N], const void* row) {
  const uint32_t a = uint32_t(__cvta_generic_to_shared(row));
  if constexpr (N == 1 && !Trans) asm volatile("ldmatrix.sync.aligned.m8n8.x1.shared.b16 {%0}, [%1];\n" : "=r"(r[0]) : "r"(a));
  if constexpr (N == 1 && Trans) asm volatile("ldmatrix.sync.aligned.m8n8.x1.trans.shared.b16 {%0}, [%1];\n" : "=r"(r[0]) : "r"(a));
  if constexpr (N == 2 && !Trans)
    asm volatile("ldmatrix.sync.aligned.m8n8.x2.shared.b16 {%0,%1}, [%2];\n" : "=r"(r[0]), "=r"(r[1]) : "r"(a));
  if constexpr (N == 2 && Trans)
    asm volatile("ldmatrix.sync.aligned.m8n8.x2.trans.shared.b16 {%0,%1}, [%2];\n" : "=r"(r[0]), "=r"(r[1]) : "r"(a));
  if constexpr (N == 4 && !Trans)
    asm volatile("ldmatrix.sync.aligned.m8n8.x4.shared.b16 {%0,%1,%2,%3}, [%4];\n"
                 : "=r"(r[0]), "=r"(r[1]), "=r"(r[2]), "=r"(r[3]) : "r"(a));
  if constexpr (N == 4 && Trans)
    asm volatile("ldmatrix.sync.aligned.m8n8.x4.trans.shared.b16 {%0,%1,%2,%3}, [%4];\n"
                 : "=r"(r[0]), "=r"(r[1]), "=r"(r[2]), "=r"(r[3]) : "r"(a));
}

// 16-byte global-to-shared copy that bypasses L1; src_bytes < 16 zero-fills the rest
// (0 copies nothing, but `src` must still be a valid aligned address).
MK_DEVICE void cp_async16(void* dst, const void* src, int src_bytes = 16) {
  const uint32_t d = uint32_t(__cvta_generic_to_shared(dst));
  asm volatile("cp.async.cg.shared.global.L2::128B [%0], [%1], 16, %2;\n" ::"r"(d), "l"(src), "r"(src_bytes));
}
// 4-, 8- or 16-byte copy through L1 (cache-all).
template <int Bytes>
MK_DEVICE void cp_async_ca(void* dst, const void* src, int src_bytes = Bytes) {
  const uint32_t d = uint32_t(__cvta_generic_to_shared(dst));
  asm volatile("cp.async.ca.shared.global [%0], [%1], %2, %3;\n" ::"r"(d), "l"(src), "n"(Bytes), "r"(src_bytes));
}
MK_DEVICE void cp_async_commit() { asm volatile("cp.async.commit_group;\n" ::); }
template <int N> MK_DEVICE void cp_async_wait() { asm volatile("cp.async.wait_group %0;\n" ::"n"(N)); }
MK_DEVICE void cp_async_wait_all() { asm volatile("cp.async.wait_all;\n" ::); }

// ---- grid scope ----
// The cooperative launch's arrival word, or null outside a cooperative launch.
MK_DEVICE uint32_t* grid_arrival_word() {
  auto* ws = cooperative_groups::details::get_grid_workspace();
  return ws ? &ws->barrier : nullptr;
}
MK_DEVICE uint32_t atom_add_release_gpu(uint32_t* p, uint32_t v) {
  uint32_t old;
  asm volatile("atom.add.release.gpu.u32 %0, [%1], %2;\n" : "=r"(old) : "l"(p), "r"(v) : "memory");
  return old;
}
MK_DEVICE uint32_t ld_acquire_gpu(const uint32_t* p) {
  uint32_t v;
  asm volatile("ld.acquire.gpu.u32 %0, [%1];\n" : "=r"(v) : "l"(p) : "memory");
  return v;
}
[[noreturn]] MK_DEVICE void trap() {
  __trap();
  __builtin_unreachable();
}

// ---- approximate math ----
MK_DEVICE float ex2_approx_ftz(float x) {
  float r;
  asm("ex2.approx.ftz.f32 %0, %1;\n" : "=f"(r) : "f"(x));
  return r;
}
MK_DEVICE float rcp_approx(float x) {
  float r;
  asm("rcp.approx.f32 %0, %1;\n" : "=f"(r) : "f"(x));
  return r;
}
MK_DEVICE float div_approx(float a, float b) { return __fdividef(a, b); }

// ---- bf16 ----
MK_DEVICE uint16_t f2bf(float x) {
  uint16_t r;
  asm("cvt.rn.bf16.f32 %0, %1;\n" : "=h"(r) : "f"(x));
  return r;
}
MK_DEVICE float bf2f(uint16_t h) { return __uint_as_float(uint32_t(h) << 16); }
// lo in bits 15:0, hi in bits 31:16 (cvt's first source operand goes high).
MK_DEVICE uint32_t pack_bf16x2(float lo, float hi) {
  uint32_t r;
  asm("cvt.rn.bf16x2.f32 %0, %1, %2;\n" : "=r"(r) : "f"(hi), "f"(lo));
  return r;
}

#else  // emulated

MK_DEVICE int tid() { return ::emu::self().tid; }
MK_DEVICE int cta() { return int(::emu::cta_id()); }
MK_DEVICE int ctas() { return int(::emu::grid_dim()); }
MK_DEVICE int block() { return int(::emu::block_dim()); }

MK_DEVICE unsigned char* smem() { return ::emu::smem_base(); }
MK_DEVICE uint32_t smem_bytes() { return uint32_t(::emu::smem_size()); }
template <class T> MK_DEVICE T lds(const T* p) { return ::emu::lds(p); }
template <class T> MK_DEVICE void sts(T* p, const T& v) { ::emu::sts(p, v); }
template <class T> MK_DEVICE T ldg(const T* p) {
  ::emu::check_global_alignment(p, sizeof(T), "global vector load");
  return *p;
}
template <class T> MK_DEVICE void stg(T* p, const T& v) {
  ::emu::check_global_alignment(p, sizeof(T), "global vector store");
  *p = v;
}

MK_DEVICE void sync_cta() { ::emu::sync_cta(); }
MK_DEVICE void sync_warp() { ::emu::sync_warp(kFullMask); }
MK_DEVICE uint32_t shfl_xor(uint32_t v, int lane_mask, int width = 32) {
  return ::emu::shfl(::emu::isa::Shfl::bfly, kFullMask, v, lane_mask, ::emu::isa::shfl_c(::emu::isa::Shfl::bfly, width));
}
MK_DEVICE uint32_t shfl_idx(uint32_t v, int src, int width = 32) {
  return ::emu::shfl(::emu::isa::Shfl::idx, kFullMask, v, src, ::emu::isa::shfl_c(::emu::isa::Shfl::idx, width));
}
MK_DEVICE uint32_t shfl_up(uint32_t v, int delta, int width = 32) {
  return ::emu::shfl(::emu::isa::Shfl::up, kFullMask, v, delta, ::emu::isa::shfl_c(::emu::isa::Shfl::up, width));
}
MK_DEVICE uint32_t shfl_down(uint32_t v, int delta, int width = 32) {
  return ::emu::shfl(::emu::isa::Shfl::down, kFullMask, v, delta, ::emu::isa::shfl_c(::emu::isa::Shfl::down, width));
}

MK_DEVICE void mma_bf16_16816(float (&d)[4], const uint32_t (&a)[4], const uint32_t (&b)[2], const float (&c)[4]) {
  ::emu::mma_bf16_m16n8k16(d, a, b, c);
}
// The emulator names the device instruction behind a memory access by its call's return
// address; a tail call would name the caller's caller.
MK_DEVICE void no_tail_call() { __asm__ __volatile__(""); }
template <int N, bool Trans = false>
MK_DEVICE void ldmatrix(uint32_t (&r)[N], const void* row) {
  static_assert(N == 1 || N == 2 || N == 4);
  ::emu::ldmatrix(N, Trans, row, r);
  no_tail_call();
}
MK_DEVICE void cp_async16(void* dst, const void* src, int src_bytes = 16) {
  ::emu::cp_async(dst, src, 16, src_bytes, true);
  no_tail_call();
}
template <int Bytes>
MK_DEVICE void cp_async_ca(void* dst, const void* src, int src_bytes = Bytes) {
  ::emu::cp_async(dst, src, Bytes, src_bytes, false);
  no_tail_call();
}
MK_DEVICE void cp_async_commit() { ::emu::cp_async_commit(); }
template <int N> MK_DEVICE void cp_async_wait() {
  ::emu::cp_async_wait(N);
  no_tail_call();
}
MK_DEVICE void cp_async_wait_all() {
  ::emu::cp_async_wait_all();
  no_tail_call();
}

MK_DEVICE uint32_t* grid_arrival_word() { return ::emu::grid_arrival_word(); }
MK_DEVICE uint32_t atom_add_release_gpu(uint32_t* p, uint32_t v) { return ::emu::atom_add_release_gpu(p, v); }
MK_DEVICE uint32_t ld_acquire_gpu(const uint32_t* p) { return ::emu::ld_acquire_gpu(p); }
[[noreturn]] MK_DEVICE void trap() { ::emu::trap(); }

MK_DEVICE float ex2_approx_ftz(float x) { return ::emu::isa::ex2_approx_ftz(x); }
MK_DEVICE float rcp_approx(float x) { return ::emu::isa::rcp_approx(x); }
MK_DEVICE float div_approx(float a, float b) { return ::emu::isa::div_approx(a, b); }

MK_DEVICE uint16_t f2bf(float x) { return ::emu::isa::f32_to_bf16(x); }
MK_DEVICE float bf2f(uint16_t h) { return ::emu::isa::bf16_to_f32(h); }
MK_DEVICE uint32_t pack_bf16x2(float lo, float hi) { return ::emu::isa::pack_bf16x2(lo, hi); }

#endif

// The bits of a float as a GPU holds them. GPU arithmetic yields one NaN, 0x7FFFFFFF, whatever
// its operands; x86 yields 0xFFC00000 for an invalid operation and passes payloads on. Device
// code that reads float bits as an integer goes through this, so that the emulated build sees
// the GPU's pattern there.
MK_HOST_DEVICE uint32_t float_bits(float x) {
#if defined(__CUDACC__)
  return __builtin_bit_cast(uint32_t, x);
#else
  return x != x ? ::emu::isa::kCanonicalNaN : __builtin_bit_cast(uint32_t, x);
#endif
}

MK_DEVICE int lane() { return tid() & 31; }
MK_DEVICE int warp() { return tid() >> 5; }

MK_DEVICE float shfl_xor(float v, int lane_mask) {
  return __builtin_bit_cast(float, shfl_xor(__builtin_bit_cast(uint32_t, v), lane_mask));
}

}  // namespace mk::gpu
