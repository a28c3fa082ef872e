// The SIMT emulator: every CUDA thread of a launch runs as a fiber; CTAs are spread over a few
// OS threads. Device code reaches it only through device/platform.cuh; the emulated runtime
// (runtime.cpp) reaches it through run_grid. Anything a GPU would punish or leave undefined
// aborts with a message naming the kernel, CTA, thread and offence.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

#include "isa.h"

namespace emu {

// ---- kernels and launches --------------------------------------------------------------------

using Trampoline = void (*)(const void* fn, void** args);

struct Kernel {
  const char* name;
  Trampoline call;
};

// The cuda toolchain registers every kernel of a program at load time; the emulated build does
// the same through MK_EXPOSE_KERNEL in device/platform.cuh.
void register_kernel(const void* fn, Kernel k);
const Kernel* find_kernel(const void* fn);

template <class... P>
void call_kernel(const void* fn, void** args) {
  auto f = reinterpret_cast<void (*)(P...)>(const_cast<void*>(fn));
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    f(*static_cast<std::remove_cvref_t<P>*>(args[I])...);
  }(std::index_sequence_for<P...>{});
}

template <class... P>
bool register_kernel_fn(void (*fn)(P...), const char* name) {
  register_kernel(reinterpret_cast<const void*>(fn), Kernel{name, &call_kernel<P...>});
  return true;
}

struct Launch {
  const Kernel* kernel;
  const void* fn;
  void** args;
  unsigned grid;      // CTAs (x only: the library launches one-dimensional grids)
  unsigned block;     // threads per CTA
  std::size_t smem;   // dynamic shared bytes
  bool cooperative;
};

// Runs every CTA to completion. Returns false when device code trapped (the launch then fails
// with cudaErrorLaunchFailure); every other misuse aborts the process.
bool run_grid(const Launch& launch);

// ---- emulator settings (environment, read once) -------------------------------------------------

struct Settings {
  int worker_threads;   // MK_EMU_THREADS, default 2
  bool check;           // MK_EMU_CHECK=1: shared-memory race detection
  std::size_t stack;    // fiber stack bytes
};
const Settings& settings();

// ---- per-thread device state -------------------------------------------------------------------

struct Cta;
struct Grid;

struct Thread {
  Grid* grid;
  Cta* cta;
  int tid;      // threadIdx.x
  int warp;
  int lane;
};

// The thread whose fiber is running on this OS thread.
Thread& self();

[[noreturn]] void fail(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Shared memory of the current CTA.
unsigned char* smem_base();
std::size_t smem_size();
unsigned block_dim();
unsigned grid_dim();
unsigned cta_id();

// Checks one access of `bytes` bytes at shared address p: bounds, natural alignment, no
// outstanding async copy, and (checking mode) no unsynchronised conflicting access.
void smem_access(const void* p, std::size_t bytes, std::size_t align, bool write, const char* what);

template <class T>
inline T lds(const T* p) {
  smem_access(p, sizeof(T), alignof(T) > sizeof(T) ? alignof(T) : sizeof(T), false, "shared load");
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}
template <class T>
inline void sts(T* p, const T& v) {
  smem_access(p, sizeof(T), alignof(T) > sizeof(T) ? alignof(T) : sizeof(T), true, "shared store");
  std::memcpy(p, &v, sizeof(T));
}

void check_global_alignment(const void* p, std::size_t align, const char* what);

// ---- synchronisation and warp collectives ------------------------------------------------------

void sync_cta();                               // bar.sync 0
void sync_warp(uint32_t mask);                 // bar.warp.sync
uint32_t shfl(isa::Shfl mode, uint32_t mask, uint32_t v, int b, int c);
void mma_bf16_m16n8k16(float (&d)[4], const uint32_t (&a)[4], const uint32_t (&b)[2],
                       const float (&c)[4]);
// nmat = 1, 2 or 4; `row` is this lane's row address (ignored for lanes >= 8 * nmat).
void ldmatrix(int nmat, bool trans, const void* row, uint32_t* out);

// ---- asynchronous copies ---------------------------------------------------------------------------

// cp.async.{ca,cg}.shared.global [dst], [src], cp_size, src_size
void cp_async(void* dst, const void* src, int cp_size, int src_size, bool cache_global);
void cp_async_commit();
void cp_async_wait(int n);   // wait_group n
void cp_async_wait_all();    // commit + wait_group 0

// ---- grid-scope memory operations ---------------------------------------------------------------

// The cooperative launch's arrival word; aborts in a non-cooperative launch (the GPU traps).
uint32_t* grid_arrival_word();
uint32_t atom_add_release_gpu(uint32_t* p, uint32_t v);
uint32_t ld_acquire_gpu(const uint32_t* p);   // a spin point: the fiber yields after the load
[[noreturn]] void trap();

}  // namespace emu
