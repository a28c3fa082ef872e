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
  if (!s.workspace) return fail("no setup");
  if (mode == 1 && !xn_host) return fail("mode 1 needs the noised positions (xn_host is null)");
  const Layout& l = s.layout;
  // The schedule holds steps + 1 levels of the setup: more steps would read past it.
  if (mode == 0 && (nsteps < 0 || nsteps > l.steps)) return fail("nsteps must lie between 0 and the steps of the setup");
  const RunParams rp{l.tokens, l.atom_blocks, 1, uint32_t(seed), uint32_t(seed >> 32)};
  cudaMemcpy(s.run_params, &rp, sizeof rp, cudaMemcpyHostToDevice);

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
    launch_configure(l, s.run_params, s.workspace, s.grid_ctas, nullptr, kp);
    cudaMemcpy(s.workspace + l.buf_offset[XN], xn_host, l.buf_bytes[XN], cudaMemcpyHostToDevice);
    cudaEventRecord(start, nullptr);
    launch_kernel(l, s.workspace, s.grid_ctas, nullptr);
  } else {
    cudaEventRecord(start, nullptr);
    launch_run(l, s.run_params, s.workspace, s.grid_ctas, nullptr, kp);
  }
  cudaEventRecord(stop, nullptr);
  cudaEventSynchronize(stop);
  cudaEventElapsedTime(elapsed_ms, start, stop);
  cudaEventDestroy(start);
  cudaEventDestroy(stop);

  const cudaError_t e = cudaGetLastError();
  return e == cudaSuccess ? 0 : fail(cudaGetErrorString(e));
}
