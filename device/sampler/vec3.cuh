// Float triples of the coordinate stages. Every operation is spelled out so that the order of
// the roundings is the one the stages document (dot products add x, then y, then z).
#pragma once

#include <cmath>
#include <cstdint>

#include "platform.cuh"

namespace mk {

struct Vec3 {
  float x, y, z;
};

MK_HOST_DEVICE Vec3 operator+(Vec3 a, Vec3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
MK_HOST_DEVICE Vec3 operator-(Vec3 a, Vec3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
MK_HOST_DEVICE Vec3 operator-(Vec3 a) { return {-a.x, -a.y, -a.z}; }
MK_HOST_DEVICE Vec3 operator*(float s, Vec3 a) { return {s * a.x, s * a.y, s * a.z}; }
MK_HOST_DEVICE Vec3 operator/(Vec3 a, float s) { return {a.x / s, a.y / s, a.z / s}; }
MK_HOST_DEVICE float dot(Vec3 a, Vec3 b) { return (a.x * b.x + a.y * b.y) + a.z * b.z; }
MK_HOST_DEVICE Vec3 cross(Vec3 a, Vec3 b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
MK_HOST_DEVICE float length(Vec3 a) { return sqrtf(dot(a, a)); }

MK_HOST_DEVICE Vec3 load3(const float* p) { return {p[0], p[1], p[2]}; }
MK_HOST_DEVICE void store3(float* p, Vec3 v) {
  p[0] = v.x;
  p[1] = v.y;
  p[2] = v.z;
}

// max(x, lo) that lets a NaN through: invalid numbers reach the outputs instead of being hidden.
MK_HOST_DEVICE float at_least(float x, float lo) { return x < lo ? lo : x; }

MK_HOST_DEVICE bool is_finite(float x) { return (__builtin_bit_cast(uint32_t, x) & 0x7F800000u) != 0x7F800000u; }

}  // namespace mk
