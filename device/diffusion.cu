// The device program: the one translation unit that holds every kernel of the library and the
// stage functions they run.
#include "configure.cuh"
#include "frame.cuh"
#include "params.cuh"
#include "platform.cuh"
#include "program.h"
#include "sampler/atom_init.cuh"
#include "sampler/positions.cuh"

using namespace mk;

__global__ void __launch_bounds__(128) mk_configure(KP kp, const int* run_params, char* workspace,
                                                    size_t gemm_table_offset, size_t clear_begin, size_t clear_end,
                                                    size_t pair_logit_bytes, int grid) {
  if (gpu::cta() == 0 && gpu::tid() == 0)
    configure_block(kp, reinterpret_cast<const RunParams*>(run_params), workspace, gemm_table_offset,
                    pair_logit_bytes, grid);
  clear_buffers(workspace, clear_begin, clear_end, grid);
}
MK_EXPOSE_KERNEL(mk_configure);

// The persistent kernel: every CTA runs the same stage sequence, stages separated by grid
// barriers. The sampler's stages join this sequence as they are built.
__global__ void __launch_bounds__(128) mk_kernel() {
  Run run;
  if (c_kp.mode == 0) {
    {
      Deal deal(run);
      positions_init(deal);
    }
    next(run, Kind::AUG);
    if (c_kp.out && run.go) {
      Deal deal(run);
      positions_output(deal);
    }
  } else {
    next(run, Kind::DEC_GLUE);
  }
}
MK_EXPOSE_KERNEL(mk_kernel);

mk::DeviceProgram mk::device_program() {
  return {reinterpret_cast<const void*>(&mk_configure), reinterpret_cast<const void*>(&mk_kernel), &c_kp};
}
