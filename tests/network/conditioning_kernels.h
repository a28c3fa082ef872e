// Probe kernel of the conditioning tests: the whole conditioning sequence as its own grid stages,
// on the parameter block the test published to c_kp (launched cooperatively).
#pragma once

#include <cuda_runtime_api.h>

__global__ void k_conditioning(float sigma);
