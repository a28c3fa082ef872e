// The three launches of a run, in stream order: configuration, the constant copy of the
// finished parameter block, and the cooperative persistent kernel.
#pragma once

#include <cuda_runtime_api.h>

#include "plan.h"
#include "tarnvik/kp.h"

namespace mk {

// Launches only the configuration kernel (step 1 of launch_run).
void launch_configure(const Layout& layout, const int* run_params, char* workspace, int grid, cudaStream_t stream,
                      const KP& kp);

// Steps 2 and 3: copy the finished block into c_kp and launch mk_kernel; the launch's status.
cudaError_t launch_kernel(const Layout& layout, char* workspace, int grid, cudaStream_t stream);

cudaError_t launch_run(const Layout& layout, const int* run_params, char* workspace, int grid, cudaStream_t stream,
                       const KP& kp);

// CTAs that fit co-resident for this dynamic shared memory size, cached by size; MK_GRID
// replaces the count when the cache misses.
int grid_size_for(uint64_t smem);

}  // namespace mk
