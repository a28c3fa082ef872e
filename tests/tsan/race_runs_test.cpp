// Whole runs under ThreadSanitizer (the tsan flavour). Every CUDA thread is a fiber that the
// emulator orders only where the PTX memory model does: CTA and warp barriers (shuffles, MMAs
// and matrix loads order nothing), the grid barrier's release and acquire, a copy landing at its
// wait, the launch and its completion. Any access to global or shared memory left unordered
// against a conflicting one is a report, and a report fails the test.
//
// The models are the smallest that reach every stage of each run. The process plans with a 1 MB
// pair-logit budget (set by the test's environment): the 5-token model keeps all its pair logits
// resident, the 130-token one (P = 192) holds one block at a time and computes each block's
// chunk inside the evaluation. On 1, 3 and 8 CTAs the 5-token model picks the 64-key token
// attention and the 130-token one the 192-query one.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "model.h"
#include "tarnvik/kp.h"
#include "tarnvik/mk.h"

namespace {

using namespace mk;  // FLAG_*

struct RunCase {
  const char* name;
  test::Dims dims;
  int mode;  // 0: a sampling run of dims.steps steps; 2: one evaluation on zero coordinates
  bool resident;
};

test::Dims dims(int flags) {
  test::Dims d = synthetic_dims_default();  // 2 samples, 5 tokens, 2 atom blocks, 1 token block
  d.flags = flags;
  d.steps = 1;
  return d;
}

test::Dims wide() {
  test::Dims d = dims(FLAG_PARALLEL | FLAG_LINEAR_MODS | FLAG_GLU3);
  d.samples = 1;
  d.tokens = 130;
  d.atom_blocks = 5;
  d.token_blocks = 2;
  d.window = 192;
  d.w44_rows = 768;
  return d;
}

test::Dims with(test::Dims d, int transition, int pair_full) {
  d.transition = transition;
  d.pair_full = pair_full;
  return d;
}

// Between them the runs take every stage function and template instance: both token blocks
// (sequential and parallel), both atom windows, both transition widths, the norm and
// modulation variants, the chirality feature and the three update schemes.
const RunCase kRuns[] = {
    {"evaluation_resident", dims(0), 2, true},
    {"evaluation_chunked", wide(), 2, false},
    {"sampling_first_order", dims(FLAG_KV_RENORM | FLAG_QK_LN | FLAG_COND_LN | FLAG_CHIRAL), 0, true},
    {"sampling_realigned", with(dims(FLAG_RMS | FLAG_REALIGN), 4608, 1), 0, true},
    {"sampling_second_order", dims(FLAG_SECOND_ORDER), 0, true},
};

class RaceRuns : public ::testing::TestWithParam<std::tuple<RunCase, int>> {};

TEST_P(RaceRuns, HaveNoUnorderedAccesses) {
  const auto& [c, grid] = GetParam();
  const test::Model m(c.dims);
  const test::Dims& d = m.d;
  ASSERT_EQ(mk_setup(d.samples, d.tokens, 0, d.atom_blocks, d.steps, m.host_weights(), m.weight_bytes()), 0)
      << mk_error_message();
  const std::size_t p = std::size_t(d.tokens + 63) / 64 * 64;
  const std::size_t resident_blocks = mk_buf_bytes(mk_buf_id("PLG")) / (32 * p * p);
  EXPECT_EQ(resident_blocks >= std::size_t(d.token_blocks), c.resident) << "pair logits " << resident_blocks;
  ASSERT_EQ(mk_set_grid(grid), grid);
  float ms = 0;
  EXPECT_EQ(mk_run(c.mode, c.mode == 0 ? d.steps : 0, 0, 7, nullptr, &ms, 40.0f), 0) << mk_error_message();
  mk_teardown();
}

INSTANTIATE_TEST_SUITE_P(Ctas, RaceRuns, ::testing::Combine(::testing::ValuesIn(kRuns), ::testing::Values(1, 3, 8)),
                         [](const auto& p) {
                           return std::string(std::get<0>(p.param).name) + "_" +
                                  std::to_string(std::get<1>(p.param));
                         });

// The GEMM self-test through each tile code, on a grid of 1, 3 and 8 tiles (one CTA each), four
// k-steps deep so that the three-stage copy pipeline wraps.
class RaceGemm : public ::testing::TestWithParam<int> {};

TEST_P(RaceGemm, HasNoUnorderedAccesses) {
  const int ctas = GetParam(), rows = ctas == 8 ? 2 : ctas, cols = ctas / rows, k = 128;
  struct Tile {
    int code, bm, bn;
  };
  for (const Tile t : {Tile{64, 64, 64}, Tile{128, 64, 128}, Tile{256, 128, 128}, Tile{296, 128, 96},
                       Tile{396, 96, 96}}) {
    SCOPED_TRACE(t.code);
    const int m = rows * t.bm, n = cols * t.bn;
    const std::vector<uint16_t> a(std::size_t(m) * k, 0x3F80), b(std::size_t(n) * k, 0x3F80);  // ones
    std::vector<float> c(std::size_t(m) * n);
    ASSERT_EQ(mk_gemm_test(a.data(), b.data(), c.data(), m, n, k, t.code), 0) << mk_error_message();
    EXPECT_EQ(c.front(), float(k));
  }
}

INSTANTIATE_TEST_SUITE_P(Ctas, RaceGemm, ::testing::Values(1, 3, 8));

}  // namespace
