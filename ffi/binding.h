// What both XLA handlers share: the stream context they bind and the call around the handler.
// The cuda build binds XLA's CUDA stream; the emulated build binds the same bodies for XLA's host
// platform, which has no stream.
//
// Every execution runs on the device XLA runs it on: the binding reads XLA's device ordinal and
// makes that device current on the calling thread for the call (XLA has several devices, one
// thread each or a shared pool).
#pragma once

#include <cuda_runtime_api.h>

#include <cstddef>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "launch.h"
#include "xla/ffi/api/ffi.h"

namespace mk {

inline XLA_FFI_Error* ffi_error(XLA_FFI_CallFrame* frame, xla::ffi::Error e) {
  return xla::ffi::internal::CreateError(frame->api, e);
}

// XLA's device ordinal of an execution into `device`; -1 for a frame that is no execution (the
// handler answers metadata queries and reports malformed frames itself) or an XLA too old to
// tell, which leave the thread's current device.
inline XLA_FFI_Error* xla_device(XLA_FFI_CallFrame* frame, int& device) {
  device = -1;
  if (frame->struct_size != XLA_FFI_CallFrame_STRUCT_SIZE || frame->stage != XLA_FFI_ExecutionStage_EXECUTE ||
      frame->extension_start)
    return nullptr;
  const XLA_FFI_Api* api = frame->api;
  if (api->struct_size < offsetof(XLA_FFI_Api, XLA_FFI_DeviceOrdinal_Get) + sizeof api->XLA_FFI_DeviceOrdinal_Get ||
      !api->XLA_FFI_DeviceOrdinal_Get)
    return nullptr;
  XLA_FFI_DeviceOrdinal_Get_Args args{};
  args.struct_size = XLA_FFI_DeviceOrdinal_Get_Args_STRUCT_SIZE;
  args.ctx = frame->ctx;
  if (XLA_FFI_Error* e = api->XLA_FFI_DeviceOrdinal_Get(&args)) return e;
  device = args.device_ordinal;
  return nullptr;
}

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

// The device has no such device: the emulated runtime has MK_EMU_DEVICES of them.
inline std::string no_device(const char* name, int device) {
  int count = 0;
  cudaGetDeviceCount(&count);
  return std::string(name) + ": XLA runs this call on device " + std::to_string(device) +
         ", but the emulated runtime has " + std::to_string(count) + " (MK_EMU_DEVICES sets how many)";
}

// XLA's buffers are plain host memory, which the emulated runtime refuses as a copy end. Results
// are registered for the call: the runtime calls of a run touch only them (the workspace), and
// unlike arguments they are never shared with a concurrent call. Launches are synchronous here,
// so nothing uses the registration after the handler returns. With `exclusive`, the call holds
// its device's launch lock throughout: XLA's CPU runtime calls handlers from several threads at
// once, and a run owns the device's parameter block until its kernel has finished.
inline XLA_FFI_Error* run_on_device(XLA_FFI_Handler* handler, XLA_FFI_CallFrame* frame, bool exclusive) {
  std::unique_lock<std::mutex> one_run;
  int device = 0;
  if (exclusive && cudaGetDevice(&device) == cudaSuccess) one_run = std::unique_lock(device_launch_lock(device));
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
    error = ffi_error(frame, xla::ffi::Error::Internal(cudaGetErrorString(failed)));
  } else {
    error = handler(frame);
  }
  for (void* data : registered) cudaHostUnregister(data);
  return error;
}

#else

using StreamContext = xla::ffi::PlatformStream<cudaStream_t>;

inline std::string no_device(const char* name, int device) {
  return std::string(name) + ": XLA runs this call on device " + std::to_string(device) + ": " +
         cudaGetErrorString(cudaErrorInvalidDevice);
}

// A handler on a GPU only enqueues work on XLA's stream (and may be captured into a command
// buffer), so it cannot hold a lock until its kernel ends: `exclusive` has nothing to order here.
// The kernels of one stream run in order; see the README for which concurrent uses are safe.
inline XLA_FFI_Error* run_on_device(XLA_FFI_Handler* handler, XLA_FFI_CallFrame* frame, bool /*exclusive*/) {
  return handler(frame);
}

#endif

// Calls `handler` (the handler `name`) on XLA's device for this call.
inline XLA_FFI_Error* call_handler(const char* name, XLA_FFI_Handler* handler, XLA_FFI_CallFrame* frame,
                                   bool exclusive) {
  int device = -1;
  if (XLA_FFI_Error* e = xla_device(frame, device)) return e;
  std::optional<DeviceScope> on;
  if (device >= 0 && on.emplace(device).status()) {
    cudaGetLastError();
    return ffi_error(frame, xla::ffi::Error::InvalidArgument(no_device(name, device)));
  }
  return run_on_device(handler, frame, exclusive);
}

}  // namespace mk
