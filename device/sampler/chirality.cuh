// The chirality feature: the gradient of (dihedral - target)^2 of an atom quadruple with respect
// to one of its atoms. The network sees it as an input feature; it never moves coordinates.
#pragma once

#include <cmath>

#include "platform.cuh"
#include "sampler/vec3.cuh"

namespace mk {

// The forward steps of the dihedral of (p0, p1, p2, p3), kept for the backward pass. The 1e-6
// offsets keep u, x and y finite for collinear or coincident atoms.
struct Dihedral {
  Vec3 b0, b1, b2, u, v, w, c;
  float n, m, s0, s2, x, y, phi;
};

MK_HOST_DEVICE Dihedral dihedral(float const (&p)[4][3]) {
  Dihedral d;
  const Vec3 p0 = load3(p[0]), p1 = load3(p[1]), p2 = load3(p[2]), p3 = load3(p[3]);
  d.b0 = p0 - p1;
  d.b1 = p2 - p1;
  d.b2 = p3 - p2;
  d.n = length(d.b1);
  d.m = d.n + 1e-6f;
  d.u = d.b1 / d.m;
  d.s0 = dot(d.b0, d.u);
  d.s2 = dot(d.b2, d.u);
  d.v = d.b0 - d.s0 * d.u;
  d.w = d.b2 - d.s2 * d.u;
  d.c = cross(d.u, d.v);
  d.x = dot(d.v, d.w) + 1e-6f;
  d.y = dot(d.c, d.w) + 1e-6f;
  d.phi = atan2f(d.y, d.x);
  return d;
}

// out[0..2] = dL/dp_role, L = (phi(p) - target)^2: the exact derivative of the forward steps.
MK_HOST_DEVICE void chiral_grad(float const (&p)[4][3], float target, int role, float* out) {
  const Dihedral d = dihedral(p);
  const float g = 2.0f * (d.phi - target);
  const float r2 = d.x * d.x + d.y * d.y;
  const float gy = (d.x * g) / r2, gx = (d.y * -g) / r2;
  // y = (u x v).w = v.(w x u) = u.(v x w); x = v.w.
  const Vec3 gv = gy * cross(d.w, d.u) + gx * d.w;
  const Vec3 gw = gy * d.c + gx * d.v;
  const Vec3 gu0 = gy * cross(d.v, d.w);
  // v = b0 - (b0.u) u and w = b2 - (b2.u) u.
  const float gvu = dot(gv, d.u), gwu = dot(gw, d.u);
  const Vec3 gb0 = gv - gvu * d.u;
  const Vec3 gb2 = gw - gwu * d.u;
  const Vec3 gu = (gu0 - (gvu * d.b0 + d.s0 * gv)) - (gwu * d.b2 + d.s2 * gw);
  // u = b1 / (|b1| + 1e-6).
  const float gub1 = dot(gu, d.b1), den = at_least(d.n, 1e-30f) * (d.m * d.m);
  const Vec3 gb1 = gu / d.m - Vec3{(d.b1.x * gub1) / den, (d.b1.y * gub1) / den, (d.b1.z * gub1) / den};
  Vec3 r;
  switch (role) {
    case 0:
      r = gb0;
      break;
    case 1:
      r = -gb0 - gb1;
      break;
    case 2:
      r = gb1 - gb2;
      break;
    default:
      r = gb2;
      break;
  }
  store3(out, r);
}

}  // namespace mk
