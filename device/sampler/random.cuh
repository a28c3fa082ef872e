// The sampler's randomness: Philox4x32-10 keyed by the run's seed, with a counter that names
// what each number is for. Nothing is stored or advanced, so any thread computes exactly the
// numbers it needs and a run draws the same numbers whatever the CTA count.
#pragma once

#include <cmath>
#include <cstdint>

#include "platform.cuh"
#include "sampler/vec3.cuh"

namespace mk {

// Counter word 3: keeps the three uses apart where their other words coincide.
constexpr uint32_t STREAM_NOISE = 0;  // (slot, step, sample): noise injected in a step
constexpr uint32_t STREAM_RIGID = 1;  // (block 0..2, step, sample): the step's rigid motion
constexpr uint32_t STREAM_INIT = 2;   // (slot, 0, sample): the initial positions

// Four 32-bit words: a counter (c0..c3) or one generator output (x0..x3).
struct Words4 {
  uint32_t w0, w1, w2, w3;
};
struct PhiloxKey {
  uint32_t k0, k1;
};

MK_HOST_DEVICE Words4 philox4x32_10(Words4 c, PhiloxKey k) {
  for (int round = 0; round < 10; ++round) {
    const uint64_t p0 = uint64_t(0xD2511F53u) * c.w0;
    const uint64_t p1 = uint64_t(0xCD9E8D57u) * c.w2;
    c = {uint32_t(p1 >> 32) ^ c.w1 ^ k.k0, uint32_t(p1), uint32_t(p0 >> 32) ^ c.w3 ^ k.k1, uint32_t(p0)};
    k.k0 += 0x9E3779B9u;
    k.k1 += 0xBB67AE85u;
  }
  return c;
}

// Only the top 24 bits of a word are used, so both uniforms are exact floats. A radius uniform
// is never 0 (no log of 0); an angle uniform is never 1.
constexpr float kTwoPow24Inv = 1.0f / 16777216.0f;
constexpr float kTwoPi = 6.2831855f;
MK_HOST_DEVICE float uniform_radius(uint32_t w) { return float((w >> 8) + 1u) * kTwoPow24Inv; }
MK_HOST_DEVICE float uniform_angle(uint32_t w) { return float(w >> 8) * kTwoPow24Inv; }

// Box-Muller: a (radius word, angle word) pair gives rho*cos(theta) and rho*sin(theta).
MK_HOST_DEVICE float box_muller_rho(uint32_t radius_word) { return sqrtf(-2.0f * logf(uniform_radius(radius_word))); }
MK_HOST_DEVICE float box_muller_theta(uint32_t angle_word) { return kTwoPi * uniform_angle(angle_word); }

// Three standard normals from one block: both of pair (x0, x1), the cosine one of (x2, x3).
MK_HOST_DEVICE Vec3 normal_triple(uint32_t x0, uint32_t x1, uint32_t x2, uint32_t x3) {
  const float rho_a = box_muller_rho(x0), theta_a = box_muller_theta(x1);
  const float rho_b = box_muller_rho(x2), theta_b = box_muller_theta(x3);
  return {rho_a * cosf(theta_a), rho_a * sinf(theta_a), rho_b * cosf(theta_b)};
}

// The normal triple of counter (index, step, sample, stream).
MK_HOST_DEVICE Vec3 counter_normals(uint32_t index, uint32_t step, uint32_t sample, uint32_t stream, PhiloxKey key) {
  const Words4 x = philox4x32_10({index, step, sample, stream}, key);
  return normal_triple(x.w0, x.w1, x.w2, x.w3);
}

// z0..z8 of one step and sample: blocks 0 and 1 give four normals each, block 2 one.
MK_HOST_DEVICE void rigid_normals(uint32_t step, uint32_t sample, PhiloxKey key, float (&z)[9]) {
  const auto four = [&](uint32_t block, float* out) {
    const Words4 x = philox4x32_10({block, step, sample, STREAM_RIGID}, key);
    const float rho_a = box_muller_rho(x.w0), theta_a = box_muller_theta(x.w1);
    const float rho_b = box_muller_rho(x.w2), theta_b = box_muller_theta(x.w3);
    out[0] = rho_a * cosf(theta_a);
    out[1] = rho_a * sinf(theta_a);
    out[2] = rho_b * cosf(theta_b);
    out[3] = rho_b * sinf(theta_b);
  };
  four(0, z);
  four(1, z + 4);
  const Words4 x = philox4x32_10({2, step, sample, STREAM_RIGID}, key);
  z[8] = box_muller_rho(x.w0) * cosf(box_muller_theta(x.w1));
}

// A random proper rotation (columns e1, e2, e3: Gram-Schmidt on two normal vectors) and a
// standard normal translation t, unscaled.
struct RigidMotion {
  Vec3 e1, e2, e3, t;
};

// A draw whose first vector vanishes (both radius words of block 0 at their maximum, about one
// in 2^48 per step and sample), or whose second is parallel to it, would give a singular R that
// flattens the sample; such a draw takes a fixed axis instead, so R is always a rotation.
constexpr float kDegenerateNorm = 1e-10f;

MK_HOST_DEVICE Vec3 unit_normal_to(Vec3 e) {
  const float ax = fabsf(e.x), ay = fabsf(e.y), az = fabsf(e.z);
  const Vec3 axis = ax <= ay && ax <= az ? Vec3{1.0f, 0.0f, 0.0f}
                    : ay <= az           ? Vec3{0.0f, 1.0f, 0.0f}
                                         : Vec3{0.0f, 0.0f, 1.0f};
  const Vec3 n = cross(e, axis);
  return n / length(n);
}

MK_HOST_DEVICE RigidMotion rigid_motion(const float (&z)[9]) {
  const Vec3 a{z[0], z[1], z[2]}, b{z[3], z[4], z[5]};
  const float na = length(a);
  const Vec3 e1 = na > kDegenerateNorm ? a / na : Vec3{1.0f, 0.0f, 0.0f};
  const Vec3 bp = b - dot(b, e1) * e1;
  const float nb = length(bp);
  const Vec3 e2 = nb > kDegenerateNorm ? bp / nb : unit_normal_to(e1);
  return {e1, e2, cross(e1, e2), {z[6], z[7], z[8]}};
}

// R * d component by component, in the order the augment stage adds the terms.
MK_HOST_DEVICE Vec3 rotate(const RigidMotion& g, Vec3 d) {
  return {(d.y * g.e2.x + d.x * g.e1.x) + d.z * g.e3.x, (d.y * g.e2.y + d.x * g.e1.y) + d.z * g.e3.y,
          (d.y * g.e2.z + d.x * g.e1.z) + d.z * g.e3.z};
}

}  // namespace mk
