// Probe kernel of the GEMM tests: one descriptor through run_gemm, one work item per CTA.
#pragma once

#include <cuda_runtime_api.h>

#include "tarnvik/gemm.h"

__global__ void k_run_gemm(mk::Gemm g);
