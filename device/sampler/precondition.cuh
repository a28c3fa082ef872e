// The fixed preconditioning of the denoising network (sigma_data = 16): the scale of the
// coordinates and the noise level it sees, and the weights that blend its output with the noisy
// input into a denoised estimate (denoised.cuh). The only place sigma_data appears.
#pragma once

#include <cmath>

#include "platform.cuh"

namespace mk {

MK_HOST_DEVICE float c_in(float sigma) { return 1.0f / sqrtf(fmaf(sigma, sigma, 256.0f)); }
// sigma = 0 gives -inf.
MK_HOST_DEVICE float c_noise(float sigma) { return 0.25f * logf(sigma * 0.0625f); }
MK_HOST_DEVICE float c_skip(float sigma) { return 256.0f / fmaf(sigma, sigma, 256.0f); }
MK_HOST_DEVICE float c_out(float sigma) { return (sigma * 16.0f) / sqrtf(fmaf(sigma, sigma, 256.0f)); }

}  // namespace mk
