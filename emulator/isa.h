// Exact semantics of the PTX instructions the device program uses, as pure functions of the
// values a warp (or one thread) hands to them. The SIMT layer gathers the lanes' operands and
// calls these; the tests check them against independent definitions (CuTe's atom layouts).
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace emu::isa {

constexpr int kWarp = 32;

// ---- numerics -------------------------------------------------------------------------------

inline float from_bits(uint32_t u) { return std::bit_cast<float>(u); }
inline uint32_t to_bits(float f) { return std::bit_cast<uint32_t>(f); }

// The GPU returns the canonical NaN from any float operation on a NaN; x86 keeps payloads.
constexpr uint32_t kCanonicalNaN = 0x7FFFFFFFu;
inline float canonical(float f) { return std::isnan(f) ? from_bits(kCanonicalNaN) : f; }

// cvt.rn.bf16.f32: round to nearest even, subnormals kept, NaN -> canonical bf16 NaN.
inline uint16_t f32_to_bf16(float f) {
  uint32_t u = to_bits(f);
  if ((u & 0x7FFFFFFFu) > 0x7F800000u) return 0x7FFF;
  u += 0x7FFFu + ((u >> 16) & 1u);
  return static_cast<uint16_t>(u >> 16);
}
inline float bf16_to_f32(uint16_t h) { return from_bits(uint32_t(h) << 16); }

// cvt.rn.bf16x2.f32 d, a, b puts a in the high half; we name the halves by position.
inline uint32_t pack_bf16x2(float lo, float hi) {
  return uint32_t(f32_to_bf16(lo)) | (uint32_t(f32_to_bf16(hi)) << 16);
}
inline float bf16x2_lo(uint32_t r) { return bf16_to_f32(uint16_t(r & 0xFFFFu)); }
inline float bf16x2_hi(uint32_t r) { return bf16_to_f32(uint16_t(r >> 16)); }

inline bool is_subnormal(float f) { return f != 0.0f && std::fabs(f) < std::numeric_limits<float>::min(); }

// ex2.approx.ftz.f32: subnormal inputs and results flush to sign-preserving zero. The hardware is
// within 2 ulp of the correctly rounded value; we give the correctly rounded one.
inline float ex2_approx_ftz(float x) {
  if (std::isnan(x)) return from_bits(kCanonicalNaN);
  if (is_subnormal(x)) x = std::copysign(0.0f, x);
  float r = static_cast<float>(std::exp2(static_cast<double>(x)));
  if (is_subnormal(r)) r = 0.0f;
  return r;
}

// rcp.approx.f32 (max 1 ulp): ±0 -> ±Inf, ±Inf -> ±0.
inline float rcp_approx(float x) { return canonical(1.0f / x); }

// div.approx.f32 = a * (1/b); for 2^126 < |b| < 2^128 the hardware returns a signed zero
// (NaN when a is infinite).
inline float div_approx(float a, float b) {
  const float ab = std::fabs(b);
  if (std::isfinite(ab) && ab > 0x1p126f) {
    if (std::isinf(a)) return from_bits(kCanonicalNaN);
    return std::signbit(a) != std::signbit(b) ? -0.0f : 0.0f;
  }
  return canonical(a * rcp_approx(b));
}

// ---- mma.sync.aligned.m16n8k16.row.col.f32.bf16.bf16.f32 --------------------------------------
// Fragment placement (g = lane/4, t = lane%4), low half = lower index:
//   A: a0 (g, 2t..2t+1)  a1 (g+8, 2t..)  a2 (g, 2t+8..)  a3 (g+8, 2t+8..)
//   B: b0 (k = 2t..2t+1, n = g)  b1 (k = 2t+8.., n = g)
//   C/D: c0,c1 (g, 2t..2t+1)  c2,c3 (g+8, 2t..2t+1)
struct MmaLane {
  uint32_t a[4];
  uint32_t b[2];
  float c[4];
};

inline float mma_a(const MmaLane* w, int m, int k) {
  const int g = m % 8, hi_row = m / 8, t = (k % 8) / 2, hi_k = k / 8;
  const uint32_t r = w[g * 4 + t].a[hi_row + 2 * hi_k];
  return (k & 1) ? bf16x2_hi(r) : bf16x2_lo(r);
}
inline float mma_b(const MmaLane* w, int k, int n) {
  const int t = (k % 8) / 2, hi_k = k / 8;
  const uint32_t r = w[n * 4 + t].b[hi_k];
  return (k & 1) ? bf16x2_hi(r) : bf16x2_lo(r);
}
inline float mma_c(const MmaLane* w, int m, int n) {
  return w[(m % 8) * 4 + n / 2].c[(m / 8) * 2 + (n & 1)];
}

// Products of bf16 values are exact in double, and so is the sum of 16 of them plus C unless the
// terms span more than ~37 binades; one rounding to float follows. Real tensor cores truncate in
// generation-specific ways, so GPU results agree with this within accumulation error only.
inline void mma_m16n8k16(const MmaLane (&in)[kWarp], float (&d)[kWarp][4]) {
  // Unpack every lane's fragments by the table above, then D = C + A B with one accumulator per
  // column, k ascending (the order is fixed so results do not depend on the compiler).
  double a[16][16], b[16][8], acc[16][8];
  for (int lane = 0; lane < kWarp; ++lane) {
    const int g = lane / 4, t = lane % 4;
    const MmaLane& x = in[lane];
    for (int r = 0; r < 4; ++r) {
      const int m = g + 8 * (r & 1), k = 2 * t + 8 * (r >> 1);
      a[m][k] = bf16x2_lo(x.a[r]);
      a[m][k + 1] = bf16x2_hi(x.a[r]);
    }
    for (int r = 0; r < 2; ++r) {
      b[2 * t + 8 * r][g] = bf16x2_lo(x.b[r]);
      b[2 * t + 8 * r + 1][g] = bf16x2_hi(x.b[r]);
    }
    acc[g][2 * t] = x.c[0];
    acc[g][2 * t + 1] = x.c[1];
    acc[g + 8][2 * t] = x.c[2];
    acc[g + 8][2 * t + 1] = x.c[3];
  }
  for (int m = 0; m < 16; ++m)
    for (int k = 0; k < 16; ++k)
      for (int n = 0; n < 8; ++n) acc[m][n] += a[m][k] * b[k][n];
  for (int lane = 0; lane < kWarp; ++lane) {
    const int g = lane / 4, t = lane % 4;
    d[lane][0] = canonical(static_cast<float>(acc[g][2 * t]));
    d[lane][1] = canonical(static_cast<float>(acc[g][2 * t + 1]));
    d[lane][2] = canonical(static_cast<float>(acc[g + 8][2 * t]));
    d[lane][3] = canonical(static_cast<float>(acc[g + 8][2 * t + 1]));
  }
}

// ---- ldmatrix.sync.aligned.m8n8.x{1,2,4}{.trans}.shared.b16 ----------------------------------
// Lane L supplies the address of row L%8 of matrix L/8. Register j of lane L receives, without
// .trans, elements (L/4, 2(L%4)) and (L/4, 2(L%4)+1) of matrix j; with .trans the transposed pair.
// rows[i] points at the 16 bytes of row i%8 of matrix i/8.
inline void ldmatrix(int nmat, bool trans, const unsigned char* const (&rows)[kWarp],
                     uint32_t (&out)[kWarp][4]) {
  auto elem = [&](int j, int r, int c) {
    uint16_t v;
    std::memcpy(&v, rows[8 * j + r] + 2 * c, 2);
    return uint32_t(v);
  };
  for (int lane = 0; lane < kWarp; ++lane)
    for (int j = 0; j < nmat; ++j) {
      const int r = lane / 4, c = 2 * (lane % 4);
      out[lane][j] = trans ? elem(j, c, r) | (elem(j, c + 1, r) << 16)
                           : elem(j, r, c) | (elem(j, r, c + 1) << 16);
    }
}

// ---- shfl.sync.{up,down,bfly,idx}.b32 ------------------------------------------------------------
enum class Shfl : uint8_t { up, down, bfly, idx };

// c packs clamp (bits 4:0) and segment mask (bits 12:8). Returns the source lane, or -1 when the
// lane keeps its own value.
inline int shfl_source(Shfl mode, int lane, int b, int c) {
  const int clamp = c & 31, seg = (c >> 8) & 31;
  const int max_lane = (lane & seg) | (clamp & ~seg), min_lane = lane & seg;
  b &= 31;
  int j = 0;
  bool ok = false;
  switch (mode) {
    case Shfl::up: j = lane - b; ok = j >= max_lane; break;
    case Shfl::down: j = lane + b; ok = j <= max_lane; break;
    case Shfl::bfly: j = lane ^ b; ok = j <= max_lane; break;
    case Shfl::idx: j = min_lane | (b & ~seg); ok = j <= max_lane; break;
  }
  return ok ? j : -1;
}

// The c operand the CUDA wrappers pass for a width (a power of two up to 32).
inline int shfl_c(Shfl mode, int width) {
  return ((kWarp - width) << 8) | (mode == Shfl::up ? 0 : 31);
}

}  // namespace emu::isa
