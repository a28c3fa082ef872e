// The chirality gradient of one quadruple.
#include "sampler/chirality.cuh"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace {

// L = (dihedral - target)^2 in double, from the definition: the reference for finite differences.
double loss(const double (&p)[4][3], double target) {
  // Writes a − b componentwise into r.
  auto sub = [](const double* a, const double* b, double* r) {
    for (int k = 0; k < 3; ++k) r[k] = a[k] - b[k];
  };
  auto dot = [](const double* a, const double* b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; };
  double b0[3], b1[3], b2[3], u[3], v[3], w[3], c[3];
  sub(p[0], p[1], b0);
  sub(p[2], p[1], b1);
  sub(p[3], p[2], b2);
  // The 1e-6 added to the bond length and to both atan2 arguments is part of the loss being
  // differentiated, so the reference keeps it; it also keeps the division and atan2 defined when
  // p[1] and p[2] coincide.
  const double m = std::sqrt(dot(b1, b1)) + 1e-6;
  for (int k = 0; k < 3; ++k) u[k] = b1[k] / m;
  // Removing the components along u leaves v and w as the outer bonds projected onto the plane
  // across the central bond; the angle between them is the dihedral, its sign set by c = u × v.
  const double s0 = dot(b0, u), s2 = dot(b2, u);
  for (int k = 0; k < 3; ++k) v[k] = b0[k] - s0 * u[k], w[k] = b2[k] - s2 * u[k];
  c[0] = u[1] * v[2] - u[2] * v[1];
  c[1] = u[2] * v[0] - u[0] * v[2];
  c[2] = u[0] * v[1] - u[1] * v[0];
  const double phi = std::atan2(dot(c, w) + 1e-6, dot(v, w) + 1e-6);
  return (phi - target) * (phi - target);
}

struct Quad {
  float p[4][3];
  float target;
};

// Random quadruples of unit scale (the network's coordinate scaling), away from the atan2 cut
// at +-pi and from a short central bond, where finite differences are meaningless.
std::vector<Quad> quads(int n) {
  // A fixed seed gives the same quadruples on every run; rejected draws still consume generator
  // output.
  std::mt19937 gen(7);
  std::uniform_real_distribution<float> coord(-1.5f, 1.5f), angle(-3.0f, 3.0f);
  std::vector<Quad> out;
  while (int(out.size()) < n) {
    Quad q;
    for (auto& atom : q.p)
      for (float& x : atom) x = coord(gen);
    q.target = angle(gen);
    const mk::Dihedral d = mk::dihedral(q.p);
    // Rejects quadruples by the fields of mk::dihedral, among them |phi| > 2.9, keeping samples
    // clear of the cut at ±π where the loss jumps.
    if (d.n < 0.3f || std::fabs(d.phi) > 2.9f || d.x * d.x + d.y * d.y < 0.05f) continue;
    out.push_back(q);
  }
  return out;
}

TEST(ChiralGrad, MatchesFiniteDifferencesOfTheLoss) {
  for (const Quad& q : quads(200)) {
    double p[4][3];
    for (int a = 0; a < 4; ++a)
      for (int k = 0; k < 3; ++k) p[a][k] = q.p[a][k];
    for (int role = 0; role < 4; ++role) {
      float g[3];
      mk::chiral_grad(q.p, q.target, role, g);
      for (int k = 0; k < 3; ++k) {
        // Central difference with h = 1e-5 in double; the tolerance of 2e-4, relative once the
        // value exceeds 1, allows for the float gradient.
        constexpr double h = 1e-5;
        double up[4][3], down[4][3];
        std::copy(&p[0][0], &p[0][0] + 12, &up[0][0]);
        std::copy(&p[0][0], &p[0][0] + 12, &down[0][0]);
        up[role][k] += h;
        down[role][k] -= h;
        const double fd = (loss(up, q.target) - loss(down, q.target)) / (2 * h);
        EXPECT_NEAR(g[k], fd, 2e-4 * (1 + std::fabs(fd))) << "role " << role << " component " << k;
      }
    }
  }
}

TEST(ChiralGrad, RolesCancelAndVanishAtTheTarget) {
  for (const Quad& q : quads(100)) {
    float g[4][3], sum[3] = {}, scale = 0;
    for (int role = 0; role < 4; ++role) {
      mk::chiral_grad(q.p, q.target, role, g[role]);
      for (int k = 0; k < 3; ++k) sum[k] += g[role][k], scale = std::fmax(scale, std::fabs(g[role][k]));
    }
    // Moving all four points together leaves the loss unchanged, so the four role gradients must
    // sum to zero, measured against the largest single component.
    for (float s : sum) EXPECT_NEAR(s, 0.0f, 1e-5f * scale) << "the loss is unchanged by a common translation";
    const float phi = mk::dihedral(q.p).phi;
    for (int role = 0; role < 4; ++role) {
      float at_target[3];
      // With the target set to the current dihedral, every component must be exactly zero, not
      // merely small.
      mk::chiral_grad(q.p, phi, role, at_target);
      for (float x : at_target) EXPECT_EQ(x, 0.0f);
    }
  }
}

}  // namespace
