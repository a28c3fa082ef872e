// The denoised estimate of a grid slot: the network output blended with the noisy input it saw.
#pragma once

#include <cstdint>

#include "params.cuh"
#include "platform.cuh"
#include "sampler/precondition.cuh"
#include "sampler/stage.cuh"
#include "sampler/vec3.cuh"

namespace mk {

// slot_mask * (c_out F + c_skip x) from UPD (written by a denoise at the same sigma) and the XN
// that denoise read; a slot without a compact atom has F = 0.
MK_DEVICE Vec3 denoised_position(int s, int slot, float sigma) {
  const int a = c_kp.slot_atom[slot];
  const Vec3 f = a >= 0 ? load3(c_kp.upd + 3 * (int64_t(s) * c_kp.atoms + a)) : Vec3{0.0f, 0.0f, 0.0f};
  const Vec3 x = load3(slot_triple(c_kp.xn, s, slot));
  const float skip = c_skip(sigma), out = c_out(sigma), w = c_kp.slot_mask[slot];
  return {w * fmaf(out, f.x, skip * x.x), w * fmaf(out, f.y, skip * x.y), w * fmaf(out, f.z, skip * x.z)};
}

}  // namespace mk
