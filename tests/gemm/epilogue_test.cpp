// Every epilogue kind and A-row mode through run_gemm with hand-built descriptors, against a
// host computation of the descriptor's formula on the same bf16 values.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <random>
#include <vector>

#include <cute/atom/mma_traits_sm80.hpp>

#include "bf16.h"
#include "gemm/tile_shape.cuh"
#include "gemm_kernels.h"
#include "test_launch.h"

namespace {

using mk::bf16;
using mk::Gemm;

// Checks each GEMM epilogue mode and A-row mode by filling a Gemm descriptor by hand, launching
// k_run_gemm, and comparing every output element with a double-precision host evaluation of the
// same formula over the same bf16 inputs. Dev keeps the host vector it uploaded, so the host
// reference reads exactly the device's operands. Operands draws those operands from a fixed seed,
// so each run repeats. dot gives one accumulator value and expect_close sets a tolerance that
// widens for bf16 outputs. The parameterised suite repeats each case for five tile codes, while
// the PortableOnly tests fix their tile.
float bf(bf16 h) { return test::from_bf16(h); }
bf16 to_bf(float f) { return test::to_bf16(f); }
double sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }

// Device memory that starts as a copy of a host vector and can be read back.
template <class T>
struct Dev {
  std::vector<T> host;
  test::DeviceBuffer<T> dev;
  // host is declared before dev, so it is built first and dev can be sized from it; swapping the
  // two members would size the buffer from a vector not yet constructed.
  explicit Dev(std::vector<T> h) : host(std::move(h)), dev(host.size()) { dev.upload(host); }
  T* p() { return dev.p; }
  // Only the device side is read back; host keeps the uploaded values for the reference.
  std::vector<T> read() {
    std::vector<T> out;
    dev.download(out);
    return out;
  }
};

struct Operands {
  // A fixed seed gives the same operands on every run, and each test's own Operands restarts the
  // sequence.
  std::mt19937 rng{5};
  std::vector<bf16> random_bf16(size_t n, float lo = -1, float hi = 1) {
    std::uniform_real_distribution<float> u(lo, hi);
    std::vector<bf16> v(n);
    // Rounding happens on the host before upload, so the reference and the kernel multiply
    // identical bf16 values.
    for (auto& x : v) x = to_bf(u(rng));
    return v;
  }
  std::vector<float> random_f32(size_t n, float lo = -1, float hi = 1) {
    std::uniform_real_distribution<float> u(lo, hi);
    std::vector<float> v(n);
    for (auto& x : v) x = u(rng);
    return v;
  }
};

// acc(r, j) of a descriptor on the host, given the A row that row r reads (null: zeros).
double dot(const bf16* arow, const std::vector<bf16>& b, int j, int k) {
  if (!arow) return 0;
  double s = 0;
  // B holds one row of k values per output column j, so column j's operand starts at j * k;
  // products are summed in double.
  for (int q = 0; q < k; ++q) s += double(bf(arow[q])) * double(bf(b[size_t(j) * k + q]));
  return s;
}

void run(Gemm g) {
  // One block per work item, 128 threads and 49152 bytes of dynamic shared memory, the size
  // SetUpTestSuite allows.
  ASSERT_EQ(test::launch(k_run_gemm, test::Shape{unsigned(mk::gemm_items(g)), 128, 49152}, g), cudaSuccess);
}

// The tolerance of a float-accumulated k-term dot product of values below 1, stored as bf16 or not.
void expect_close(double got, double want, bool bf16_out, const char* what, int r, int j) {
  // Example: want 2.0 stored as bf16 gives 2/128 + 1e-5 * 3, about 0.0157; the same value kept in
  // float allows only 3e-5.
  const double tol = (bf16_out ? std::fabs(want) / 128 : 0) + 1e-5 * (1 + std::fabs(want));
  EXPECT_NEAR(got, want, tol) << what << " at row " << r << ", column " << j;
}

class Epilogues : public ::testing::TestWithParam<int> {  // the tile code
 protected:
  static void SetUpTestSuite() {
    // Set once for the whole suite, before any test launches with 49152 bytes.
    cudaFuncSetAttribute(reinterpret_cast<const void*>(k_run_gemm), cudaFuncAttributeMaxDynamicSharedMemorySize, 49152);
  }
  Operands ops;
};

TEST_P(Epilogues, StoreWithPartialBiasAndSigmoidTail) {
  // m = 70 leaves the last row tile partly filled, and n = 384 spans several column blocks.
  const int m = 70, n = 384, k = 64, ldc = n;
  // A holds 128 rows beyond m, which the reference never reads.
  Dev<bf16> a(ops.random_bf16(size_t(m + 128) * k)), b(ops.random_bf16(size_t(n) * k));
  Dev<float> bias(ops.random_f32(n));
  // Every element starts as a fixed sentinel bit pattern, so an element the kernel never stores
  // keeps that pattern instead of an expected value.
  Dev<bf16> c(std::vector<bf16>(size_t(m) * ldc, 0xFFFF));
  Gemm g{};
  g.a = a.p(), g.b = b.p(), g.c = c.p(), g.bias = bias.p();
  g.lda = k, g.ldc = ldc, g.m = m, g.n = n, g.k = k, g.epi = mk::EPI_STORE_ACT, g.tile = GetParam();
  // Bias covers only columns 0-127 and the sigmoid only columns 288 on. For example, column 300
  // takes no bias and then the sigmoid.
  g.bias_n = 128, g.sig_from = 288, g.period = 1;
  run(g);
  const auto out = c.read();
  for (int r = 0; r < m; ++r)
    for (int j = 0; j < n; ++j) {
      double v = dot(&a.host[size_t(r) * k], b.host, j, k) + (j < 128 ? bias.host[j] : 0.0);
      if (j >= 288) v = sigmoid(v);
      expect_close(bf(out[size_t(r) * ldc + j]), v, true, "STORE_ACT", r, j);
    }
}

TEST_P(Epilogues, GatedInPlaceAndFromAResidualWithScale) {
  // Row r belongs to token r % T, which picks its gate row and scale; with S = 2 each token owns
  // two of the m = 10 rows.
  const int T = 5, S = 2, m = S * T, n = 384, k = 96;
  Dev<bf16> a(ops.random_bf16(size_t(m + 128) * k)), b(ops.random_bf16(size_t(n) * k)), gate(ops.random_bf16(size_t(T) * n));
  Dev<float> scale(ops.random_f32(T)), resid(ops.random_f32(size_t(m) * n)), out(ops.random_f32(size_t(m) * n));
  // The first pass adds into out, so each pass restarts from this copy.
  const std::vector<float> before = out.host;
  for (bool with_resid : {false, true}) {
    out.dev.upload(before);
    Gemm g{};
    g.a = a.p(), g.b = b.p(), g.c = out.p(), g.lda = k, g.ldc = n, g.m = m, g.n = n, g.k = k;
    g.epi = mk::EPI_GATED, g.tile = GetParam(), g.period = T, g.gate = gate.p();
    // With a residual, the sum starts from resid, and out's earlier contents must not show in the
    // result.
    if (with_resid) g.resid = resid.p(), g.scale = scale.p();
    run(g);
    const auto got = out.read();
    for (int r = 0; r < m; ++r)
      for (int j = 0; j < n; ++j) {
        // For example, row 7 reads token 2's gate row and scale.
        const int t = r % T;
        const double base = with_resid ? resid.host[size_t(r) * n + j] : before[size_t(r) * n + j];
        const double v = dot(&a.host[size_t(r) * k], b.host, j, k) * bf(gate.host[size_t(t) * n + j]) *
                         (with_resid ? scale.host[t] : 1.0);
        expect_close(got[size_t(r) * n + j], base + v, false, with_resid ? "GATED resid" : "GATED in place", r, j);
      }
  }
}

TEST_P(Epilogues, AccumulateAndF32WithBias) {
  // m = 33 leaves a single row in the last row tile.
  const int m = 33, n = 384, k = 32;
  Dev<bf16> a(ops.random_bf16(size_t(m + 128) * k)), b(ops.random_bf16(size_t(n) * k));
  Dev<float> bias(ops.random_f32(n)), out(ops.random_f32(size_t(m) * n));
  const std::vector<float> before = out.host;
  for (int epi : {mk::EPI_ACCUM, mk::EPI_F32}) {
    out.dev.upload(before);
    Gemm g{};
    g.a = a.p(), g.b = b.p(), g.c = out.p(), g.lda = k, g.ldc = n, g.m = m, g.n = n, g.k = k;
    // Only F32 reads a bias; ACCUM adds the product onto whatever out held.
    g.epi = epi, g.tile = GetParam(), g.period = 1, g.bias = epi == mk::EPI_F32 ? bias.p() : nullptr;
    run(g);
    const auto got = out.read();
    for (int r = 0; r < m; ++r)
      for (int j = 0; j < n; ++j) {
        const double acc = dot(&a.host[size_t(r) * k], b.host, j, k);
        const double want = epi == mk::EPI_ACCUM ? before[size_t(r) * n + j] + acc : acc + bias.host[j];
        expect_close(got[size_t(r) * n + j], want, false, epi == mk::EPI_ACCUM ? "ACCUM" : "F32", r, j);
      }
  }
}

TEST_P(Epilogues, GluGroupsOf64And96) {
  const int m = 40, k = 64;
  for (int glu : {64, 96}) {
    const int tile = GetParam();
    // A GLU group must fit whole inside one tile's column block, so pairings where it does not are
    // skipped.
    if (mk::tile_shape(tile).bn % glu) continue;  // the tile choice never pairs these
    // Each group of glu columns yields 32 outputs: glu 64 gives 6 groups and ldc 192, glu 96 gives
    // 4 groups and ldc 128.
    const int n = 384, groups = n / glu, ldc = groups * 32;
    Dev<bf16> a(ops.random_bf16(size_t(m + 128) * k)), b(ops.random_bf16(size_t(n) * k));
    Dev<bf16> out(std::vector<bf16>(size_t(m) * ldc, 0));
    Gemm g{};
    g.a = a.p(), g.b = b.p(), g.c = out.p(), g.lda = k, g.ldc = ldc, g.m = m, g.n = n, g.k = k;
    g.epi = mk::EPI_GLU, g.glu = glu, g.tile = tile, g.period = 1;
    run(g);
    const auto got = out.read();
    for (int r = 0; r < m; ++r)
      for (int grp = 0; grp < groups; ++grp)
        for (int u = 0; u < 32; ++u) {
          // Part p of a group is the column grp * glu + 32 * p + u. For example, glu 96, grp 1, u
          // 5 and part 2 read column 165.
          auto x = [&](int part) { return dot(&a.host[size_t(r) * k], b.host, grp * glu + 32 * part + u, k); };
          // x0 times sigmoid(x0) times x1; a 96-wide group also multiplies by its third part.
          double v = x(0) * sigmoid(x(0)) * x(1);
          if (glu == 96) v *= x(2);
          expect_close(bf(got[size_t(r) * ldc + grp * 32 + u]), v, true, glu == 64 ? "GLU 64" : "GLU 96", r, grp * 32 + u);
        }
  }
}

// Each tile code becomes a test name suffix such as tile296.
INSTANTIATE_TEST_SUITE_P(TileCodes, Epilogues, ::testing::Values(64, 128, 256, 296, 396),
                         [](const auto& p) { return "tile" + std::to_string(p.param); });

TEST(PortableOnly, RaggedColumnsWriteExactlyTheirColumns) {
  Operands ops;
  // ldc 104 exceeds n = 100, and columns 100-103 must keep their fill.
  const int m = 9, n = 100, k = 32, ldc = 104;
  Dev<bf16> a(ops.random_bf16(size_t(m + 128) * k)), b(ops.random_bf16(size_t(n) * k));
  // -7 is a value no output needs, so any store past n shows up as a mismatch.
  Dev<float> out(std::vector<float>(size_t(m) * ldc, -7.0f));
  Gemm g{};
  g.a = a.p(), g.b = b.p(), g.c = out.p(), g.lda = k, g.ldc = ldc, g.m = m, g.n = n, g.k = k;
  g.epi = mk::EPI_F32, g.tile = 64, g.period = 1;
  run(g);
  const auto got = out.read();
  for (int r = 0; r < m; ++r)
    for (int j = 0; j < ldc; ++j) {
      // Columns below n are checked against the product, and the rest must still hold exactly -7.
      if (j < n) expect_close(got[size_t(r) * ldc + j], dot(&a.host[size_t(r) * k], b.host, j, k), false, "F32", r, j);
      else EXPECT_EQ(got[size_t(r) * ldc + j], -7.0f) << "column " << j << " is past n";
    }
}

TEST(PortableOnly, PlanesForModulationsAndGates) {
  Operands ops;
  // Each plane is 768 columns wide, and L groups of planes follow one another along n.
  const int T = 5, k = 64, L = 2;
  Dev<bf16> a(ops.random_bf16(size_t(T + 128) * k));
  // Both cases share one output of 6 planes per group. Case two writes planes 4-5 next to case
  // one's 0-3, and unwritten elements keep a fixed sentinel.
  Dev<bf16> out(std::vector<bf16>(size_t(L) * 6 * T * 768, 0x1234));
  struct Case {
    int planes, plane0;
    uint32_t sig_mask;
  } cases[] = {{4, 0, 0b101}, {2, 4, 0b110000}};
  for (const Case& cs : cases) {
    // For example, case one has n = 4 * 768 * 2 = 6144 columns.
    const int n = cs.planes * 768 * L;
    Dev<bf16> b(ops.random_bf16(size_t(n) * k));
    Dev<float> bias(ops.random_f32(n));
    Gemm g{};
    g.a = a.p(), g.b = b.p(), g.c = out.p(), g.bias = bias.p(), g.lda = k, g.m = T, g.n = n, g.k = k;
    g.epi = mk::EPI_PLANES, g.tile = 256, g.period = T, g.planes = cs.planes, g.plane0 = cs.plane0, g.sig_mask = cs.sig_mask;
    run(g);
    const auto got = out.read();
    for (int r = 0; r < T; ++r)
      for (int j = 0; j < n; ++j) {
        // In case two, column 2000 gives 2000 / 768 = 2, 2 % 2 = 0, plus plane0 = plane 4, and
        // group 2000 / 1536 = 1.
        const int p = (j / 768) % cs.planes + cs.plane0, grp = j / (cs.planes * 768);
        double v = dot(&a.host[size_t(r) * k], b.host, j, k) + bias.host[j];
        if ((cs.sig_mask >> p) & 1) v = sigmoid(v);
        // That element is at ((grp * 6 + p) * T + r) * 768 + j % 768; for column 2000 the last
        // term is 464.
        expect_close(bf(got[((size_t(grp) * 6 + p) * T + r) * 768 + j % 768]), v, true, "PLANES", r, j);
      }
  }
}

TEST(PortableOnly, SlotMeanOverGatheredAtoms) {
  Operands ops;
  // m counts 32 rows per sample-token group, and the reference reads 24 slots per token; atoms is
  // the per-sample row stride of gathered A.
  const int T = 3, S = 2, C = 2, k = 64, n = 128, m = 32 * S * T, atoms = 32 * C;
  // Atom x of sample smp is A row smp * atoms + x.
  Dev<bf16> a(ops.random_bf16(size_t(S * atoms + 128) * k)), b(ops.random_bf16(size_t(n) * k));
  // Token 0: slots 0-4 real; token 1: slot 3 real with weight 0 plus slot 23; token 2: all empty.
  std::vector<int32_t> gidx(size_t(T) * 24, -1);
  std::vector<float> weights(size_t(T) * 24, 0.0f);
  // Token 0 gathers atoms 7-11 with weights 0.5 to 0.9.
  for (int s = 0; s < 5; ++s) gidx[s] = 7 + s, weights[s] = 0.5f + 0.1f * float(s);
  // Slot 5 of token 1 has index -1 but weight 1. Its weight counts in the denominator while it
  // adds nothing to the numerator.
  gidx[24 + 3] = 40, gidx[24 + 23] = 63, weights[24 + 23] = 2.0f, weights[24 + 5] = 1.0f;
  Dev<int32_t> dgidx(gidx);
  Dev<float> dweights(weights), resid(ops.random_f32(size_t(T) * n)), out(std::vector<float>(size_t(S * T) * n, 0));
  Gemm g{};
  g.a = a.p(), g.b = b.p(), g.c = out.p(), g.lda = k, g.ldc = n, g.m = m, g.n = n, g.k = k;
  g.epi = mk::EPI_SLOT_MEAN, g.rows = mk::ROWS_GATHER, g.tile = 64, g.period = T, g.gidx = dgidx.p();
  g.gstride = atoms, g.scale = dweights.p(), g.resid = resid.p();
  run(g);
  const auto got = out.read();
  for (int grp = 0; grp < S * T; ++grp)
    for (int j = 0; j < n; ++j) {
      // Output row grp holds sample grp / T and token grp % T; for example, row 4 is sample 1,
      // token 1.
      const int t = grp % T, smp = grp / T;
      double num = 0, den = 0;
      for (int s = 0; s < 24; ++s) {
        const int x = gidx[size_t(t) * 24 + s];
        const double acc = x < 0 ? 0 : dot(&a.host[(size_t(smp) * atoms + x) * k], b.host, j, k);
        // Each slot's accumulator passes through max(acc, 0) before weighting; an empty slot
        // contributes 0.
        num += weights[size_t(t) * 24 + s] * std::max(acc, 0.0);
        den += weights[size_t(t) * 24 + s];
      }
      // The denominator is clamped at 1e-10, so token 2 (all weights 0) gives 0 / 1e-10 = 0 plus
      // its residual. The residual is indexed by token only, so both samples share it.
      expect_close(got[size_t(grp) * n + j], num / std::max(den, 1e-10) + resid.host[size_t(t) * n + j], false,
                   "SLOT_MEAN", grp, j);
    }
  // Row 2 is sample 0, token 2, whose result must equal the residual exactly, not only within
  // tolerance.
  EXPECT_EQ(got[size_t(2) * n + 5], resid.host[size_t(2) * n + 5]) << "a token with no atoms gets its residual only";
}

TEST(PortableOnly, PairLogitsInPairFragmentOrder) {
  using CLayout = cute::MMA_Traits<cute::SM80_16x8x16_F32BF16BF16F32_TN>::CLayout;
  Operands ops;
  // T = 5 real tokens stored with a row stride of Tmax = 7, padded to P = 64 in the output, with
  // one column per head.
  const int T = 5, Tmax = 7, P = 64, k = 32, heads = 16;
  Dev<bf16> feats(ops.random_bf16(size_t(Tmax) * Tmax * k + 128 * k)), w(ops.random_bf16(size_t(heads) * k));
  std::vector<float> stats(size_t(Tmax) * Tmax * 2);
  // Two values per (query, key) entry: the first, times wsum[h], is subtracted from the
  // accumulator, and the second multiplies the difference.
  for (size_t q = 0; q < stats.size(); q += 2) stats[q] = 0.1f * float(q % 7), stats[q + 1] = 1.0f + 0.05f * float(q % 5);
  // Key 2 is masked out.
  std::vector<float> kmask = {1, 1, 0, 1, 1, 1, 1};
  Dev<float> dstats(stats), wsum(ops.random_f32(heads)), wbias(ops.random_f32(heads)), dkmask(kmask);
  Dev<bf16> pbias(ops.random_bf16(size_t(Tmax) * Tmax));
  for (bool with_pbias : {false, true}) {
    // A fresh output each pass, filled with a sentinel, so every element must be written.
    Dev<bf16> out(std::vector<bf16>(size_t(heads) * P * P, 0x1111));
    Gemm g{};
    // Rows cover the whole P x P padded grid, and row r's A operand is chosen by the ROWS_PAIR
    // mode.
    g.a = feats.p(), g.b = w.p(), g.c = out.p(), g.lda = k, g.m = P * P, g.n = heads, g.k = k;
    g.epi = mk::EPI_PAIR_LOGITS, g.rows = mk::ROWS_PAIR, g.tile = 256, g.period = T, g.pdim = P, g.prow = Tmax;
    g.stats = dstats.p(), g.wsum = wsum.p(), g.wbias = wbias.p(), g.kmask = dkmask.p();
    g.pbias = with_pbias ? pbias.p() : nullptr;
    run(g);
    const auto got = out.read();
    for (int r = 0; r < P * P; ++r) {
      // Pair-fragment order: 16 x 16 blocks row by row, each as lane t's 8 values of the two
      // m16n8k16 accumulator tiles (keys 0-7, then 8-15) in CuTe's (thread, value) order, the
      // registers the token attention adds to its scores as they are.
      const int q = r / 256, e = r % 256, lane = e / 8, reg = e % 8;
      const int mn = CLayout{}(lane, reg % 4);  // m + 16 n within the 16 x 8 tile
      // Blocks run row by row, P / 16 = 4 to a row, so block 1 covers queries 0-15 and keys 16-31.
      const int i = 16 * (q / (P / 16)) + mn % 16, jj = 16 * (q % (P / 16)) + 8 * (reg / 4) + mn / 16;
      for (int h = 0; h < heads; ++h) {
        const bf16 v = got[size_t(h) * P * P + r];
        // The key test comes first, so a masked key expects the masked value even in a query row
        // past the tokens.
        if (jj >= T || kmask[jj] == 0) {
          ASSERT_EQ(v, 0xCEAC) << "masked key " << jj;
        } else if (i >= T) {
          ASSERT_EQ(v, 0) << "query " << i << " past the tokens";
        } else {
          // feats, stats and pbias are all indexed with the Tmax stride, not the padded P.
          const size_t at = size_t(i) * Tmax + jj;
          const double acc = dot(&feats.host[at * k], w.host, h, k);
          const double want = (stats[2 * at + 1] * (acc - stats[2 * at] * wsum.host[h]) + wbias.host[h] +
                               (with_pbias ? bf(pbias.host[at]) : 0.0)) * 1.4426950;
          expect_close(bf(v), want, true, "PAIR_LOGITS", r, h);
        }
      }
    }
  }
}

}  // namespace
