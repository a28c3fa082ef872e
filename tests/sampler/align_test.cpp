// The rigid alignment solve: from the 16 weighted sums of a sample to the rotation and means
// that take the noisy points onto the denoised ones.
#include "sampler/align.cuh"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace {

// Each case pairs a quaternion, which need not be normalised, with a translation; the what string
// becomes the test name, so it may hold only letters, digits and underscores, as gtest requires of
// parameter names.
struct Rotation {
  const char* what;
  double q[4];  // (w, x, y, z), normalised below
  double shift[3];
};

// Divides q0 by its norm first, so any nonzero multiple of a quaternion gives the same matrix; for
// example {1, 0, 0, 1} becomes w = z = 1/√2, giving r[0][0] = 0, r[0][1] = -1, r[1][0] = 1 and
// r[2][2] = 1, which carries the x axis onto the y axis.
void matrix(const double (&q0)[4], double (&r)[3][3]) {
  const double n = std::sqrt(q0[0] * q0[0] + q0[1] * q0[1] + q0[2] * q0[2] + q0[3] * q0[3]);
  const double w = q0[0] / n, x = q0[1] / n, y = q0[2] / n, z = q0[3] / n;
  const double m[3][3] = {{w * w + x * x - y * y - z * z, 2 * (x * y - w * z), 2 * (x * z + w * y)},
                          {2 * (x * y + w * z), w * w - x * x + y * y - z * z, 2 * (y * z - w * x)},
                          {2 * (x * z - w * y), 2 * (y * z + w * x), w * w - x * x - y * y + z * z}};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) r[i][j] = m[i][j];
}

class AlignmentSolve : public ::testing::TestWithParam<Rotation> {};

// A cloud and its rotated, shifted copy; points with weight 0 carry a wrong copy that must not
// matter.
TEST_P(AlignmentSolve, RecoversTheRotationOfAPointCloud) {
  const Rotation& c = GetParam();
  double r[3][3];
  matrix(c.q, r);
  // A fixed seed makes the cloud the same in every case.
  std::mt19937 gen(3);
  std::uniform_real_distribution<double> coord(-10, 10);
  // Layout of the sums: [0] total weight, [1..3] weighted noisy coordinates, [4..6] weighted
  // target coordinates, [7 + 3a + b] weighted products x[a]·d[b].
  double sum[16] = {};
  std::vector<mk::Vec3> xs, ds;
  for (int i = 0; i < 40; ++i) {
    const double x[3] = {coord(gen), coord(gen), coord(gen)};
    // Every fifth point (i % 5 == 4, 8 of the 40) gets weight 0; it is also kept out of xs and ds,
    // so only the 32 true pairs are checked afterwards.
    const double w = i % 5 == 4 ? 0.0 : 1.0;
    double d[3];
    for (int k = 0; k < 3; ++k)
      d[k] = w == 0 ? coord(gen) : r[k][0] * x[0] + r[k][1] * x[1] + r[k][2] * x[2] + c.shift[k];
    sum[0] += w;
    for (int k = 0; k < 3; ++k) sum[1 + k] += w * x[k], sum[4 + k] += w * d[k];
    for (int a = 0; a < 3; ++a)
      for (int b = 0; b < 3; ++b) sum[7 + 3 * a + b] += w * x[a] * d[b];
    if (w != 0)
      xs.push_back({float(x[0]), float(x[1]), float(x[2])}), ds.push_back({float(d[0]), float(d[1]), float(d[2])});
  }
  float sums[16];
  // The sums are accumulated in double and rounded to float once, so the solver sees only the
  // precision of its own input type.
  for (int k = 0; k < 16; ++k) sums[k] = float(sum[k]);
  const mk::Alignment a = mk::alignment_solve(sums);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) EXPECT_NEAR(a.r[i][j], r[i][j], 1e-4) << "R[" << i << "][" << j << "]";
  for (std::size_t i = 0; i < xs.size(); ++i) {
    // Each of the 32 weighted points, spread over ±10, must land within 2e-3 of its target.
    const mk::Vec3 al = mk::align_point(a, xs[i]);
    EXPECT_NEAR(al.x, ds[i].x, 2e-3);
    EXPECT_NEAR(al.y, ds[i].y, 2e-3);
    EXPECT_NEAR(al.z, ds[i].z, 2e-3);
  }
}

INSTANTIATE_TEST_SUITE_P(Rotations, AlignmentSolve,
                         ::testing::Values(Rotation{"identical_inputs", {1, 0, 0, 0}, {0, 0, 0}},
                                           Rotation{"quarter_turn_about_z", {1, 0, 0, 1}, {1, 2, 3}},
                                           Rotation{"half_turn_about_x", {0, 1, 0, 0}, {-4, 0, 2}},
                                           Rotation{"third_turn_about_diagonal", {1, 1, 1, 1}, {0, 0, 0}},
                                           Rotation{"general", {0.3, -0.5, 0.7, 0.2}, {5, -6, 7}}),
                         [](const auto& p) { return std::string(p.param.what); });

TEST(AlignmentSolve, SampleWithoutRealAtomsKeepsItsCoordinates) {
  // All-zero sums, as for a sample with no weighted points, must give exactly the identity matrix
  // and leave a point's coordinates bit for bit unchanged.
  const float zeros[16] = {};
  const mk::Alignment a = mk::alignment_solve(zeros);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) EXPECT_EQ(a.r[i][j], i == j ? 1.0f : 0.0f);
  const mk::Vec3 x{3.5f, -2.0f, 7.25f}, al = mk::align_point(a, x);
  EXPECT_EQ(al.x, x.x);
  EXPECT_EQ(al.y, x.y);
  EXPECT_EQ(al.z, x.z);
}

}  // namespace
