// What both XLA handlers share: the stream context they bind and the call around the handler.
// The cuda build binds XLA's CUDA stream; the emulated build binds the same bodies for XLA's host
// platform, which has no stream.
#pragma once

#include <cuda_runtime_api.h>

#include <optional>
#include <vector>

#include "xla/ffi/api/ffi.h"

namespace mk {

#if MK_FFI_HOST_PLATFORM

// Work goes to the default stream, where the emulated runtime finishes it before returning.
struct DefaultStream {};

}  // namespace mk

template <>
struct xla::ffi::CtxDecoding<mk::DefaultStream> {
  using Type = cudaStream_t;
  static std::optional<Type> Decode(const XLA_FFI_Api*, XLA_FFI_ExecutionContext*, DiagnosticEngine&) {
    return Type{};
  }
};

namespace mk {

using StreamContext = DefaultStream;

// XLA's buffers are plain host memory, which the emulated runtime refuses as a copy end. Results
// are registered for the call: the runtime calls of a run touch only them (the workspace), and
// unlike arguments they are never shared with a concurrent call. Launches are synchronous here,
// so nothing uses the registration after the handler returns.
inline XLA_FFI_Error* call_handler(XLA_FFI_Handler* handler, XLA_FFI_CallFrame* frame) {
  std::vector<void*> registered;
  cudaError_t failed = cudaSuccess;
  for (int64_t i = 0; frame->stage == XLA_FFI_ExecutionStage_EXECUTE && i < frame->rets.size && !failed; ++i) {
    if (frame->rets.types[i] != XLA_FFI_RetType_BUFFER) continue;
    const xla::ffi::AnyBuffer buffer(static_cast<const XLA_FFI_Buffer*>(frame->rets.rets[i]));
    if (!buffer.untyped_data() || !buffer.size_bytes()) continue;
    failed = cudaHostRegister(buffer.untyped_data(), buffer.size_bytes(), cudaHostRegisterDefault);
    if (!failed) registered.push_back(buffer.untyped_data());
  }
  XLA_FFI_Error* error = nullptr;
  if (failed) {
    cudaGetLastError();
    error = xla::ffi::internal::CreateError(frame->api, xla::ffi::Error::Internal(cudaGetErrorString(failed)));
  } else {
    error = handler(frame);
  }
  for (void* data : registered) cudaHostUnregister(data);
  return error;
}

#else

using StreamContext = xla::ffi::PlatformStream<cudaStream_t>;

inline XLA_FFI_Error* call_handler(XLA_FFI_Handler* handler, XLA_FFI_CallFrame* frame) { return handler(frame); }

#endif

}  // namespace mk
