// The conditioning stages against a double-precision reference of their formulas, on a small model
// (7 tokens, single_dim 128, two token blocks) with random weights, for each flag that changes them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "bf16.h"
#include "conditioning_kernels.h"
#include "kp_build.h"
#include "launch.h"
#include "model.h"
#include "program.h"
#include "state.h"
#include "tarnvik/mk.h"
#include "test_launch.h"

namespace {

using Vec = std::vector<double>;

// Seven tokens of width 128, two conditioning blocks, and five CTAs for the main run.
constexpr int kTokens = 7, kSingle = 128, kBlocks = 2, kGrid = 5;

double sigmoid(double v) { return 1.0 / (1.0 + std::exp(-v)); }

// Layer norm of n values with eps 1e-5, then x·g + b (g, b optional).
Vec layer_norm(const double* x, int n, const double* g = nullptr, const double* b = nullptr) {
  // Variance is over n, with eps 1e-5. A null g or b acts as 1 or 0.
  double mean = 0, var = 0;
  for (int i = 0; i < n; ++i) mean += x[i];
  mean /= n;
  for (int i = 0; i < n; ++i) var += (x[i] - mean) * (x[i] - mean);
  var /= n;
  const double r = 1.0 / std::sqrt(var + 1e-5);
  Vec y(n);
  for (int i = 0; i < n; ++i) y[i] = (x[i] - mean) * r * (g ? g[i] : 1.0) + (b ? b[i] : 0.0);
  return y;
}
double dot(const double* a, const double* b, int n) {
  double s = 0;
  for (int i = 0; i < n; ++i) s += a[i] * b[i];
  return s;
}

// The conditioning weights of one model, as uploaded (bf16 tensors hold bf16-exact values).
struct Weights {
  // Host copies, as doubles, of exactly the uploaded values. The bf16 tensors hold their rounded
  // values, so the reference multiplies the same operands the device does.
  Vec single_inputs, freq, phase, ln_gamma, ln_beta, noise_proj, ln_g[2], ln_b[2], up[2], down[2], final_ln,
      mods_proj, mods_bias, gates_proj, gates_bias, single_proj, single_proj_bias;
};

// What the pieces leave in their buffers.
struct Result {
  // The fields are in the order result() fills them.
  Vec ntv, sc, sct, sch, scbf, scln0, mods, se;
};

Result reference(const Weights& w, float sigma, int flags) {
  const int T = kTokens, cs = kSingle, L = kBlocks;
  Result r;
  // For sigma = 7.5, cn = 0.25·ln(0.46875) ≈ −0.189.
  const double cn = 0.25 * std::log(double(sigma) * 0.0625);
  Vec e(256);
  // Fourier features of cn, normalised with affine and then projected through noise_proj (256 rows
  // of cs) into ntv.
  for (int i = 0; i < 256; ++i) e[i] = std::cos(2 * M_PI * (cn * w.freq[i] + w.phase[i]));
  const Vec ehat = layer_norm(e.data(), 256, w.ln_gamma.data(), w.ln_beta.data());
  r.ntv.assign(cs, 0.0);
  for (int j = 0; j < cs; ++j)
    for (int i = 0; i < 256; ++i) r.ntv[j] += ehat[i] * w.noise_proj[i * cs + j];

  r.sc.resize(T * cs);
  for (int t = 0; t < T; ++t)
    for (int c = 0; c < cs; ++c) r.sc[t * cs + c] = w.single_inputs[t * cs + c] + r.ntv[c];
  r.sct.resize(T * cs);
  r.sch.resize(T * 2 * cs);
  // Two residual transition layers. sct and sch are overwritten by each layer, so the checked
  // values are layer 1's.
  for (int l = 0; l < 2; ++l) {
    for (int t = 0; t < T; ++t) {
      const Vec y = layer_norm(&r.sc[t * cs], cs, w.ln_g[l].data(), w.ln_b[l].data());
      for (int c = 0; c < cs; ++c) r.sct[t * cs + c] = test::round_bf16(y[c]);
    }
    for (int t = 0; t < T; ++t)
      for (int q = 0; q < cs / 16; ++q)
        for (int u = 0; u < 32; ++u) {
          // Group q has 64 up rows: row 64q+u gives a and row 64q+32+u gives b, written to hidden
          // unit 32q+u. For q = 1 and u = 0 that is rows 64 and 96 into unit 32, and 8 groups × 32
          // = 256 = 2·cs.
          const double a = dot(&r.sct[t * cs], &w.up[l][(64 * q + u) * cs], cs);
          const double b = dot(&r.sct[t * cs], &w.up[l][(64 * q + 32 + u) * cs], cs);
          r.sch[t * 2 * cs + 32 * q + u] = test::round_bf16(a * sigmoid(a) * b);
        }
    for (int t = 0; t < T; ++t)
      for (int j = 0; j < cs; ++j) r.sc[t * cs + j] += dot(&r.sch[t * 2 * cs], &w.down[l][j * 2 * cs], 2 * cs);
  }

  r.scbf.resize(T * cs);
  r.scln0.resize(T * cs);
  for (int t = 0; t < T; ++t) {
    Vec x(&r.sc[t * cs], &r.sc[t * cs] + cs);
    // final_ln holds gamma in its first cs values and beta in the next cs.
    if (flags & mk::FLAG_COND_LN) x = layer_norm(x.data(), cs, w.final_ln.data(), w.final_ln.data() + cs);
    const Vec y = layer_norm(x.data(), cs);
    for (int c = 0; c < cs; ++c) r.scbf[t * cs + c] = test::round_bf16(x[c]), r.scln0[t * cs + c] = test::round_bf16(y[c]);
  }

  const bool linear = flags & mk::FLAG_LINEAR_MODS;
  // Linear mods project SCBF, otherwise the plain-normalised SCLN0. SE uses the same choice.
  const Vec& u = linear ? r.scbf : r.scln0;
  r.mods.resize(size_t(L) * 6 * T * 768);
  auto mods_at = [&](int block, int plane, int t, int c) -> double& {
    return r.mods[((size_t(block) * 6 + plane) * T + t) * 768 + c];
  };
  for (int t = 0; t < T; ++t) {
    // Row j goes to block j/3072, plane (j/768)%4, column j%768. For j = 3900 that is block 1,
    // plane 1, column 60.
    for (int j = 0; j < 3072 * L; ++j) {
      const int plane = (j / 768) % 4;
      double v = dot(&u[t * cs], &w.mods_proj[size_t(j) * cs], cs) + w.mods_bias[j];
      // Only the non-linear variant applies a sigmoid, and only to planes 0 and 2.
      if (!linear && plane % 2 == 0) v = sigmoid(v);
      mods_at(j / 3072, plane, t, j % 768) = test::round_bf16(v);
    }
    for (int j = 0; j < 1536 * L; ++j) {
      // Gates always read SCBF, always pass through a sigmoid, and fill planes 4 and 5.
      const double v = dot(&r.scbf[t * cs], &w.gates_proj[size_t(j) * cs], cs) + w.gates_bias[j];
      mods_at(j / 1536, 4 + (j / 768) % 2, t, j % 768) = test::round_bf16(sigmoid(v));
    }
  }
  r.se.resize(T * 768);
  for (int t = 0; t < T; ++t)
    for (int j = 0; j < 768; ++j) r.se[t * 768 + j] = dot(&u[t * cs], &w.single_proj[j * cs], cs) + w.single_proj_bias[j];
  return r;
}

// A set-up of the small model with random conditioning weights and the run's parameter block and
// GEMM table from the configuration kernel.
class Rig {
 public:
  Weights w;
  mk::KP kp{};

  explicit Rig(int flags) {
    SyntheticDims d = synthetic_dims_default();
    d.tokens = kTokens;
    d.single_dim = kSingle;
    d.token_blocks = kBlocks;
    d.flags = flags;
    const test::Model m(d);
    // On failure ok_ stays false, and the tests assert ok() before using the rig.
    ok_ = mk_setup(d.samples, d.tokens, 0, d.atom_blocks, d.steps, m.host_weights(), m.weight_bytes()) == 0;
    if (!ok_) return;
    mk::State& s = mk::state();
    mk::build_kp(kp, s.layout, const_cast<const void* const*>(s.weights.data()), s.workspace, nullptr);
    // The configuration kernel writes the run's parameter block, GEMM table included, into the
    // workspace, and the copy back makes kp that block.
    mk::launch_configure(s.layout, nullptr, s.workspace, kGrid, nullptr, kp);
    cudaMemcpy(&kp, s.workspace, sizeof kp, cudaMemcpyDeviceToHost);
    // Weights are written into the device buffers kp points at after set-up, so they have to come
    // after the copy above.
    fill();
  }
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;
  ~Rig() { mk_teardown(); }
  bool ok() const { return ok_; }

  // Every output buffer is poisoned first, so a value the pieces fail to write shows up.
  cudaError_t run(unsigned ctas, float sigma) {
    // All-ones bytes are NaN both as float and as bf16, so an unwritten value cannot pass the
    // tolerance check.
    for (const Span& b : outputs()) cudaMemset(b.p, 0xFF, b.bytes);
    cudaMemcpyToSymbol(mk::device_program().kp_symbol, &kp, sizeof kp, 0, cudaMemcpyHostToDevice);
    const cudaError_t e = test::launch(k_conditioning, test::Shape{ctas, 128, 49152, true}, sigma);
    cudaDeviceSynchronize();
    return e;
  }

  // All output bytes in outputs() order, for the bitwise grid comparison.
  std::vector<unsigned char> raw() const {
    std::vector<unsigned char> all;
    for (const Span& b : outputs()) {
      const size_t at = all.size();
      all.resize(at + b.bytes);
      cudaMemcpy(all.data() + at, b.p, b.bytes, cudaMemcpyDeviceToHost);
    }
    return all;
  }

  Result result() const {
    const int T = kTokens, cs = kSingle;
    return {floats(kp.ntv, cs),         floats(kp.sc, T * cs),    bf16s(kp.sct, T * cs),
            bf16s(kp.sch, T * 2 * cs), bf16s(kp.scbf, T * cs),   bf16s(kp.scln0, T * cs),
            bf16s(kp.mods, size_t(kBlocks) * 6 * T * 768),         floats(kp.se, T * 768)};
  }

 private:
  struct Span {
    void* p;
    size_t bytes;
  };
  bool ok_ = false;
  // The fixed seed gives every rig the same draw sequence.
  std::mt19937 gen_{2024};

  std::vector<Span> outputs() const {
    const size_t T = kTokens, cs = kSingle;
    // Byte sizes: 4 per float buffer (NTV, SC, SE) and 2 per bf16 buffer. SCH is 2·cs wide and
    // MODS holds kBlocks × 6 planes × T × 768.
    return {{kp.ntv, 4 * cs},         {kp.sc, 4 * T * cs},    {kp.sct, 2 * T * cs},
            {kp.sch, 4 * T * cs},     {kp.scbf, 2 * T * cs},  {kp.scln0, 2 * T * cs},
            {kp.mods, 2 * kBlocks * 6 * T * 768}, {kp.se, 4 * T * 768}};
  }
  static Vec floats(const float* p, size_t n) {
    std::vector<float> h(n);
    cudaMemcpy(h.data(), p, 4 * n, cudaMemcpyDeviceToHost);
    return Vec(h.begin(), h.end());
  }
  static Vec bf16s(const uint16_t* p, size_t n) {
    std::vector<uint16_t> h(n);
    cudaMemcpy(h.data(), p, 2 * n, cudaMemcpyDeviceToHost);
    Vec v(n);
    for (size_t i = 0; i < n; ++i) v[i] = test::from_bf16(h[i]);
    return v;
  }

  // Uploads uniform floats and returns those same floats widened. The const_cast is needed because
  // kp holds const pointers.
  Vec f32(const float* dst, size_t n, double lo, double hi) {
    std::uniform_real_distribution<double> dist(lo, hi);
    std::vector<float> h(n);
    for (float& x : h) x = float(dist(gen_));
    cudaMemcpy(const_cast<float*>(dst), h.data(), 4 * n, cudaMemcpyHostToDevice);
    return Vec(h.begin(), h.end());
  }
  // Returns the bf16-rounded values, so the reference uses the device's operands.
  Vec b16(const uint16_t* dst, size_t n, double scale) {
    std::uniform_real_distribution<double> dist(-scale, scale);
    std::vector<uint16_t> h(n);
    Vec v(n);
    for (size_t i = 0; i < n; ++i) h[i] = test::to_bf16(dist(gen_)), v[i] = test::from_bf16(h[i]);
    cudaMemcpy(const_cast<uint16_t*>(dst), h.data(), 2 * n, cudaMemcpyHostToDevice);
    return v;
  }

  void fill() {
    const size_t T = kTokens, cs = kSingle, L = kBlocks;
    // With cs = 128, up weights fall in ±0.177 and down weights in ±2/√256 = ±0.125.
    const double s1 = 1.0 / std::sqrt(double(cs)), s2 = 1.0 / std::sqrt(2.0 * cs);
    w.single_inputs = f32(kp.single_inputs, T * cs, -1, 1);
    w.freq = f32(kp.fourier_freq, 256, -4, 4);
    w.phase = f32(kp.fourier_phase, 256, 0, 1);
    w.ln_gamma = f32(kp.noise_ln_gamma, 256, 0.5, 1.5);
    w.ln_beta = f32(kp.noise_ln_beta, 256, -0.5, 0.5);
    w.noise_proj = f32(kp.noise_proj, 256 * cs, -0.1, 0.1);
    const float* g[2] = {kp.cond_ln_g0, kp.cond_ln_g1};
    const float* b[2] = {kp.cond_ln_b0, kp.cond_ln_b1};
    const uint16_t* up[2] = {kp.cond_up0, kp.cond_up1};
    const uint16_t* down[2] = {kp.cond_down0, kp.cond_down1};
    for (int l = 0; l < 2; ++l) {
      w.ln_g[l] = f32(g[l], cs, 0.5, 1.5);
      w.ln_b[l] = f32(b[l], cs, -0.5, 0.5);
      w.up[l] = b16(up[l], 4 * cs * cs, 2 * s1);
      w.down[l] = b16(down[l], 2 * cs * cs, 2 * s2);
    }
    w.final_ln = f32(kp.cond_final_ln, 2 * cs, -1.5, 1.5);
    w.mods_proj = b16(kp.mods_proj, 3072 * L * cs, 2 * s1);
    w.mods_bias = f32(kp.mods_bias, 3072 * L, -1, 1);
    w.gates_proj = b16(kp.gates_proj, 1536 * L * cs, 2 * s1);
    w.gates_bias = f32(kp.gates_bias, 1536 * L, -1, 1);
    w.single_proj = b16(kp.single_proj, 768 * cs, 2 * s1);
    w.single_proj_bias = f32(kp.single_proj_bias, 768, -1, 1);
  }
};

// |device - reference| <= atol + rtol·|reference| everywhere; reports the first few misses.
void expect_near(const char* name, const Vec& got, const Vec& want, double atol, double rtol) {
  ASSERT_EQ(got.size(), want.size()) << name;
  int misses = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    const double err = std::fabs(got[i] - want[i]), bound = atol + rtol * std::fabs(want[i]);
    // `!(err <= bound)` counts NaN as a miss. Only the first three misses are reported, and the
    // total is reported below.
    if (!(err <= bound) && ++misses <= 3)
      ADD_FAILURE() << name << "[" << i << "] = " << got[i] << ", reference " << want[i];
  }
  EXPECT_EQ(misses, 0) << name << ": " << misses << " of " << got.size() << " out of tolerance";
}

struct FlagCase {
  const char* name;
  int flags;
};

class Conditioning : public ::testing::TestWithParam<FlagCase> {};

// bf16 buffers may differ by about two units in their last place (a float rounding that lands
// the other side of a bf16 boundary); float buffers only by float rounding of exact bf16 products.
TEST_P(Conditioning, MatchesTheReferenceAndDoesNotDependOnTheGrid) {
  const int flags = GetParam().flags;
  constexpr float kSigma = 7.5f;
  Rig rig(flags);
  ASSERT_TRUE(rig.ok()) << mk_error_message();
  ASSERT_EQ(rig.run(kGrid, kSigma), cudaSuccess);
  const Result got = rig.result(), want = reference(rig.w, kSigma, flags);
  constexpr double kF32 = 5e-4, kBf16Abs = 1e-3, kBf16Rel = 8e-3;
  // NTV is float work on float inputs, so its tolerance is the tightest.
  expect_near("NTV", got.ntv, want.ntv, 1e-5, 1e-5);
  expect_near("SC", got.sc, want.sc, kF32, kF32);
  expect_near("SCT", got.sct, want.sct, kBf16Abs, kBf16Rel);
  expect_near("SCH", got.sch, want.sch, kBf16Abs, kBf16Rel);
  expect_near("SCBF", got.scbf, want.scbf, kBf16Abs, kBf16Rel);
  expect_near("SCLN0", got.scln0, want.scln0, kBf16Abs, kBf16Rel);
  expect_near("MODS", got.mods, want.mods, kBf16Abs, kBf16Rel);
  expect_near("SE", got.se, want.se, kF32, kF32);

  const std::vector<unsigned char> first = rig.raw();
  // run() poisons the buffers again, so any value a one-CTA run leaves unwritten breaks bit
  // equality with the five-CTA run.
  ASSERT_EQ(rig.run(1, kSigma), cudaSuccess);
  EXPECT_TRUE(rig.raw() == first) << "one CTA and five give different bits";
}

INSTANTIATE_TEST_SUITE_P(Flags, Conditioning,
                         ::testing::Values(FlagCase{"plain", 0}, FlagCase{"cond_ln", mk::FLAG_COND_LN},
                                           FlagCase{"linear_mods", mk::FLAG_LINEAR_MODS}),
                         [](const auto& p) { return std::string(p.param.name); });

// sigma = 0 puts c_noise at -inf: the features, the embedding and everything after it are NaN,
// in the bf16 buffers too (the GPU's NaN, 0x7FFFFFFF, must not round to a bf16 zero).
TEST(ConditioningNoise, ZeroSigmaGivesNaN) {
  Rig rig(0);
  ASSERT_TRUE(rig.ok()) << mk_error_message();
  // The run uses three CTAs, a grid size different from kGrid.
  ASSERT_EQ(rig.run(3, 0.0f), cudaSuccess);
  const Result got = rig.result();
  const std::pair<const char*, const Vec*> buffers[] = {{"NTV", &got.ntv},     {"SC", &got.sc},
                                                        {"SCT", &got.sct},     {"SCH", &got.sch},
                                                        {"SCBF", &got.scbf},   {"SCLN0", &got.scln0},
                                                        {"MODS", &got.mods},   {"SE", &got.se}};
  for (const auto& [name, values] : buffers)
    for (double v : *values) ASSERT_TRUE(std::isnan(v)) << name;
}

}  // namespace
