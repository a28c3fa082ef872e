// The rigid alignment of the noisy coordinates onto the denoised estimate: from the 16 weighted
// sums of a sample (KAB), the rotation that best takes the centred noisy points onto the centred
// denoised ones, as the dominant eigenvector of the quaternion matrix of the cross-covariance.
#pragma once

#include <cmath>

#include "platform.cuh"
#include "sampler/vec3.cuh"

namespace mk {

// Sum layout: 0 = sum w, 1..3 = sum w x, 4..6 = sum w D, 7 + 3i + j = sum w x_i D_j.
constexpr int kAlignSums = 16;

// x_al = r (x - x_mean) + d_mean.
struct Alignment {
  float r[3][3];
  Vec3 x_mean, d_mean;
};

MK_HOST_DEVICE Vec3 align_point(const Alignment& a, Vec3 x) {
  const Vec3 d = x - a.x_mean;
  return {((a.r[0][0] * d.x + a.r[0][1] * d.y) + a.r[0][2] * d.z) + a.d_mean.x,
          ((a.r[1][0] * d.x + a.r[1][1] * d.y) + a.r[1][2] * d.z) + a.d_mean.y,
          ((a.r[2][0] * d.x + a.r[2][1] * d.y) + a.r[2][2] * d.z) + a.d_mean.z};
}

// One Jacobi rotation A <- J^T (A J), V <- V J zeroing A[P][Q]; only rows and columns P and Q
// change. Every index is fixed at compile time, so the 4x4 matrices stay in registers.
template <int P, int Q>
MK_HOST_DEVICE void jacobi_rotate(float (&a)[4][4], float (&v)[4][4]) {
  const float apq = a[P][Q];
  if (fabsf(apq) < 1e-30f) return;
  const float theta = (a[Q][Q] - a[P][P]) / (2.0f * apq);
  const float tau = (theta >= 0.0f ? 1.0f : -1.0f) / (fabsf(theta) + sqrtf(theta * theta + 1.0f));
  const float c = 1.0f / sqrtf(tau * tau + 1.0f), s = tau * c;
  // (p, q) <- (p c - q s, p s + q c): a column pair of A J or V J, a row pair of J^T B.
  const auto turn = [c, s](float& p, float& q) {
    const float p0 = p, q0 = q;
    p = p0 * c - q0 * s;
    q = p0 * s + q0 * c;
  };
  turn(a[0][P], a[0][Q]);
  turn(a[1][P], a[1][Q]);
  turn(a[2][P], a[2][Q]);
  turn(a[3][P], a[3][Q]);
  turn(a[P][0], a[Q][0]);
  turn(a[P][1], a[Q][1]);
  turn(a[P][2], a[Q][2]);
  turn(a[P][3], a[Q][3]);
  turn(v[0][P], v[0][Q]);
  turn(v[1][P], v[1][Q]);
  turn(v[2][P], v[2][Q]);
  turn(v[3][P], v[3][Q]);
}

// A sample without a real atom (sum w = 0) has nothing to align: it gets the identity about the
// origin, so x_al = x and the aligned update moves it exactly as the first-order one does.
MK_HOST_DEVICE Alignment alignment_solve(const float (&sum)[kAlignSums]) {
  const float sw = sum[0];
  if (sw == 0.0f)
    return {{{1.0f, 0.0f, 0.0f}, {0.0f, 1.0f, 0.0f}, {0.0f, 0.0f, 1.0f}}, {0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}};
  // Centred cross-covariance M_ij = sum w x_i D_j - (sum w x_i)(sum w D_j) / sum w.
  const auto cov = [&](int i, int j) { return sum[7 + 3 * i + j] - (sum[1 + i] * sum[4 + j]) / sw; };
  const float xx = cov(0, 0), xy = cov(0, 1), xz = cov(0, 2), yx = cov(1, 0), yy = cov(1, 1), yz = cov(1, 2);
  const float zx = cov(2, 0), zy = cov(2, 1), zz = cov(2, 2);
  float a[4][4] = {{(xx + yy) + zz, yz - zy, zx - xz, xy - yx},
                   {yz - zy, (xx - yy) - zz, xy + yx, zx + xz},
                   {zx - xz, xy + yx, (yy - xx) - zz, yz + zy},
                   {xy - yx, zx + xz, yz + zy, (-xx - yy) + zz}};
  float v[4][4] = {
      {1.0f, 0.0f, 0.0f, 0.0f}, {0.0f, 1.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 1.0f, 0.0f}, {0.0f, 0.0f, 0.0f, 1.0f}};
  for (int sweep = 0; sweep < 16; ++sweep) {
    const float off =
        ((((a[0][1] * a[0][1] + a[0][2] * a[0][2]) + a[0][3] * a[0][3]) + a[1][2] * a[1][2]) + a[1][3] * a[1][3]) +
        a[2][3] * a[2][3];
    if (off < 1e-30f) break;
    jacobi_rotate<0, 1>(a, v);
    jacobi_rotate<0, 2>(a, v);
    jacobi_rotate<0, 3>(a, v);
    jacobi_rotate<1, 2>(a, v);
    jacobi_rotate<1, 3>(a, v);
    jacobi_rotate<2, 3>(a, v);
  }
  // The eigenvector of the largest eigenvalue is the unit quaternion (w, x, y, z); its sign
  // does not matter.
  int k = 0;
  float top = a[0][0];
  if (a[1][1] > top) top = a[1][1], k = 1;
  if (a[2][2] > top) top = a[2][2], k = 2;
  if (a[3][3] > top) k = 3;
  const auto column = [&](int i) { return k == 0 ? v[i][0] : k == 1 ? v[i][1] : k == 2 ? v[i][2] : v[i][3]; };
  const float w = column(0), x = column(1), y = column(2), z = column(3);
  Alignment r;
  r.r[0][0] = ((w * w + x * x) - y * y) - z * z;
  r.r[0][1] = 2.0f * (x * y - w * z);
  r.r[0][2] = 2.0f * (x * z + w * y);
  r.r[1][0] = 2.0f * (x * y + w * z);
  r.r[1][1] = ((w * w - x * x) + y * y) - z * z;
  r.r[1][2] = 2.0f * (y * z - w * x);
  r.r[2][0] = 2.0f * (x * z - w * y);
  r.r[2][1] = 2.0f * (y * z + w * x);
  r.r[2][2] = ((w * w - x * x) - y * y) + z * z;
  r.x_mean = Vec3{sum[1], sum[2], sum[3]} / sw;
  r.d_mean = Vec3{sum[4], sum[5], sum[6]} / sw;
  return r;
}

}  // namespace mk
