// Probe kernel of the sampler tests: one coordinate stage over the grid, on the parameter block
// the test published to c_kp.
#pragma once

#include <cuda_runtime_api.h>

enum class SamplerStage : int { Init, Centre, Augment, Realign, Update, Output, AtomInit };
enum class UpdateKind : int { Euler, Aligned, Predict, Correct };

// Runs `stage` (with `step`, `kind` or `sigma` where it takes them) after `dealt` items have been
// dealt in the same stage, as for a stage that shares its barrier with earlier work.
__global__ void k_sampler_stage(int stage, int step, int kind, float sigma, int dealt);
