// MkSample: a whole sampling run on XLA's stream, with XLA's buffers for the weights, the
// workspace and the positions. Nothing is kept between calls but the planner's and the grid
// sizing's process-wide caches.
#include <cuda_runtime_api.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "binding.h"
#include "export.h"
#include "kp_build.h"
#include "launch.h"
#include "plan.h"
#include "tarnvik/run_params.h"

namespace ffi = xla::ffi;

namespace mk {
namespace {

ffi::Error invalid(const std::string& why) { return ffi::Error::InvalidArgument("MkSample: " + why); }

// What the configuration kernel found in the index tables. The host platform's launches finish
// before they return, so its calls report a refused table; on a GPU the handler does not wait,
// and a refused run shows as NaN positions and the verdict in the workspace (mk.h).
ffi::Error table_verdict([[maybe_unused]] const Layout& l, [[maybe_unused]] const char* ws) {
#ifdef MK_FFI_HOST_PLATFORM
  TableFault fault{};
  if (cudaMemcpy(&fault, ws + kTableFaultOffset, sizeof fault, cudaMemcpyDeviceToHost) != cudaSuccess) {
    return ffi::Error::Internal(cudaGetErrorString(cudaGetLastError()));
  }
  if (fault.input) return invalid(describe_table_fault(l, fault));
#endif
  return ffi::Error::Success();
}

ffi::Error sample(cudaStream_t stream, ffi::RemainingArgs args, ffi::Result<ffi::AnyBuffer> positions,
                  ffi::Result<ffi::AnyBuffer> workspace, int32_t samples, int32_t nsteps, int32_t flags) {
  if (args.size() != 1 + kWeights) return invalid("wrong number of inputs");
  const void* weights[kWeights];
  std::size_t weight_bytes[kWeights];
  for (int i = 0; i < kWeights; ++i) {
    const ffi::ErrorOr<ffi::AnyBuffer> w = args.get<ffi::AnyBuffer>(std::size_t(i) + 1);
    if (!w.has_value()) return w.error();
    weights[i] = w->untyped_data();
    weight_bytes[i] = w->size_bytes();
  }
  const ffi::ErrorOr<ffi::AnyBuffer> run_params = args.get<ffi::AnyBuffer>(0);
  if (!run_params.has_value()) return run_params.error();

  // What the planner and the kernels take on trust: the configuration kernel reads the whole
  // record, the token count is dimension 1, and every weight must cover its planned shape.
  // The "flags" attribute is the run's feature bits; element 4 of weight 73 is not read here.
  if (run_params->size_bytes() < sizeof(RunParams))
    return invalid("argument 0 (run_params) must hold at least 20 bytes");
  if (positions->element_type() != ffi::DataType::F32) return invalid("result 0 (positions) must be float32");
  if (positions->dimensions().size() < 2) return invalid("result 0 (positions) must have rank 2 or more");
  if (positions->dimensions()[1] > INT32_MAX) return invalid("result 0 (positions) has too many tokens");
  if (weight_bytes[29] / 128 > INT32_MAX) return invalid("weight 29 (atom_mask) implies too many atom blocks");
  const int tokens = int(positions->dimensions()[1]);
  const int atom_blocks = int(weight_bytes[29] / 128);
  if (const char* why = check_plan_inputs(samples, tokens, atom_blocks, nsteps, flags, weight_bytes))
    return invalid(why);

  Layout l;
  plan_layout(l, samples, tokens, atom_blocks, nsteps, flags, weight_bytes);
  if (l.workspace_bytes > workspace->size_bytes()) return invalid("workspace too small");
  // Exactly the positions the kernel writes: rows beyond them would be left as XLA found them.
  if (positions->size_bytes() != uint64_t(samples) * uint64_t(tokens) * 72 * sizeof(float))
    return invalid("result 0 (positions) must hold exactly samples x tokens x 72 float32 values");

  char* ws = static_cast<char*>(workspace->untyped_data());
  KP kp;
  build_kp(kp, l, weights, ws, static_cast<float*>(positions->untyped_data()));
  const char* why = nullptr;
  const int grid = grid_size_for(l.smem_bytes, &why);
  if (!grid) return invalid(why);
  const cudaError_t e = launch_run(l, static_cast<const int*>(run_params->untyped_data()), ws, grid, stream, kp);
  if (e != cudaSuccess) {
    cudaGetLastError();  // the failure is reported here, not to the thread's next call
    return ffi::Error::Internal(cudaGetErrorString(e));
  }
  return table_verdict(l, ws);
}

}  // namespace
}  // namespace mk

MK_EXPORT XLA_FFI_Error* MkSample(XLA_FFI_CallFrame* frame) {
  XLA_FFI_DEFINE_HANDLER(handler, mk::sample,
                         ffi::Ffi::Bind()
                             .Ctx<mk::StreamContext>()
                             .RemainingArgs()
                             .Ret<ffi::AnyBuffer>()  // positions [S, N, 24, 3] float32
                             .Ret<ffi::AnyBuffer>()  // workspace
                             .Attr<int32_t>("samples")
                             .Attr<int32_t>("nsteps")
                             .Attr<int32_t>("flags"),
                         {ffi::Traits::kCmdBufferCompatible});
  return mk::call_handler("MkSample", handler, frame, /*exclusive=*/true);
}
