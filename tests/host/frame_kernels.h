// Probe kernels of the frame tests: the dealing rule and the stage limit, on the parameter block
// the test published to c_kp.
#pragma once

#include <cuda_runtime_api.h>

// owner[item of piece p, numbered across pieces] = the CTA that took it under the dealing rule.
__global__ void k_deal(const int* pieces, int npieces, int stopped, int* owner);

// Passes `barriers` grid barriers under c_kp.stage_limit; records Run::go after each (CTA 0)
// and every CTA's final stages_done.
__global__ void k_stage_limit(int barriers, int* go_after, int* stages_done);
