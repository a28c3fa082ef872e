#pragma once

#include <cuda_runtime_api.h>

#include "tarnvik/gemm.h"

__global__ void k_run_gemm(mk::Gemm g);
