// The three launches of a run, in stream order: configuration, the constant copy of the
// finished parameter block, and the cooperative persistent kernel. Also the CTA count of a launch
// and what orders launches on one device.
//
// The parameter block c_kp is one per device (each device loads its own module): two runs whose
// copy and kernel interleave on one device read each other's block. Every caller that can wait
// for its kernel holds device_launch_lock(device) from the copy to the kernel's completion.
#pragma once

#include <cuda_runtime_api.h>

#include <mutex>

#include "plan.h"
#include "tarnvik/kp.h"

namespace mk {

// Launches only the configuration kernel (step 1 of launch_run); its launch status.
cudaError_t launch_configure(const Layout& layout, const int* run_params, char* workspace, int grid,
                             cudaStream_t stream, const KP& kp);

// Steps 2 and 3: copy the finished block into c_kp and launch mk_kernel. A failed copy is
// returned without launching, so the kernel never runs on a stale block.
cudaError_t launch_kernel(const Layout& layout, char* workspace, int grid, cudaStream_t stream);

// All three steps; the first failing status, nothing launched after it.
cudaError_t launch_run(const Layout& layout, const int* run_params, char* workspace, int grid, cudaStream_t stream,
                       const KP& kp);

// The CTA count of mk_kernel with `smem` dynamic shared bytes on the current device: MK_GRID when
// it is set, else every CTA that fits co-resident. Cached by device and size once known; a failure
// is never cached. 0 when there is no valid count, with the reason in *why (text of this thread,
// valid until its next call).
int grid_size_for(uint64_t smem, const char** why = nullptr);

// The most CTAs of mk_kernel with `smem` dynamic shared bytes that a cooperative launch on the
// current device can hold; 0 with *why as above.
int co_resident_ctas(uint64_t smem, const char** why = nullptr);

// Makes `device` current on this thread for the scope and restores the previous device after.
class DeviceScope {
 public:
  explicit DeviceScope(int device);
  ~DeviceScope();
  DeviceScope(const DeviceScope&) = delete;
  DeviceScope& operator=(const DeviceScope&) = delete;
  cudaError_t status() const { return status_; }

 private:
  int previous_ = -1;
  cudaError_t status_ = cudaSuccess;
};

// Held from a run's constant copy to its kernel's completion, so that one device runs one
// parameter block at a time.
std::mutex& device_launch_lock(int device);

}  // namespace mk
