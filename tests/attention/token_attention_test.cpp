// Token attention through its stage on hand-made QKVG and pair logits, against a host computation
// in double from the same bf16 values (probabilities rounded to bf16 before they meet V, as on
// the device), for both work-item shapes.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bf16.h"
#include "program.h"
#include "tarnvik/kp.h"
#include "test_launch.h"
#include "token_kernels.h"

namespace {

using mk::bf16;

constexpr int kHeads = 16, kDim = 48, kWidth = 768, kRow = 3072;
constexpr bf16 kMasked = 0xCEAC;    // -1e9 log2 e
constexpr bf16 kUnwritten = 0xFFFF;  // a NaN no output rounds to
constexpr int kTailRows = 256;       // TO rows past the last token, which nothing may write
constexpr int kBlock = 3, kSlots = 2;  // block 3 reads PLG slot 1; slot 0 holds other logits
constexpr float kScale = 0.2082351f;

float bf(bf16 h) { return test::from_bf16(h); }
bf16 to_bf(double d) { return test::to_bf16(float(d)); }

// Where logit (i, j) of a P x P matrix lives in pair-fragment order: 16 x 16 blocks row by row,
// lane (i mod 8)·4 + (j mod 8)/2 of a block holding 8 values whose bit 0 is j's low bit, bit 1
// selects query rows 8-15 and bit 2 keys 8-15.
size_t fragment_offset(int i, int j, int P) {
  const int lane = (i % 8) * 4 + (j % 8) / 2, v = (j % 2) + 2 * ((i % 16) / 8) + 4 * ((j % 16) / 8);
  return (size_t(i / 16) * (P / 16) + j / 16) * 256 + 8 * lane + v;
}

struct Case {
  const char* name;
  int samples, tokens;
  int masked_from = 0, masked_to = 0;  // keys whose token mask is 0
};

std::ostream& operator<<(std::ostream& os, const Case& c) { return os << c.name; }

// One run's inputs: QKVG with exactly S·T rows (so reading past the last token is seen), the
// logical pair logits of both PLG slots, and the TO buffer with its unwritten tail.
struct Problem {
  int S, T, P;
  std::vector<bf16> qkvg;
  std::vector<bf16> logits;  // [slot][head][i][j], row-major
  std::vector<bool> key_masked;

  explicit Problem(const Case& c, unsigned seed = 7)
      : S(c.samples), T(c.tokens), P((c.tokens + 63) / 64 * 64), key_masked(P) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> sym(-1, 1), gate(0.05f, 1), logit(-4, 4);
    qkvg.resize(size_t(S) * T * kRow);
    for (size_t e = 0; e < qkvg.size(); ++e) qkvg[e] = to_bf(e % kRow >= 3 * kWidth ? gate(rng) : sym(rng));
    for (int j = 0; j < P; ++j) key_masked[j] = j >= T || (j >= c.masked_from && j < c.masked_to);
    // The pair-logit GEMM's rules: masked keys carry the masked logit, padded query rows 0.
    logits.resize(size_t(kSlots) * kHeads * P * P);
    for (int m = 0; m < kSlots * kHeads; ++m)
      for (int i = 0; i < P; ++i)
        for (int j = 0; j < P; ++j)
          logits[(size_t(m) * P + i) * P + j] = key_masked[j] ? kMasked : i >= T ? bf16(0) : to_bf(logit(rng));
  }

  float at(int b, int i, int plane, int h, int d) const {
    return bf(qkvg[(size_t(b) * T + i) * kRow + plane * kWidth + kDim * h + d]);
  }
  bf16 logit(int slot, int h, int i, int j) const { return logits[((size_t(slot) * kHeads + h) * P + i) * P + j]; }

  std::vector<bf16> plg() const {
    std::vector<bf16> out(logits.size());
    for (int m = 0; m < kSlots * kHeads; ++m)
      for (int i = 0; i < P; ++i)
        for (int j = 0; j < P; ++j) out[size_t(m) * P * P + fragment_offset(i, j, P)] = logits[(size_t(m) * P + i) * P + j];
    return out;
  }

  // TO after a run with `ctas` CTAs, `dealt` items already dealt, the item shape forced.
  std::vector<bf16> run(bool shape_322, unsigned ctas = 3, int dealt = 0) const {
    test::DeviceBuffer<bf16> dq(qkvg.size()), dp(logits.size()), dto((size_t(S) * T + kTailRows) * kWidth);
    dq.upload(qkvg);
    dp.upload(plg());
    dto.upload(std::vector<bf16>(dto.n, kUnwritten));
    mk::KP kp{};
    kp.samples = S;
    kp.tokens = kp.max_tokens = T;
    kp.tokens_pad = P;
    kp.pair_logit_blocks = kSlots;
    kp.tok_attn_322 = shape_322;
    kp.qkvg = dq.p;
    kp.plg = dp.p;
    kp.to = dto.p;
    EXPECT_EQ(cudaMemcpyToSymbol(mk::device_program().kp_symbol, &kp, sizeof kp, 0, cudaMemcpyHostToDevice), cudaSuccess);
    EXPECT_EQ(test::launch(k_token_attention, test::Shape{ctas, 128, 49152}, kBlock, dealt), cudaSuccess);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    std::vector<bf16> to;
    dto.download(to);
    return to;
  }

  // The head's 48 outputs of query row i and, per output, the scale of the terms it sums (for
  // the tolerance of a sum whose terms may cancel).
  void reference(int b, int h, int i, double (&out)[kDim], double (&scale)[kDim]) const {
    const int slot = kBlock % kSlots;
    std::vector<double> x(P);
    double m = -INFINITY;
    for (int j = 0; j < P; ++j) {
      double s = 0;
      if (j < T)
        for (int d = 0; d < kDim; ++d) s += double(at(b, i, 0, h, d)) * at(b, j, 1, h, d);
      // Scores meet the logits in float: a masked logit absorbs the score entirely.
      x[j] = float(s * kScale + bf(logit(slot, h, i, j)));
      m = std::max(m, x[j]);
    }
    double l = 0, o[kDim] = {}, mag[kDim] = {};
    for (int j = 0; j < P; ++j) {
      const double p = std::exp2(x[j] - m), pb = bf(to_bf(p));
      l += p;
      if (j < T)
        for (int d = 0; d < kDim; ++d) o[d] += pb * at(b, j, 2, h, d), mag[d] += pb * std::fabs(at(b, j, 2, h, d));
    }
    for (int d = 0; d < kDim; ++d) {
      const double g = at(b, i, 3, h, d);
      out[d] = bf(to_bf(o[d] / l * g));
      scale[d] = mag[d] / l * g;
    }
  }
};

// Every written row against the reference; the rows past the last token untouched.
::testing::AssertionResult matches_reference(const Problem& pr, const std::vector<bf16>& to) {
  int bad = 0;
  std::ostringstream first;
  for (int b = 0; b < pr.S; ++b)
    for (int i = 0; i < pr.T; ++i)
      for (int h = 0; h < kHeads; ++h) {
        double want[kDim], scale[kDim];
        pr.reference(b, h, i, want, scale);
        for (int d = 0; d < kDim; ++d) {
          const float got = bf(to[(size_t(b) * pr.T + i) * kWidth + kDim * h + d]);
          if (std::fabs(got - want[d]) <= scale[d] / 128 + std::fabs(want[d]) / 128 + 1e-6) continue;
          if (bad++ < 5) first << "\n  sample " << b << " row " << i << " head " << h << " dim " << d << ": " << got
                               << " want " << want[d];
        }
      }
  for (size_t e = size_t(pr.S) * pr.T * kWidth; e < to.size(); ++e)
    if (to[e] != kUnwritten) {
      if (bad++ < 5) first << "\n  TO written past the last token at element " << e;
    }
  if (bad) return ::testing::AssertionFailure() << bad << " wrong values" << first.str();
  return ::testing::AssertionSuccess();
}

class TokenAttention : public ::testing::TestWithParam<std::tuple<bool, Case>> {};

TEST_P(TokenAttention, MatchesReference) {
  const auto& [shape_322, c] = GetParam();
  const Problem pr(c);
  EXPECT_TRUE(matches_reference(pr, pr.run(shape_322)));
}

// T = 1: one query that sees only itself. T = 65: the 64-key shape's second tile holds one live
// key. T = 241 (P = 256): the 192-query shape's second tile covers rows 192-383, of which only
// 192-240 are written; its second warp's query blocks 16 and 17 lie past P and are zero-filled,
// its last two warps have no rows at all. Leading masked keys: whole first tiles at the masked
// maximum, then rescaled by 0.
// All keys masked: every row sees P equal logits and takes the mean of V over all P slots.
const Case kCases[] = {
    {"OneToken", 1, 1},
    {"TwoSamplesSecondKeyTile", 2, 65},
    {"PartialQueryTile", 1, 241},
    {"LeadingKeysMasked", 1, 100, 0, 70},
    {"AllKeysMasked", 2, 40, 0, 40},
};

std::string case_name(const ::testing::TestParamInfo<std::tuple<bool, Case>>& p) {
  return std::string(std::get<1>(p.param).name) + (std::get<0>(p.param) ? "_Items192" : "_Items64");
}
INSTANTIATE_TEST_SUITE_P(Cases, TokenAttention, ::testing::Combine(::testing::Bool(), ::testing::ValuesIn(kCases)),
                         case_name);

// Every item is computed by one CTA from the same inputs, so how items are dealt cannot change
// a single bit.
TEST(TokenAttentionDealing, CtaCountDoesNotChangeBits) {
  const Problem pr({"", 2, 130, 10, 20});
  for (bool shape_322 : {false, true})
    EXPECT_EQ(pr.run(shape_322, 1), pr.run(shape_322, 4, 3)) << (shape_322 ? "192-query items" : "64-query items");
}

}  // namespace
