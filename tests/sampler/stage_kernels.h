// Probe kernel of the sampler tests: one coordinate stage over the grid, on the parameter block
// the test published to c_kp.
#pragma once

#include <cuda_runtime_api.h>

enum class SamplerStage : int { INIT, CENTRE, AUGMENT, REALIGN, UPDATE, OUTPUT, ATOM_INIT };
enum class UpdateKind : int { EULER, ALIGNED, PREDICT, CORRECT };

// Runs `stage` (with `step`, `kind` or `sigma` where it takes them) after `dealt` items have been
// dealt in the same stage, as for a stage that shares its barrier with earlier work.
__global__ void k_sampler_stage(int stage, int step, int kind, float sigma, int dealt);
