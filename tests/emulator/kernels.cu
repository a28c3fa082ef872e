#include "kernels.h"

#include "grid_barrier.cuh"
#include "numerics.cuh"
#include "platform.cuh"

using namespace mk;

__global__ void k_mma(const uint32_t* a, const uint32_t* b, const float* c, float* d) {
  const int l = gpu::lane();
  uint32_t ra[4] = {a[4 * l], a[4 * l + 1], a[4 * l + 2], a[4 * l + 3]};
  uint32_t rb[2] = {b[2 * l], b[2 * l + 1]};
  float rc[4] = {c[4 * l], c[4 * l + 1], c[4 * l + 2], c[4 * l + 3]};
  float rd[4];
  gpu::mma_bf16_16816(rd, ra, rb, rc);
  for (int i = 0; i < 4; ++i) d[4 * l + i] = rd[i];
}
MK_EXPOSE_KERNEL(k_mma);

template <int N, bool T>
__device__ void ldmatrix_into(const void* row, uint32_t* out) {
  uint32_t r[N];
  gpu::ldmatrix<N, T>(r, row);
  for (int j = 0; j < N; ++j) out[j] = r[j];
}

__global__ void k_ldmatrix(int nmat, int trans, const uint16_t* rows, const int* row_of_lane, uint32_t* out) {
  const int l = gpu::lane();
  auto* table = reinterpret_cast<uint16_t*>(gpu::smem());
  for (int i = 0; i < 8; ++i) gpu::sts(&table[8 * l + i], rows[8 * l + i]);
  gpu::sync_warp();
  const int r = row_of_lane[l];
  const void* row = r >= 0 ? static_cast<const void*>(&table[8 * r]) : static_cast<const void*>(gpu::smem() + 3);
  uint32_t* o = out + 4 * l;
  switch (nmat * 2 + (trans ? 1 : 0)) {
    case 2: ldmatrix_into<1, false>(row, o); break;
    case 3: ldmatrix_into<1, true>(row, o); break;
    case 4: ldmatrix_into<2, false>(row, o); break;
    case 5: ldmatrix_into<2, true>(row, o); break;
    case 8: ldmatrix_into<4, false>(row, o); break;
    case 9: ldmatrix_into<4, true>(row, o); break;
    default: break;
  }
}
MK_EXPOSE_KERNEL(k_ldmatrix);

__global__ void k_shfl(ShflKind kind, int arg, int width, uint32_t* out) {
  const uint32_t v = 1000u + uint32_t(gpu::lane());
  uint32_t r = 0;
  switch (kind) {
    case ShflKind::xor_: r = gpu::shfl_xor(v, arg, width); break;
    case ShflKind::idx: r = gpu::shfl_idx(v, arg, width); break;
    case ShflKind::up: r = gpu::shfl_up(v, arg, width); break;
    case ShflKind::down: r = gpu::shfl_down(v, arg, width); break;
  }
  out[gpu::lane()] = r;
}
MK_EXPOSE_KERNEL(k_shfl);

__global__ void k_cp_async_fill(const unsigned char* src, int src_bytes, unsigned char* out) {
  auto* s = gpu::smem();
  if (gpu::tid() == 0) {
    for (int i = 0; i < 32; ++i) gpu::sts(&s[i], static_cast<unsigned char>(0xEE));
    gpu::cp_async16(s, src, src_bytes);
    gpu::cp_async_commit();
    gpu::cp_async_wait<0>();
    for (int i = 0; i < 32; ++i) out[i] = gpu::lds(&s[i]);
  }
}
MK_EXPOSE_KERNEL(k_cp_async_fill);

__global__ void k_cp_async_groups(const uint32_t* src, uint32_t* out, int read_early) {
  auto* s = reinterpret_cast<uint32_t*>(gpu::smem());
  if (gpu::tid() != 0) return;
  gpu::cp_async16(s, src);
  gpu::cp_async_commit();
  gpu::cp_async16(s + 4, src + 4);
  gpu::cp_async_commit();
  gpu::cp_async_wait<1>();  // the first group has landed; the second may not have
  for (int i = 0; i < 4; ++i) out[i] = gpu::lds(&s[i]);
  if (read_early) out[4] = gpu::lds(&s[4]);
  gpu::cp_async_wait<0>();
  for (int i = 4; i < 8; ++i) out[i] = gpu::lds(&s[i]);
}
MK_EXPOSE_KERNEL(k_cp_async_groups);

__global__ void k_barrier_exchange(int warp_only, int* out) {
  auto* s = reinterpret_cast<int*>(gpu::smem());
  const int t = gpu::tid();
  gpu::sts(&s[t], 7 * t + 1);
  if (warp_only) {
    gpu::sync_warp();
    out[t] = gpu::lds(&s[(t & ~31) | ((t + 1) & 31)]);
  } else {
    gpu::sync_cta();
    out[t] = gpu::lds(&s[(t + 1) % gpu::block()]);
  }
}
MK_EXPOSE_KERNEL(k_barrier_exchange);

__global__ void k_grid_relay(int rounds, unsigned* value, unsigned* seen, unsigned* errors) {
  for (int r = 0; r < rounds; ++r) {
    if (gpu::cta() == r % gpu::ctas() && gpu::tid() == 0) {
      if (*value != unsigned(r)) ++errors[gpu::cta()];
      *value = unsigned(r + 1);
    }
    grid_barrier();
  }
  seen[gpu::cta() * gpu::block() + gpu::tid()] = *value;
}
MK_EXPOSE_KERNEL(k_grid_relay);

__global__ void k_numerics(const float* in, int n, uint32_t* bf16_out, uint32_t* pack_out, float* ex2_out,
                           float* rcp_out, float* div_out, uint32_t* bits_out, uint32_t* store_out) {
  for (int i = gpu::tid(); i < n; i += gpu::block()) {
    const float x = in[i];
    bits_out[i] = gpu::float_bits(x * 1.0f);
    store_out[i] = to_bf16(x);
    bf16_out[i] = gpu::f2bf(x);
    pack_out[i] = gpu::pack_bf16x2(x, -x);
    ex2_out[i] = gpu::ex2_approx_ftz(x);
    rcp_out[i] = gpu::rcp_approx(x);
    div_out[i] = gpu::div_approx(1.5f, x);
  }
}
MK_EXPOSE_KERNEL(k_numerics);

__constant__ uint32_t c_block[4];
const void* c_block_symbol() { return c_block; }

__global__ void k_read_constant(uint32_t* out) {
  if (gpu::tid() < 4) out[gpu::tid()] = c_block[gpu::tid()];
}
MK_EXPOSE_KERNEL(k_read_constant);

__global__ void k_trap() {
  if (gpu::tid() == 5) gpu::trap();
}
MK_EXPOSE_KERNEL(k_trap);

__global__ void k_misuse(Misuse which, unsigned char* global) {
  unsigned char* s = gpu::smem();
  const int t = gpu::tid(), l = gpu::lane();
  switch (which) {
    case Misuse::misaligned_cp_async:
      gpu::cp_async16(s + 16 * t + 8, global);
      break;
    case Misuse::misaligned_ldmatrix: {
      uint32_t r[4];
      gpu::ldmatrix<4>(r, s + 16 * l + 8);
      break;
    }
    case Misuse::misaligned_shared_vector:
      gpu::sts(reinterpret_cast<uint4*>(s + 8), uint4{});
      break;
    case Misuse::misaligned_global_vector:
      (void)gpu::ldg(reinterpret_cast<const uint4*>(global + 8));
      break;
    case Misuse::shared_overrun:
      gpu::sts(reinterpret_cast<float*>(s + gpu::smem_bytes()), 1.0f);
      break;
    case Misuse::partial_warp_shfl:
      if (l < 16) (void)gpu::shfl_xor(uint32_t(l), 1);
      break;
    case Misuse::shfl_width_disagrees:
      (void)gpu::shfl_xor(uint32_t(l), 1, l < 16 ? 16 : 32);
      break;
    case Misuse::partial_cta_barrier:
      if (t >= 64) return;
      gpu::sync_cta();
      break;
    case Misuse::divergent_barrier:
      if (l < 16) gpu::sync_cta();
      else gpu::sync_warp();
      break;
    case Misuse::grid_barrier_not_cooperative:
      grid_barrier();
      break;
    case Misuse::read_before_wait:
      gpu::cp_async16(s + 16 * t, global);
      gpu::cp_async_commit();
      (void)gpu::lds(reinterpret_cast<uint32_t*>(s + 16 * t));
      break;
    case Misuse::read_pending_group:
      if (t == 0) {
        gpu::cp_async16(s, global);
        gpu::cp_async_commit();
        gpu::cp_async16(s + 16, global + 16);
        gpu::cp_async_commit();
        gpu::cp_async_wait<1>();
        (void)gpu::lds(reinterpret_cast<uint32_t*>(s));
        (void)gpu::lds(reinterpret_cast<uint32_t*>(s + 16));
      }
      break;
    case Misuse::foreign_read_after_wait:
      if (t == 0) {
        gpu::cp_async16(s, global);
        gpu::cp_async_wait_all();
      }
      if (t == 32) (void)gpu::lds(reinterpret_cast<uint32_t*>(s));
      break;
    case Misuse::source_written:
      if (t == 0) gpu::cp_async16(s, global);
      gpu::sync_cta();
      if (t == 1) global[4] ^= 1;
      gpu::sync_cta();
      if (t == 0) gpu::cp_async_wait_all();
      break;
    case Misuse::write_race:
      if (t == 0 || t == 64) gpu::sts(reinterpret_cast<int*>(s), t);
      break;
    case Misuse::warp_barrier_across_warps:
      if (t == 0) gpu::sts(reinterpret_cast<int*>(s), 1);
      gpu::sync_warp();
      if (t == 32) (void)gpu::lds(reinterpret_cast<int*>(s));
      break;
    case Misuse::three_readers:
      if (t == 0) (void)gpu::lds(reinterpret_cast<int*>(s));  // first: the emulator runs warp 0 first
      if (gpu::warp() == 1) gpu::sync_warp();
      if (t == 32 || t == 33) (void)gpu::lds(reinterpret_cast<int*>(s));
      if (gpu::warp() == 1) gpu::sync_warp();
      if (t == 34) gpu::sts(reinterpret_cast<int*>(s), 1);  // ordered after threads 32 and 33, not 0
      break;
    case Misuse::far_thread_race:
      // The CTA barrier lets thread 256 write before thread 512, past its warp barrier, reads:
      // the emulator runs warp 8 before warp 16, so the record holds the far writer.
      gpu::sync_cta();
      if (t == 256) gpu::sts(reinterpret_cast<int*>(s), 1);
      gpu::sync_warp();
      if (t == 512) (void)gpu::lds(reinterpret_cast<int*>(s));
      break;
    case Misuse::far_thread_pending:
      if (t == 255) gpu::cp_async16(s, global);
      gpu::sync_cta();
      if (t == 0) (void)gpu::lds(reinterpret_cast<uint32_t*>(s));
      gpu::sync_cta();
      gpu::cp_async_wait_all();
      break;
    case Misuse::foreign_read_before_wait:
      if (t == 0) gpu::cp_async16(s, global);
      gpu::sync_warp();  // orders the lanes, but lands no copy
      if (t == 1) (void)gpu::lds(reinterpret_cast<uint32_t*>(s));
      gpu::sync_warp();
      gpu::cp_async_wait_all();
      break;
    case Misuse::shared_race:
      if (t == 0) gpu::sts(reinterpret_cast<int*>(s), 1);
      if (t == 64) (void)gpu::lds(reinterpret_cast<int*>(s));
      break;
    case Misuse::warp_race:
    case Misuse::warp_synced:
      if (l == 0) gpu::sts(reinterpret_cast<int*>(s) + gpu::warp(), 1);
      if (which == Misuse::warp_synced) gpu::sync_warp();
      if (l == 1) (void)gpu::lds(reinterpret_cast<int*>(s) + gpu::warp());
      break;
    case Misuse::spin_forever:
      if (t == 0)
        while (gpu::ld_acquire_gpu(reinterpret_cast<const uint32_t*>(global)) == 0) {
        }
      gpu::sync_cta();
      break;
  }
}
MK_EXPOSE_KERNEL(k_misuse);
