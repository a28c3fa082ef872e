// The counter-based generator and what the sampler makes of its words: uniforms, normals and
// the random rigid motion of a step.
#include "sampler/random.cuh"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>

namespace {

using mk::PhiloxKey;
using mk::Vec3;
using mk::Words4;

std::array<uint32_t, 4> words(Words4 w) { return {w.w0, w.w1, w.w2, w.w3}; }

TEST(Philox, PublishedKnownAnswers) {
  struct Kat {
    Words4 counter;
    PhiloxKey key;
    std::array<uint32_t, 4> expect;
  } kats[] = {
      {{0, 0, 0, 0}, {0, 0}, {0x6627e8d5, 0xe169c58d, 0xbc57ac4c, 0x9b00dbd8}},
      {{0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff},
       {0xffffffff, 0xffffffff},
       {0x408f276d, 0x41c83b0e, 0xa20bc7c6, 0x6d5451fd}},
      {{0x243f6a88, 0x85a308d3, 0x13198a2e, 0x03707344},
       {0xa4093822, 0x299f31d0},
       {0xd16cfe09, 0x94fdcceb, 0x5001e420, 0x24126ea1}},
  };
  for (const Kat& k : kats) EXPECT_EQ(words(mk::philox4x32_10(k.counter, k.key)), k.expect);
}

TEST(Uniforms, UseTheTop24BitsAndStayInsideTheOpenEnds) {
  constexpr float ulp = 1.0f / 16777216.0f;
  struct Case {
    uint32_t word;
    float radius, angle;
  } cases[] = {
      {0xFFFFFFFFu, 1.0f, 1.0f - ulp},  // top bits all ones: radius 1 (rho 0), angle just below 1
      {0x000000FFu, ulp, 0.0f},         // top bits zero, low byte ignored: the smallest radius
      {0x80000000u, 0.5f + ulp, 0.5f},
      {0x00000100u, 2 * ulp, ulp},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mk::uniform_radius(c.word), c.radius) << std::hex << c.word;
    EXPECT_EQ(mk::uniform_angle(c.word), c.angle) << std::hex << c.word;
  }
}

TEST(Normals, TripleTakesBothNormalsOfPairAAndTheCosineOfPairB) {
  const float rho_max = float(std::sqrt(48.0 * std::log(2.0)));  // radius word with zero top bits
  Vec3 t = mk::normal_triple(0xFFFFFFFFu, 0x40000000u, 0x000000FFu, 0x00000000u);
  EXPECT_EQ(t.x, 0.0f);
  EXPECT_EQ(t.y, 0.0f);
  EXPECT_NEAR(t.z, rho_max, 1e-5);
  t = mk::normal_triple(0x000000FFu, 0x40000000u, 0xFFFFFFFFu, 0x12345678u);  // angle a quarter turn
  EXPECT_NEAR(t.x, 0.0f, 1e-5);
  EXPECT_NEAR(t.y, rho_max, 1e-5);
  EXPECT_EQ(t.z, 0.0f);
}

TEST(Normals, AreStandardAndUncorrelated) {
  constexpr int n = 30000;
  double sum[3] = {}, sq[3] = {}, cross[3] = {};
  for (uint32_t i = 0; i < n; ++i) {
    const Vec3 t = mk::counter_normals(i, 3, 1, mk::STREAM_NOISE, {11, 12});
    const double v[3] = {t.x, t.y, t.z};
    for (int k = 0; k < 3; ++k) {
      sum[k] += v[k];
      sq[k] += v[k] * v[k];
      cross[k] += v[k] * v[(k + 1) % 3];
    }
  }
  for (int k = 0; k < 3; ++k) {
    EXPECT_NEAR(sum[k] / n, 0.0, 0.03) << "component " << k;
    EXPECT_NEAR(sq[k] / n, 1.0, 0.04) << "component " << k;
    EXPECT_NEAR(cross[k] / n, 0.0, 0.03) << "components " << k << ", " << (k + 1) % 3;
  }
}

void expect_rotation(const mk::RigidMotion& g) {
  const Vec3 e[3] = {g.e1, g.e2, g.e3};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) EXPECT_NEAR(mk::dot(e[i], e[j]), i == j ? 1.0f : 0.0f, 1e-5f);
  EXPECT_NEAR(mk::dot(g.e1, mk::cross(g.e2, g.e3)), 1.0f, 1e-5f) << "determinant";
}

TEST(RigidMotion, IsAProperRotationAndAnUnscaledNormalShift) {
  Vec3 previous{0, 0, 0};
  for (uint32_t seed_hi : {0u, 77u})
    for (uint32_t step = 1; step <= 25; ++step)
      for (uint32_t sample = 0; sample < 4; ++sample) {
        float z[9];
        mk::rigid_normals(step, sample, {0x5EED, seed_hi}, z);
        const mk::RigidMotion g = mk::rigid_motion(z);
        expect_rotation(g);
        EXPECT_EQ(g.t.x, z[6]);
        EXPECT_EQ(g.t.y, z[7]);
        EXPECT_EQ(g.t.z, z[8]);
        EXPECT_NE(g.e1.x, previous.x) << "every (step, sample) draws its own rotation";
        previous = g.e1;
      }
}

// A vanishing first vector, or a second one parallel to the first, still gives a rotation (the
// bare Gram-Schmidt step would give a singular matrix that flattens the sample).
TEST(RigidMotion, DegenerateDrawsStillRotate) {
  const float draws[][9] = {
      {0, 0, 0, 0.3f, -1.2f, 0.8f, 1, 2, 3},       // both radius words of block 0 at their maximum
      {0, 0, 0, 0, 0, 0, 1, 2, 3},                 // and the second vector too
      {0, 2, 0, 0, -3, 0, 0, 0, 0},                // second vector parallel to the first
      {0, 0, 2e-11f, -0.1f, 0.0f, 0.5f, 0, 0, 0},  // below the degenerate norm
  };
  for (const auto& z : draws) expect_rotation(mk::rigid_motion(z));
}

}  // namespace
