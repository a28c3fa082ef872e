// The device program: the one translation unit that holds every kernel of the library and the
// stage functions they run.
#include "block_shape.h"
#include "configure.cuh"
#include "frame.cuh"
#include "params.cuh"
#include "platform.cuh"
#include "program.h"
#include "gemm/piece.cuh"
#include "sampler/positions.cuh"
#include "sampler/sample.cuh"

using namespace mk;

__global__ void __launch_bounds__(kCtaThreads) mk_configure(KP kp, const int* run_params, char* workspace,
                                                    size_t gemm_table_offset, size_t clear_begin, size_t clear_end,
                                                    size_t pair_logit_bytes, int grid) {
  if (gpu::cta() == 0)
    configure_first_cta(kp, reinterpret_cast<const RunParams*>(run_params), workspace, gemm_table_offset,
                        pair_logit_bytes, grid);
  clear_buffers(workspace, clear_begin, clear_end, grid);
}
MK_EXPOSE_KERNEL(mk_configure);

namespace mk {

// When every block's pair logits fit in PLG at once they are computed here, once per run.
MK_DEVICE bool pair_logits_resident() { return c_kp.pair_logit_blocks >= c_kp.token_blocks; }
MK_DEVICE void pair_logits(Deal& deal) { gemm_piece(deal, GEMM_PAIR_LOGITS); }

}  // namespace mk

// The persistent kernel: every CTA runs the same stage sequence, stages separated by grid
// barriers. Mode 0 samples: initial noise, the step loop, the copy to the caller; any other mode
// evaluates the denoiser once on the uploaded XN and writes the denoised coordinates to OUT.
__global__ void __launch_bounds__(kCtaThreads) mk_kernel() {
  if (c_kp.table_fault) return;  // mk_configure refused an index table: no stage runs
  Run run;
  if (c_kp.mode == 0) {
    stage(run, Kind::AUG, [&](Deal& d) {
      positions_init(d);
      if (pair_logits_resident()) pair_logits(d);
    });
    sample(run);
    if (c_kp.out && run.go) {
      // The last stage: no barrier follows.
      Deal deal(run);
      positions_output(deal);
    }
  } else {
    if (pair_logits_resident()) stage(run, Kind::T_OUT, [&](Deal& d) { pair_logits(d); });
    denoise_once(run);
  }
}
MK_EXPOSE_KERNEL(mk_kernel);

mk::DeviceProgram mk::device_program() {
  return {reinterpret_cast<const void*>(&mk_configure), reinterpret_cast<const void*>(&mk_kernel), &c_kp};
}
