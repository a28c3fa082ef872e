// bf16 for the tests' host references: round to nearest even from float32, NaN to the canonical
// NaN 0x7FFF that cvt.rn.bf16.f32 gives. Written here apart from the device's conversion on
// purpose: a reference that rounded with the kernel's own code would share its faults.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>

namespace test {

inline uint16_t to_bf16(float f) {
  if (std::isnan(f)) return 0x7FFF;
  const uint32_t u = std::bit_cast<uint32_t>(f);
  return uint16_t((u + 0x7FFFu + ((u >> 16) & 1u)) >> 16);
}

inline float from_bf16(uint16_t h) { return std::bit_cast<float>(uint32_t(h) << 16); }

// A double rounded to float32, then to bf16, as the device stores a value it computed.
inline double round_bf16(double v) { return from_bf16(to_bf16(float(v))); }

}  // namespace test
