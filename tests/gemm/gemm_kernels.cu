// Runs one hand-built GEMM descriptor through the dispatcher, one item per CTA.
#include "block_shape.h"
#include "gemm/run.cuh"
#include "gemm_kernels.h"

using namespace mk;

__global__ void __launch_bounds__(kCtaThreads) k_run_gemm(Gemm g) { run_gemm(g, gpu::cta(), gpu::ctas()); }
MK_EXPOSE_KERNEL(k_run_gemm);
