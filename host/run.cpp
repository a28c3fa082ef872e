// One run of the persistent kernel on the setup.
#include <cuda_runtime_api.h>

#include <cstdio>

#include "errors.h"
#include "export.h"
#include "kp_build.h"
#include "launch.h"
#include "state.h"
#include "tarnvik/run_params.h"

using namespace mk;

MK_EXPORT int mk_run(int mode, int nsteps, int stage_limit, uint64_t seed, const float* xn_host, float* elapsed_ms,
                     float sigma) {
  auto fail = [](const char* why) {
    std::fprintf(stderr, "mk_run: %s\n", why);
    return reject("mk_run: %s", why);
  };
  State& s = state();
  std::lock_guard<std::mutex> hold(s.mutex);  // to the kernel's end: the setup stays while it runs
  if (!s.workspace) return fail("no setup");
  if (mode == 1 && !xn_host) return fail("mode 1 needs the noised positions (xn_host is null)");
  if (!elapsed_ms) return fail("elapsed_ms is null");
  const Layout& l = s.layout;
  // The schedule holds steps + 1 levels of the setup: more steps would read past it.
  if (mode == 0 && (nsteps < 0 || nsteps > l.steps)) return fail("nsteps must lie between 0 and the steps of the setup");
  // The run goes to the setup's device, whatever this thread's current device, and owns that
  // device's parameter block until its kernel has finished.
  DeviceScope on(s.device);
  if (const cudaError_t e = on.status()) {
    cudaGetLastError();
    return fail(cudaGetErrorString(e));
  }
  cudaGetLastError();  // a failure of an earlier call is not this run's
  std::lock_guard<std::mutex> one_run(device_launch_lock(s.device));
  const RunParams rp{l.tokens, l.atom_blocks, 1, uint32_t(seed), uint32_t(seed >> 32)};
  // Nothing is launched after a failed step: the kernel would run on a stale parameter block.
  cudaError_t launched = cudaMemcpy(s.run_params, &rp, sizeof rp, cudaMemcpyHostToDevice);

  KP kp;
  build_kp(kp, l, const_cast<const void* const*>(s.weights.data()), s.workspace, nullptr);
  kp.mode = mode;
  kp.sigma = sigma;
  kp.stage_limit = stage_limit;
  kp.steps = mode == 0 ? nsteps : 0;

  cudaEvent_t start, stop;
  cudaEventCreate(&start);
  cudaEventCreate(&stop);
  if (mode == 1) {
    // Configuration clears XN with every other buffer, so the upload follows it.
    if (!launched) launched = launch_configure(l, s.run_params, s.workspace, s.grid_ctas, nullptr, kp);
    if (!launched) launched = cudaMemcpy(s.workspace + l.buf_offset[XN], xn_host, l.buf_bytes[XN], cudaMemcpyHostToDevice);
    cudaEventRecord(start, nullptr);
    if (!launched) launched = launch_kernel(l, s.workspace, s.grid_ctas, nullptr);
  } else {
    cudaEventRecord(start, nullptr);
    if (!launched) launched = launch_run(l, s.run_params, s.workspace, s.grid_ctas, nullptr, kp);
  }
  cudaEventRecord(stop, nullptr);
  cudaEventSynchronize(stop);
  cudaEventElapsedTime(elapsed_ms, start, stop);
  cudaEventDestroy(start);
  cudaEventDestroy(stop);

  TableFault fault{};
  cudaMemcpy(&fault, s.workspace + kTableFaultOffset, sizeof fault, cudaMemcpyDeviceToHost);
  const cudaError_t e = cudaGetLastError();
  if (e != cudaSuccess || launched != cudaSuccess) return fail(cudaGetErrorString(e ? e : launched));
  return fault.input ? fail(describe_table_fault(l, fault)) : 0;
}
