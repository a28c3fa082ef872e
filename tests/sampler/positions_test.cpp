// The coordinate stages: initial noise through a sampling launch, the per-sample sums, the rigid
// motion with noise injection, and the position updates.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "kp_build.h"
#include "launch.h"
#include "model.h"
#include "rig.h"
#include "sampler/align.cuh"
#include "sampler/random.cuh"
#include "state.h"
#include "tarnvik/mk.h"
#include "tarnvik/run_params.h"

namespace {

using test::Rig;
using V3 = std::array<double, 3>;

// Compares raw bytes, so it is stricter than element-wise ==: it tells +0 from -0 and treats two
// NaNs with the same bits as equal.
bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// Reads floats 3·triple to 3·triple + 2, widened to double.
V3 at(const std::vector<float>& v, std::size_t triple) { return {v[3 * triple], v[3 * triple + 1], v[3 * triple + 2]}; }
double comp(const mk::Vec3& v, int k) { return k == 0 ? v.x : k == 1 ? v.y : v.z; }

// ---- initial noise, through a sampling launch ----------------------------------------------------

struct Teardown {
  // The destructor tears down the global setup, so this happens even when a fatal assertion
  // returns early from the test.
  ~Teardown() { mk_teardown(); }
};

// A mode-0 launch of the current setup with `tokens` of the planned tokens and a caller output.
void sampling_run(int tokens, uint64_t seed, float* out, int stage_limit) {
  mk::State& s = mk::state();
  // The 64-bit seed is split into its low and high 32-bit halves; 0x0123456789ABCDEF gives
  // 0x89ABCDEF and 0x01234567, the key the reference noise uses below.
  const mk::RunParams rp{tokens, s.layout.atom_blocks, 1, uint32_t(seed), uint32_t(seed >> 32)};
  cudaMemcpy(s.run_params, &rp, sizeof rp, cudaMemcpyHostToDevice);
  mk::KP kp;
  mk::build_kp(kp, s.layout, const_cast<const void* const*>(s.weights.data()), s.workspace, out);
  kp.mode = 0;
  kp.steps = 0;
  // The tests pass 0 for a run that reaches the output and 1 for one stopped after its first
  // stage.
  kp.stage_limit = stage_limit;
  // A failed ASSERT here returns only from this helper; the calling test keeps running and reports
  // later mismatches as well.
  ASSERT_EQ(mk::launch_run(s.layout, s.run_params, s.workspace, s.grid_ctas, nullptr, kp), cudaSuccess);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
}

// The initial noise of a slot in float64 from the generator's words. Only logf, sinf and cosf
// differ between platforms (glibc here; on a GPU CUDA's, within 1 and 2 ulp), so the device's
// value is within a few float ulp of this one: about 4 from those bounds and the roundings of
// the square root and the two products.
V3 initial_noise(int slot, int s, double level, mk::PhiloxKey key) {
  // One Philox call per slot, its counter holding the slot, the sample and the init stream, yields
  // four words: w0 and w1 form a Box-Muller pair for x and y, and w2 with w3 give z from the
  // cosine half of a second pair.
  const mk::Words4 x = mk::philox4x32_10({uint32_t(slot), 0, uint32_t(s), mk::STREAM_INIT}, key);
  // The Box-Muller radius sqrt(-2 ln u), in double from the float radius, so only the device's
  // log, sin and cos rounding separate the two results.
  const auto rho = [](uint32_t w) { return std::sqrt(-2.0 * std::log(double(mk::uniform_radius(w)))); };
  const auto theta = [](uint32_t w) { return double(mk::box_muller_theta(w)); };
  return {level * rho(x.w0) * std::cos(theta(x.w1)), level * rho(x.w0) * std::sin(theta(x.w1)),
          level * rho(x.w2) * std::cos(theta(x.w3))};
}
// 8 · 2^-23 ≈ 9.5e-7 relative, about 8 float ulps, twice the estimate of roughly 4 given above.
constexpr double kInitialNoiseRel = 8 * 0x1p-23;

TEST(InitialNoise, FillsPosAndTheCallersRowsWhateverTheGrid) {
  Teardown guard;
  const test::Model m;  // noise_levels[0] = 80
  ASSERT_EQ(mk_setup(m.d.samples, m.d.tokens, 0, m.d.atom_blocks, m.d.steps, m.host_weights(), m.weight_bytes()), 0);
  // The launch covers two tokens fewer than planned, so the caller's rows for the last two tokens
  // show whether unused output is zeroed.
  const int samples = m.d.samples, planned = m.d.tokens, tokens = planned - 2;
  const uint64_t seed = 0x0123456789ABCDEFull;
  // 72 floats per token: 24 slots of three coordinates.
  const std::size_t floats = std::size_t(72) * samples * tokens;
  // Prefilling the output with markers shows which floats a run wrote.
  const std::vector<float> markers(72 * samples * planned, test::marker());
  test::DeviceBuffer<float> out(markers.size());
  auto read_pos = [&] {
    // Buffer 0 is read whole and trimmed to the floats of the launched tokens.
    std::vector<float> pos(mk_buf_bytes(0) / sizeof(float));
    EXPECT_EQ(mk_read(0, pos.data(), mk_buf_bytes(0)), 0);
    pos.resize(floats);
    return pos;
  };
  std::vector<float> first;  // POS of the first grid; the others must match it bit for bit
  for (int grid : {1, 3, 8}) {
    SCOPED_TRACE(grid);
    mk_set_grid(grid);
    out.upload(markers);
    sampling_run(tokens, seed, out.p, 0);
    const std::vector<float> pos = read_pos();
    if (first.empty()) {
      first = pos;
      // Only the first grid is checked against the float64 reference; later grids must then
      // reproduce it bit for bit.
      for (int s = 0; s < samples; ++s)
        for (int slot = 0; slot < 24 * tokens; ++slot) {
          const V3 want = initial_noise(slot, s, 80, {0x89ABCDEFu, 0x01234567u});
          const V3 got = at(pos, std::size_t(s) * 24 * tokens + slot);
          for (int k = 0; k < 3; ++k)
            ASSERT_LE(std::fabs(got[k] - want[k]), kInitialNoiseRel * std::fabs(want[k]))
                << "sample " << s << " slot " << slot << " component " << k;
        }
    }
    EXPECT_TRUE(same_bits(pos, first)) << "steps = 0 leaves the initial noise in POS, whatever the grid";
    std::vector<float> got;
    out.download(got);
    for (int s = 0; s < samples; ++s)
      for (int r = 0; r < 72 * planned; ++r) {
        // Per sample the output holds 72 · planned floats: the first 72 · tokens copy that
        // sample's POS, and the rest must be exactly 0, replacing the markers.
        const float expect = r < 72 * tokens ? first[72 * tokens * s + r] : 0.0f;
        // Comparing bit patterns rejects -0 in place of 0 and any NaN.
        ASSERT_EQ(std::bit_cast<uint32_t>(got[72 * planned * s + r]), std::bit_cast<uint32_t>(expect))
            << "sample " << s << " float " << r;
      }
  }
  out.upload(markers);
  // A stage limit of 1 must still produce the same POS while leaving the caller's output
  // untouched.
  sampling_run(tokens, seed, out.p, 1);
  EXPECT_TRUE(same_bits(read_pos(), first));
  std::vector<float> got;
  out.download(got);
  EXPECT_TRUE(same_bits(got, markers)) << "a run stopped after its first stage writes no output";
}

// ---- per-sample sums -------------------------------------------------------------------------------

// Three samples of 50 tokens: 1200 slots, so each sample has a full chunk and one of 176 slots.
struct SumsRig {
  // 3 samples × 50 tokens × 24 slots = 1200 slots per sample, split into chunks of 1024 and 176.
  Rig rig{3, 50, 2};
  std::vector<float> pos, xn, upd, mask;
  std::vector<int32_t> slot_atom;
  SumsRig() {
    pos = test::uniform(rig.triples(), -20, 20, 1);
    xn = test::uniform(rig.triples(), -20, 20, 2);
    // Three components for each of 64 atoms per sample, for three samples.
    upd = test::uniform(3 * 3 * 64, -2, 2, 3);
    const std::vector<float> u = test::uniform(rig.slots(), 0, 1, 4);
    for (int slot = 0; slot < rig.slots(); ++slot) {
      // About 70% of slots are kept by a mask drawn from a fixed seed; the same mask applies to
      // every sample.
      mask.push_back(u[slot] < 0.7f ? 1.0f : 0.0f);
      // Only slots below 64 map to an atom, namely their own index, and those with slot % 9 == 4
      // have none; -1 marks no atom.
      slot_atom.push_back(slot < 64 && slot % 9 != 4 ? slot : -1);
    }
    // Arrays uploaded with Rig::kTail get extra floats past the last triple; later checks require
    // such tails to still hold markers after a stage.
    rig.kp.pos = rig.upload(pos, Rig::kTail);
    rig.kp.xn = rig.upload(xn, Rig::kTail);
    rig.kp.upd = rig.upload(upd);
    rig.kp.slot_mask = rig.upload(mask);
    rig.kp.slot_atom = rig.upload(slot_atom);
  }
  // The denoised estimate, from its definition.
  V3 denoised(int s, int slot, double sigma) const {
    // Mixes the noisy position with the atom update: at sigma 144, skip = 256/20992 ≈ 0.0122 and
    // out = 2304/144.89 ≈ 15.90; a masked slot's estimate is exactly 0, and a slot without an atom
    // keeps only skip · x.
    const double skip = 256 / (sigma * sigma + 256), out = 16 * sigma / std::sqrt(sigma * sigma + 256);
    const V3 x = at(xn, std::size_t(s) * rig.slots() + slot);
    const int a = slot_atom[slot];
    const V3 f = a >= 0 ? at(upd, std::size_t(s) * 64 + a) : V3{0, 0, 0};
    V3 d;
    for (int k = 0; k < 3; ++k) d[k] = mask[slot] * (out * f[k] + skip * x[k]);
    return d;
  }
};

TEST(SlotSums, CentreAndRealignSumsDependOnTheSampleNotTheGrid) {
  SumsRig t;
  Rig& rig = t.rig;
  // 3 samples × 2 chunks; each item owns 4 CEN floats and 16 KAB floats.
  const int items = 6, triples = int(rig.triples());
  std::vector<float> cen1, kab1, grad1;
  // Running the same stages on 1, 3 and 8 CTAs and demanding identical bits shows that the
  // summation order does not depend on how the work is split.
  for (unsigned ctas : {1u, 3u, 8u}) {
    SCOPED_TRACE(ctas);
    ASSERT_EQ(rig.run(SamplerStage::CENTRE, ctas), cudaSuccess);
    ASSERT_EQ(rig.run(SamplerStage::REALIGN, ctas, 2), cudaSuccess);  // t_hat = 144
    const std::vector<float> cen = rig.download(rig.kp.cen, 4 * items), kab = rig.download(rig.kp.kab, 16 * items),
                             grad = rig.download(rig.kp.grad, triples + Rig::kTail);
    if (ctas == 1) {
      cen1 = cen, kab1 = kab, grad1 = grad;
      continue;
    }
    EXPECT_TRUE(same_bits(cen, cen1));
    EXPECT_TRUE(same_bits(kab, kab1));
    EXPECT_TRUE(same_bits(grad, grad1));
  }
  for (int s = 0; s < 3; ++s)
    for (int c = 0; c < 2; ++c) {
      double cen[4] = {}, kab[16] = {}, cen_scale = 0, kab_scale = 0;
      // Chunk c covers slots 1024c up to 1024(c + 1), capped at 1200: slots 0–1023 for c = 0 and
      // 1024–1199 (176 slots) for c = 1.
      for (int slot = 1024 * c; slot < std::min(1024 * (c + 1), 1200); ++slot) {
        const double w = t.mask[slot];
        const V3 x = at(t.pos, 1200 * s + slot), xnoisy = at(t.xn, 1200 * s + slot), d = t.denoised(s, slot, 144);
        // CEN holds the masked sum of POS and the masked count; the tolerance scales with the sum
        // of absolute coordinates, masked or not.
        for (int k = 0; k < 3; ++k) cen[k] += w * x[k], cen_scale += std::fabs(x[k]);
        cen[3] += w;
        kab[0] += w;
        for (int i = 0; i < 3; ++i) {
          // KAB uses the alignment solve's layout: weight, noisy sums, estimate sums, then the 3×3
          // products of noisy and estimated coordinates, taken from XN rather than POS.
          kab[1 + i] += w * xnoisy[i];
          kab[4 + i] += w * d[i];
          for (int j = 0; j < 3; ++j)
            kab[7 + 3 * i + j] += w * xnoisy[i] * d[j], kab_scale += std::fabs(xnoisy[i] * d[j]);
        }
      }
      const int item = 2 * s + c;
      for (int k = 0; k < 4; ++k) EXPECT_NEAR(cen1[4 * item + k], cen[k], 1e-6 * cen_scale) << "CEN item " << item;
      for (int k = 0; k < 16; ++k) EXPECT_NEAR(kab1[16 * item + k], kab[k], 1e-6 * kab_scale) << "KAB item " << item;
    }
  for (int s = 0; s < 3; ++s)
    for (int slot = 0; slot < 1200; ++slot) {
      const V3 d = t.denoised(s, slot, 144), got = at(grad1, 1200 * s + slot);
      for (int k = 0; k < 3; ++k) ASSERT_NEAR(got[k], d[k], 1e-5 * (1 + std::fabs(d[k]))) << s << " " << slot;
      // On top of the tolerance check, masked slots must be exactly zero.
      if (t.mask[slot] == 0) {
        EXPECT_EQ(got, (V3{0, 0, 0})) << "a masked slot's estimate is 0";
      }
    }
  // Nothing may be written past the last triple of GRAD.
  for (int i = triples; i < triples + int(Rig::kTail); ++i)
    ASSERT_TRUE(test::is_marker(grad1[i])) << "GRAD float " << i;
}

// ---- random rigid motion and noise injection ------------------------------------------------------

TEST(Augment, MovesRealAtomsRigidlyAndNoisesEverySlot) {
  // Each case gives the flags, the step and the noise deviation the test expects; for churn that
  // is 1.003 · sqrt(144² − 80²) ≈ 1.003 · 119.73 ≈ 120.09, the amount that, added in quadrature,
  // lifts a level of 80 to 144, times 1.003.
  struct Case {
    const char* what;
    int flags, step;
    double sigma;
  } cases[] = {
      {"churn", 0, 2, 1.003 * std::sqrt(144.0 * 144 - 80 * 80)},
      {"no churn: no noise", 0, 3, 0},
      {"no churn under the second-order rule: the noise floor", mk::FLAG_SECOND_ORDER, 1, 1.003e-3},
  };
  SumsRig t;
  Rig& rig = t.rig;
  const mk::PhiloxKey key{rig.kp.seed_lo, rig.kp.seed_hi};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    rig.kp.flags = c.flags;
    // AUGMENT centres on the CEN sums, so CENTRE runs first.
    ASSERT_EQ(rig.run(SamplerStage::CENTRE, 3), cudaSuccess);
    ASSERT_EQ(rig.run(SamplerStage::AUGMENT, 1, c.step), cudaSuccess);
    const std::vector<float> one = rig.download(rig.kp.xn, rig.triples() + Rig::kTail);
    // A second run on 8 CTAs must rewrite XN with identical bits, so the result must not depend on
    // how slots are spread over CTAs.
    ASSERT_EQ(rig.run(SamplerStage::AUGMENT, 8, c.step), cudaSuccess);
    EXPECT_TRUE(same_bits(rig.download(rig.kp.xn, rig.triples() + Rig::kTail), one));
    for (int s = 0; s < 3; ++s) {
      double m[4] = {};
      for (int slot = 0; slot < 1200; ++slot) {
        const V3 x = at(t.pos, 1200 * s + slot);
        // The centroid of the sample's masked positions, recomputed on the host.
        for (int k = 0; k < 3; ++k) m[k] += t.mask[slot] * x[k];
        m[3] += t.mask[slot];
      }
      float z[9];
      // Nine normals per step and sample give the images e1, e2, e3 of the axes and the
      // translation t, shared by every slot of that sample.
      mk::rigid_normals(c.step, s, key, z);
      const mk::RigidMotion g = mk::rigid_motion(z);
      for (int slot = 0; slot < 1200; ++slot) {
        const V3 x = at(t.pos, 1200 * s + slot), got = at(one, 1200 * s + slot);
        // The per-slot noise has its own counter stream, so masked slots and slots without an atom
        // receive it too.
        const mk::Vec3 n = mk::counter_normals(slot, c.step, s, mk::STREAM_NOISE, key);
        for (int k = 0; k < 3; ++k) {
          const double moved = comp(g.t, k) + (x[0] - m[0] / m[3]) * comp(g.e1, k) +
                               (x[1] - m[1] / m[3]) * comp(g.e2, k) + (x[2] - m[2] / m[3]) * comp(g.e3, k);
          // Masked slots lose their moved position and keep only the noise; with sigma 0 they must
          // be exactly 0.
          const double want = t.mask[slot] * moved + c.sigma * comp(n, k);
          ASSERT_NEAR(got[k], want, 1e-5 * (1 + std::fabs(want))) << "sample " << s << " slot " << slot;
          if (t.mask[slot] == 0 && c.sigma == 0) {
            ASSERT_EQ(got[k], 0.0f);
          }
        }
      }
    }
    for (std::size_t i = rig.triples(); i < one.size(); ++i) ASSERT_TRUE(test::is_marker(one[i])) << "XN float " << i;
  }
}

// ---- position updates ------------------------------------------------------------------------------

// Two samples of three tokens (72 slots, 64 atoms): slots 64.. and every ninth have no atom, every
// seventh is masked.
struct UpdateRig {
  // 2 samples × 3 tokens × 24 slots = 72 slots per sample, with 64 atoms per sample.
  Rig rig{2, 3, 2};
  std::vector<float> xn, upd, grad, mask;
  std::vector<int32_t> slot_atom;
  explicit UpdateRig(float step_scale = 1.5f) {
    xn = test::uniform(rig.triples(), -30, 30, 5);
    upd = test::uniform(3 * 2 * 64, -2, 2, 6);
    grad = test::uniform(rig.triples(), -1, 1, 7);
    for (int slot = 0; slot < 72; ++slot) {
      // Every seventh slot, starting at slot 3, is masked.
      mask.push_back(slot % 7 == 3 ? 0.0f : 1.0f);
      slot_atom.push_back(slot < 64 && slot % 9 != 4 ? slot : -1);
    }
    rig.kp.xn = rig.upload(xn, Rig::kTail);
    rig.kp.upd = rig.upload(upd);
    rig.kp.grad = rig.upload(grad, Rig::kTail);
    rig.kp.slot_mask = rig.upload(mask);
    rig.kp.slot_atom = rig.upload(slot_atom);
    // Index 3 is the step scale; the tests fold it into their expected step, 1.5 by default.
    rig.kp.sampler_params = rig.upload(std::vector<float>{0.8f, 1.0f, 1.003f, step_scale, 0.0f, 0.3f});
  }
  V3 denoised(int s, int slot, double sigma) const {
    const double skip = 256 / (sigma * sigma + 256), out = 16 * sigma / std::sqrt(sigma * sigma + 256);
    const V3 x = at(xn, 72 * s + slot);
    const int a = slot_atom[slot];
    const V3 f = a >= 0 ? at(upd, 64 * s + a) : V3{0, 0, 0};
    V3 d;
    for (int k = 0; k < 3; ++k) d[k] = mask[slot] * (out * f[k] + skip * x[k]);
    return d;
  }
};

// Tolerance 2e-5, relative once a value exceeds 1.
void expect_near(const V3& got, const V3& want, const char* what, int s, int slot) {
  for (int k = 0; k < 3; ++k)
    ASSERT_NEAR(got[k], want[k], 2e-5 * (1 + std::fabs(want[k]))) << what << " sample " << s << " slot " << slot;
}

TEST(PositionUpdate, EachKindFollowsItsFormula) {
  // Step 2 goes from 80 to 40: t_hat = 144 by default, 104 under the second-order rule.
  struct Case {
    UpdateKind kind;
    int flags;
    double t_hat;
  } cases[] = {{UpdateKind::EULER, 0, 144},
               {UpdateKind::ALIGNED, mk::FLAG_REALIGN, 144},
               {UpdateKind::PREDICT, mk::FLAG_SECOND_ORDER, 104},
               {UpdateKind::CORRECT, mk::FLAG_SECOND_ORDER, 104}};
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.kind));
    UpdateRig t;
    Rig& rig = t.rig;
    rig.kp.flags = c.flags;
    // Step 2 ends at level 40: dt = 40 − 144 = −104 and scaled = −156 for the first-order kinds;
    // dt = 40 − 104 = −64 under the second-order rule, where the step scale is not applied.
    const double t_next = 40, dt = t_next - c.t_hat, scaled = 1.5 * dt;
    mk::Alignment al[2];
    std::vector<float> d_realign;
    if (c.kind == UpdateKind::ALIGNED) {
      // ALIGNED needs the KAB sums and the estimate in GRAD from REALIGN; the alignments are
      // solved on the host from the device's own sums, so the check covers only the update.
      ASSERT_EQ(rig.run(SamplerStage::REALIGN, 3, 2), cudaSuccess);
      const std::vector<float> kab = rig.download(rig.kp.kab, 32);
      for (int s = 0; s < 2; ++s) {
        float sums[16];
        std::copy(kab.begin() + 16 * s, kab.begin() + 16 * s + 16, sums);
        al[s] = mk::alignment_solve(sums);
      }
      d_realign = rig.download(rig.kp.grad, rig.triples());
    }
    ASSERT_EQ(rig.run(SamplerStage::UPDATE, 3, 2, c.kind), cudaSuccess);
    const std::vector<float> pos = rig.download(rig.kp.pos, rig.triples()), xn = rig.download(rig.kp.xn, rig.triples()),
                             grad = rig.download(rig.kp.grad, rig.triples());
    for (int s = 0; s < 2; ++s)
      for (int slot = 0; slot < 72; ++slot) {
        const std::size_t i = 72 * s + slot;
        const V3 x = at(t.xn, i);
        V3 want;
        switch (c.kind) {
          case UpdateKind::EULER: {
            const V3 d = t.denoised(s, slot, c.t_hat);
            // For example x = 10 and d = 4 at t_hat 144 give slope 6/144 ≈ 0.0417, and −156 times
            // that moves x by −6.5 to 3.5.
            for (int k = 0; k < 3; ++k) want[k] = x[k] + scaled * (x[k] - d[k]) / c.t_hat;
            expect_near(at(pos, i), want, "POS", s, slot);
            break;
          }
          case UpdateKind::ALIGNED: {
            const V3 d = at(d_realign, i);
            const mk::Alignment& a = al[s];
            for (int k = 0; k < 3; ++k) {
              double xa = comp(a.d_mean, k);
              // The noisy point is first carried rigidly to R(x − x_mean) + d_mean, and the step
              // then starts from there toward the estimate.
              for (int j = 0; j < 3; ++j) xa += a.r[k][j] * (x[j] - comp(a.x_mean, j));
              want[k] = xa + (xa - d[k]) * scaled / c.t_hat;
            }
            expect_near(at(pos, i), want, "POS", s, slot);
            break;
          }
          case UpdateKind::PREDICT: {
            const V3 d = t.denoised(s, slot, c.t_hat);
            V3 slope;
            // The predictor stores its slope in GRAD and its position in XN, leaving POS to the
            // corrector.
            for (int k = 0; k < 3; ++k) slope[k] = (x[k] - d[k]) / c.t_hat, want[k] = x[k] + dt * slope[k];
            expect_near(at(grad, i), slope, "GRAD", s, slot);
            expect_near(at(xn, i), want, "XN", s, slot);
            break;
          }
          case UpdateKind::CORRECT: {
            const V3 d = t.denoised(s, slot, t_next), before = at(t.grad, i);
            // XN stands for the predicted point x̂ + dt · before, so adding half of dt times (new
            // slope − before) gives x̂ + dt · (before + new)/2, the mean of both slopes.
            for (int k = 0; k < 3; ++k) want[k] = x[k] + 0.5 * dt * ((x[k] - d[k]) / t_next - before[k]);
            expect_near(at(pos, i), want, "POS", s, slot);
            break;
          }
        }
      }
  }
}

// When the denoised estimate is a rigid motion of the noisy coordinates, realignment recovers it
// and the aligned update lands on it whatever the step size.
TEST(PositionUpdate, AlignedStepLandsOnARigidlyMovedEstimate) {
  UpdateRig t;
  Rig& rig = t.rig;
  rig.kp.flags = mk::FLAG_REALIGN;
  // Same skip and out as in denoised at sigma 144.
  const double sigma = 144, skip = 256 / (sigma * sigma + 256), out = 16 * sigma / std::sqrt(sigma * sigma + 256);
  const double c = std::cos(1.1), s = std::sin(1.1), shift[3] = {4, -3, 9};
  const double r[3][3] = {{c, -s, 0}, {s, c, 0}, {0, 0, 1}};  // about z, then about x below
  std::vector<float> upd(3 * 2 * 64, 0.0f);
  std::vector<V3> target(2 * 72);
  for (int sample = 0; sample < 2; ++sample)
    for (int slot = 0; slot < 72; ++slot) {
      const V3 x = at(t.xn, 72 * sample + slot);
      V3 rz;
      for (int k = 0; k < 3; ++k) rz[k] = r[k][0] * x[0] + r[k][1] * x[1] + r[k][2] * x[2];
      // Applies the rotation about z, then the same angle about x, then the shift.
      const V3 d = {rz[0] + shift[0], c * rz[1] - s * rz[2] + shift[1], s * rz[1] + c * rz[2] + shift[2]};
      target[72 * sample + slot] = d;
      const int a = t.slot_atom[slot];
      // UPD is chosen so that out · f + skip · x equals the target exactly, making the estimate a
      // rigid image of the noisy point.
      if (a >= 0)
        for (int k = 0; k < 3; ++k) upd[3 * (64 * sample + a) + k] = float((d[k] - skip * x[k]) / out);
    }
  // Only slots with an atom carry the motion; the others are masked so the sums ignore them.
  std::vector<float> mask(72);
  // A slot without an atom would have estimate skip · x, which is off the rigid motion, so it is
  // masked along with every seventh slot.
  for (int slot = 0; slot < 72; ++slot) mask[slot] = t.slot_atom[slot] >= 0 && slot % 7 != 3 ? 1.0f : 0.0f;
  rig.kp.upd = rig.upload(upd);
  rig.kp.slot_mask = rig.upload(mask);
  ASSERT_EQ(rig.run(SamplerStage::REALIGN, 2, 2), cudaSuccess);
  ASSERT_EQ(rig.run(SamplerStage::UPDATE, 2, 2, UpdateKind::ALIGNED), cudaSuccess);
  const std::vector<float> pos = rig.download(rig.kp.pos, rig.triples());
  for (int sample = 0; sample < 2; ++sample)
    for (int slot = 0; slot < 72; ++slot)
      if (mask[slot] == 1.0f) {
        // The aligned point already equals the target, so xa − d vanishes and the step size has no
        // effect; only slots kept by the mask are checked.
        const V3 want = target[72 * sample + slot], got = at(pos, 72 * sample + slot);
        for (int k = 0; k < 3; ++k) ASSERT_NEAR(got[k], want[k], 2e-3) << "sample " << sample << " slot " << slot;
      }
}

// The last step of a schedule ending at level 0 (step 3: 40 -> 0, no churn, t_hat = 40).
TEST(PositionUpdate, LastStepToLevelZero) {
  // A step scale of 1 makes the step exactly dt = 0 − 40 = −40.
  UpdateRig t(1.0f);
  Rig& rig = t.rig;
  // x + (−40)(x − d)/40 = d, so the update lands on the estimate.
  ASSERT_EQ(rig.run(SamplerStage::UPDATE, 3, 3, UpdateKind::EULER), cudaSuccess);
  const std::vector<float> pos = rig.download(rig.kp.pos, rig.triples());
  for (int s = 0; s < 2; ++s)
    for (int slot = 0; slot < 72; ++slot)
      expect_near(at(pos, 72 * s + slot), t.denoised(s, slot, 40), "first order lands on the estimate", s, slot);
  // A corrector has no slope at level 0: it keeps the predictor's position, which already is the
  // estimate at t_hat.
  rig.kp.flags = mk::FLAG_SECOND_ORDER;
  ASSERT_EQ(rig.run(SamplerStage::UPDATE, 3, 3, UpdateKind::CORRECT), cudaSuccess);
  // POS must equal the XN input bit for bit.
  EXPECT_TRUE(same_bits(rig.download(rig.kp.pos, rig.triples()), t.xn));
}

}  // namespace
