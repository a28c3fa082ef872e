// The atom network's input features from the noisy coordinates and the chirality tables.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "rig.h"
#include "sampler/chirality.cuh"
#include "sampler/precondition.cuh"

namespace {

using test::Rig;

// Two samples of one token (24 slots, 32 compact atoms; atoms 24.. are padding rows). Channels
// 0-2 see r and channels 3-5 see g through unit projections; the other channels mix both.
// Quadruples: q0 = slots 0-3, target 1; q1 = slots 1-4, target 0 (inactive); q2 = slots 2-5,
// target -2, whose slot 5 holds NaN in sample 1. Slot 4 belongs to q1 only; slot 6 is masked.
struct AtomRig {
  static constexpr float kSigma = 10.0f;
  Rig rig{2, 1, 1};
  std::vector<float> xn, mask, feat, amask, pos_proj, chiral_proj, target{1.0f, 0.0f, -2.0f};
  std::vector<int32_t> quads{0, 1, 2, 3, 1, 2, 3, 4, 2, 3, 4, 5};
  std::vector<int32_t> start, entries;

  AtomRig() {
    xn = test::uniform(rig.triples(), -20, 20, 11);
    xn[3 * (24 + 5) + 1] = std::nanf("");
    mask.assign(24, 1.0f);
    mask[6] = 0.0f;
    feat = test::uniform(32 * 128, -1, 1, 12);
    amask.assign(32, 1.0f);
    amask[7] = 0.25f;
    for (int a = 24; a < 32; ++a) amask[a] = 0.0f;
    pos_proj = test::uniform(3 * 128, -0.5f, 0.5f, 13);
    chiral_proj = test::uniform(3 * 128, -0.5f, 0.5f, 14);
    for (int k = 0; k < 3; ++k)
      for (int ch = 0; ch < 6; ++ch) {
        pos_proj[128 * k + ch] = ch == k ? 1.0f : 0.0f;
        chiral_proj[128 * k + ch] = ch == 3 + k ? 1.0f : 0.0f;
      }
    const std::vector<std::vector<int32_t>> per_slot = {{0},       {1, 4}, {2, 5, 8},
                                                        {3, 6, 9}, {7},    {11}};  // entry = quad * 4 + role
    start.push_back(0);
    for (int slot = 0; slot < 24; ++slot) {
      if (slot < int(per_slot.size())) entries.insert(entries.end(), per_slot[slot].begin(), per_slot[slot].end());
      start.push_back(int32_t(entries.size()));
    }
    Rig& r = rig;
    r.kp.xn = r.upload(xn, Rig::kTail);
    r.kp.slot_mask = r.upload(mask);
    r.kp.atom_feat = r.upload(feat);
    r.kp.atom_mask = r.upload(amask);
    r.kp.pos_proj = r.upload(pos_proj);
    r.kp.chiral_proj = r.upload(chiral_proj);
    r.kp.chiral_target = r.upload(target);
    r.kp.chiral_quads = r.upload(quads);
    r.kp.chiral_start = r.upload(start);
    r.kp.chiral_entries = r.upload(entries);
  }

  float scaled(int s, int slot, int k) const { return mk::c_in(kSigma) * (mask[slot] * xn[3 * (24 * s + slot) + k]); }

  // The slot's summed chirality gradient before non-finite components are dropped.
  std::vector<float> raw_gradient(int s, int slot) const {
    std::vector<float> g(3, 0.0f);
    for (int e = start[slot]; e < start[slot + 1]; ++e) {
      const int q = entries[e] / 4;
      if (target[q] == 0.0f) continue;
      float p[4][3], d[3];
      for (int i = 0; i < 4; ++i)
        for (int k = 0; k < 3; ++k) p[i][k] = scaled(s, quads[4 * q + i], k);
      mk::chiral_grad(p, target[q], entries[e] % 4, d);
      for (int k = 0; k < 3; ++k) g[k] += d[k];
    }
    return g;
  }
};

TEST(AtomInit, FeaturesFromScaledPositionsAndChiralityGradients) {
  for (bool chiral : {false, true}) {
    SCOPED_TRACE(chiral ? "FLAG_CHIRAL" : "no chirality");
    AtomRig t;
    t.rig.kp.flags = chiral ? mk::FLAG_CHIRAL : 0;
    ASSERT_EQ(t.rig.run(SamplerStage::ATOM_INIT, 3, 0, UpdateKind::EULER, AtomRig::kSigma, 1), cudaSuccess);
    const std::vector<float> qa = t.rig.download(t.rig.kp.qa, 2 * 32 * 128);
    for (int s = 0; s < 2; ++s)
      for (int a = 0; a < 32; ++a) {
        const float* row = &qa[128 * (32 * s + a)];
        const float* f = &t.feat[128 * a];
        if (a >= 24) {  // padding row: no atom
          for (int ch = 0; ch < 128; ++ch) ASSERT_EQ(row[ch], f[ch]) << "padding atom " << a;
          continue;
        }
        if (s == 1 && a == 5) continue;  // its own position is NaN: invalid input propagates
        double r[3], g[3] = {0, 0, 0};
        for (int k = 0; k < 3; ++k) r[k] = t.scaled(s, a, k);
        if (chiral) {
          const std::vector<float> raw = t.raw_gradient(s, a);
          for (int k = 0; k < 3; ++k) g[k] = std::isfinite(raw[k]) ? raw[k] : 0.0;
          if (s == 1 && (a == 2 || a == 3)) {
            for (int k = 0; k < 3; ++k)
              EXPECT_FALSE(std::isfinite(raw[k])) << "one NaN quadruple silences the sum of atom " << a;
          }
        }
        if (a == 4 || !chiral) {
          for (int k = 0; k < 3; ++k) EXPECT_EQ(row[3 + k], f[3 + k]) << "no active quadruple, no feature: atom " << a;
        }
        for (int ch = 0; ch < 128; ++ch) {
          double acc = 0;
          for (int k = 0; k < 3; ++k) acc += t.pos_proj[128 * k + ch] * r[k] + t.chiral_proj[128 * k + ch] * g[k];
          const double want = f[ch] + t.amask[a] * acc;
          ASSERT_NEAR(row[ch], want, 1e-5 * (1 + std::fabs(want))) << "sample " << s << " atom " << a << " ch " << ch;
        }
      }
  }
}

}  // namespace
