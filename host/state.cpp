// Set-up, teardown and buffer access of the function interface.
#include "state.h"

#include <cuda_runtime_api.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "errors.h"
#include "export.h"
#include "launch.h"
#include "tarnvik/mk.h"
#include "tarnvik/run_params.h"

namespace mk {

State& state() {
  static State s{};
  return s;
}

}  // namespace mk

using namespace mk;

namespace {

// Frees the setup; the caller holds its mutex.
void release(State& s) {
  DeviceScope on(s.device);
  for (void* w : s.weights) cudaFree(w);
  cudaFree(s.workspace);
  cudaFree(s.run_params);
  std::memset(&s.layout, 0, sizeof s.layout);
  std::vector<void*>().swap(s.weights);
  s.workspace = nullptr;
  s.run_params = nullptr;
  s.grid_ctas = 0;
}

// The feature flags as weight 73 carries them: a float that must be a whole number made of known
// bits (a plain conversion would turn 2.7 into FLAG_GLU3 and NaN into no flags).
bool flags_from_float(float value, int& flags) {
  if (!(value >= 0.0f && value <= float(kKnownFlags)) || value != float(int(value))) return false;
  flags = int(value);
  return (flags & ~kKnownFlags) == 0;
}

// Allocates and uploads the weights, the workspace and the run record into s, stopping at the
// first failure; null on success, else why.
const char* allocate_setup(State& s, const Layout& l, const void* const* host_weights, const size_t* weight_bytes) {
  static thread_local char why[256];
  char what[64];
  auto failed = [&what](const char* doing, size_t bytes, cudaError_t e) {
    std::snprintf(why, sizeof why, "%s %s, %zu bytes: %s", doing, what, bytes, cudaGetErrorString(e));
    return why;
  };
  s.weights.assign(kWeights, nullptr);
  for (int i = 0; i < kWeights; ++i) {
    if (!weight_bytes[i]) continue;  // read by no kernel under these flags
    std::snprintf(what, sizeof what, "weight %d (%s)", i, kInputInfo[i].name);
    if (const cudaError_t e = cudaMalloc(&s.weights[i], weight_bytes[i])) return failed("allocating", weight_bytes[i], e);
    if (const cudaError_t e = cudaMemcpy(s.weights[i], host_weights[i], weight_bytes[i], cudaMemcpyHostToDevice))
      return failed("uploading", weight_bytes[i], e);
  }
  std::snprintf(what, sizeof what, "the workspace");
  if (const cudaError_t e = cudaMalloc(reinterpret_cast<void**>(&s.workspace), l.workspace_bytes))
    return failed("allocating", l.workspace_bytes, e);
  std::snprintf(what, sizeof what, "the run record");
  if (const cudaError_t e = cudaMalloc(reinterpret_cast<void**>(&s.run_params), sizeof(RunParams)))
    return failed("allocating", sizeof(RunParams), e);
  return nullptr;
}

}  // namespace

MK_EXPORT void mk_teardown() {
  State& s = state();
  std::lock_guard<std::mutex> hold(s.mutex);
  release(s);
}

MK_EXPORT int mk_setup(int samples, int tokens, int /*ignored*/, int atom_blocks, int steps,
                       const void* const* host_weights, const size_t* weight_bytes) {
  State& s = state();
  std::lock_guard<std::mutex> hold(s.mutex);
  release(s);
  cudaGetLastError();  // a failure of an earlier call is not this setup's
  if (!host_weights || !weight_bytes) return reject("mk_setup: no weights");
  if (!host_weights[73] || weight_bytes[73] < 6 * sizeof(float))
    return reject("mk_setup: weight 73 (sampler_params) must hold six floats in host memory");
  float flags_value;
  std::memcpy(&flags_value, static_cast<const char*>(host_weights[73]) + 4 * sizeof(float), sizeof flags_value);
  int flags = 0;
  if (!flags_from_float(flags_value, flags))
    return reject("mk_setup: weight 73 (sampler_params) element 4 holds flags %g; flags are a whole number made of "
                  "known bits (0x%x)",
                  double(flags_value), unsigned(kKnownFlags));
  if (const char* why = check_plan_inputs(samples, tokens, atom_blocks, steps, flags, weight_bytes))
    return reject("mk_setup: %s", why);
  for (int i = 0; i < kWeights; ++i)
    if (!host_weights[i] && weight_bytes[i]) return reject("mk_setup: weight %d (%s) is null", i, kInputInfo[i].name);

  Layout l;
  plan_layout(l, samples, tokens, atom_blocks, steps, flags, weight_bytes);
  if (const char* why = check_index_values(l, host_weights)) return reject("mk_setup: %s", why);

  // A failed setup leaves nothing behind: sizes read 0 and runs are refused.
  cudaGetDevice(&s.device);
  if (const char* why = allocate_setup(s, l, host_weights, weight_bytes)) {
    release(s);
    return reject("mk_setup: %s", why);
  }
  s.layout = l;
  const char* why = nullptr;
  s.grid_ctas = grid_size_for(l.smem_bytes, &why);
  if (!s.grid_ctas) {
    release(s);
    return reject("mk_setup: %s", why);
  }
  if (std::getenv("MK_VERBOSE"))
    std::printf("mk: %d CTAs, %zu B shared memory per CTA; pair logits for %d of %d blocks; workspace %zu MB\n",
                s.grid_ctas, size_t(l.smem_bytes), l.pair_logit_blocks, l.token_blocks, size_t(l.workspace_bytes >> 20));
  if (const cudaError_t e = cudaGetLastError()) {
    release(s);
    return reject("mk_setup: %s", cudaGetErrorString(e));
  }
  return 0;
}

MK_EXPORT size_t mk_workspace_bytes(int samples, int tokens, int atom_blocks, int steps, int flags,
                                    const size_t* weight_bytes) {
  if (const char* why = check_plan_inputs(samples, tokens, atom_blocks, steps, flags, weight_bytes)) {
    reject("mk_workspace_bytes: %s", why);
    return 0;
  }
  Layout l;
  plan_layout(l, samples, tokens, atom_blocks, steps, flags, weight_bytes);
  return l.workspace_bytes;
}

MK_EXPORT int mk_set_grid(int ctas) {
  State& s = state();
  std::lock_guard<std::mutex> hold(s.mutex);
  const char* why = nullptr;
  if (ctas <= 0) {
    if (s.grid_ctas) return s.grid_ctas;
    const int count = grid_size_for(s.layout.smem_bytes, &why);
    if (!count) reject("mk_set_grid: %s", why);
    return count;
  }
  // A cooperative launch needs every CTA co-resident: a larger count could never run.
  if (!s.workspace) {
    reject("mk_set_grid: no setup (a setup sizes the grid anew)");
    return 0;
  }
  DeviceScope on(s.device);
  const int limit = co_resident_ctas(s.layout.smem_bytes, &why);
  if (!limit || ctas > limit) {
    if (limit) reject("mk_set_grid: %d CTAs asked, but at most %d fit co-resident on device %d", ctas, limit, s.device);
    else reject("mk_set_grid: %s", why);
    return 0;
  }
  return s.grid_ctas = ctas;
}

MK_EXPORT int mk_buf_id(const char* name) {
  if (!name) return -1;
  for (int i = 0; i < kBuffers; ++i)
    if (std::strcmp(name, kBufferNames[i]) == 0) return i;
  return -1;
}

MK_EXPORT size_t mk_buf_bytes(int id) {
  State& s = state();
  std::lock_guard<std::mutex> hold(s.mutex);
  return unsigned(id) < unsigned(kBuffers) ? size_t(s.layout.buf_bytes[id]) : 0;
}

MK_EXPORT int mk_read(int id, void* host_dst, size_t n) {
  State& s = state();
  std::lock_guard<std::mutex> hold(s.mutex);
  if (unsigned(id) >= unsigned(kBuffers)) return reject("mk_read: no buffer %d", id);
  if (n > s.layout.buf_bytes[id])
    return reject("mk_read: %zu bytes asked of buffer %s, which holds %zu", n, kBufferNames[id],
                  size_t(s.layout.buf_bytes[id]));
  if (n == 0) return 0;
  if (!host_dst) return reject("mk_read: null destination");
  DeviceScope on(s.device);
  cudaMemcpy(host_dst, s.workspace + s.layout.buf_offset[id], n, cudaMemcpyDeviceToHost);
  const cudaError_t e = cudaGetLastError();
  return e == cudaSuccess ? 0 : reject("mk_read: %s", cudaGetErrorString(e));
}

MK_EXPORT const char* mk_error_message() { return last_error_message(); }
