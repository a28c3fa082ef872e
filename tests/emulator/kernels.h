// Kernels that exercise the platform layer one instruction at a time. They compile in both
// builds; the emulated build runs them under the tests.
#pragma once

#include <cuda_runtime_api.h>

#include <cstdint>

// One warp: lane l loads a[4l..], b[2l..], c[4l..] as its fragments and stores D at d[4l..].
__global__ void k_mma(const uint32_t* a, const uint32_t* b, const float* c, float* d);

// One warp: 32 rows of 16 bytes are staged into shared memory; lane l passes the address of row
// row_of_lane[l] (or, when that is negative, a deliberately bad address that must be ignored) to
// ldmatrix .x{nmat}{.trans}; lane l stores its registers at out[4l..].
__global__ void k_ldmatrix(int nmat, int trans, const uint16_t* rows, const int* row_of_lane, uint32_t* out);

// One warp: lane l holds 1000 + l and stores the result of the shuffle at out[l].
enum class ShflKind { xor_, idx, up, down };
__global__ void k_shfl(ShflKind kind, int arg, int width, uint32_t* out);

// One thread copies 16 bytes with the given src-size into shared memory prefilled with 0xEE.
__global__ void k_cp_async_fill(const unsigned char* src, int src_bytes, unsigned char* out);

// Thread 0 issues two copy groups and waits for the older one only; out gets the first chunk
// (and, when read_early is set, reads the second chunk too early).
__global__ void k_cp_async_groups(const uint32_t* src, uint32_t* out, int read_early);

// Each thread writes a value to shared memory, passes a CTA (or warp) barrier and reads its
// neighbour's: out[t] = value of thread (t + 1) mod 128 (or of the next lane in its warp).
__global__ void k_barrier_exchange(int warp_only, int* out);

// Round r: CTA r mod nCTA adds one to *value and checks it saw r; everyone passes a grid
// barrier. Finally every thread records what it sees.
__global__ void k_grid_relay(int rounds, unsigned* value, unsigned* seen, unsigned* errors);

// Conversions and approximate math through the platform functions; out[i] per input i. bits_out
// holds the bits of in[i] * 1 as device code sees them, store_out its bf16 storage rounding.
__global__ void k_numerics(const float* in, int n, uint32_t* bf16_out, uint32_t* pack_out, float* ex2_out,
                           float* rcp_out, float* div_out, uint32_t* bits_out, uint32_t* store_out);

// Reads a constant-memory block; its symbol (for cudaMemcpyToSymbol) comes from the kernels' own
// translation unit, which is the only one that may name a __constant__ variable.
const void* c_block_symbol();
__global__ void k_read_constant(uint32_t* out);

__global__ void k_trap();

// A table of ways to misuse the platform; each must abort the emulated process.
enum class Misuse {
  misaligned_cp_async,
  misaligned_ldmatrix,
  misaligned_shared_vector,
  misaligned_global_vector,
  shared_overrun,
  partial_warp_shfl,
  shfl_width_disagrees,
  partial_cta_barrier,
  divergent_barrier,
  grid_barrier_not_cooperative,
  read_before_wait,
  read_pending_group,        // wait_group 1 leaves the younger group pending; its bytes are read
  foreign_read_before_wait,
  foreign_read_after_wait,   // another thread reads a landed copy with no CTA barrier after the wait
  source_written,            // a write to the source of an outstanding copy, ordered between issue and wait
  shared_race,
  write_race,
  warp_race,
  warp_barrier_across_warps, // a warp barrier does not order two warps
  three_readers,             // one read in warp 1, two in warp 0, then a write in warp 0 after a warp barrier
  far_thread_race,           // thread 256 writes, thread 0 reads (a 1024-thread block)
  far_thread_pending,        // thread 255's copy is outstanding when thread 0 reads (a 1024-thread block)
  warp_synced,               // the same as warp_race with a warp barrier: must not abort
  spin_forever,
};
__global__ void k_misuse(Misuse which, unsigned char* global);
