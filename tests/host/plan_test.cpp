// The workspace plan and the GEMM table, against figures worked out by hand from the rules.
#include <gtest/gtest.h>

#include <cstdlib>

#include "gemm/table.cuh"
#include "model.h"
#include "plan.h"

namespace {

using mk::Layout;

// Builds a test Model from the dims only to learn its weight byte count, then has plan_layout fill
// a fresh Layout from the dims and flags; the Layout comes back by value so two plans can be
// compared.
Layout plan(const test::Dims& d) {
  test::Model m(d);
  Layout l;
  mk::plan_layout(l, d.samples, d.tokens, d.atom_blocks, d.steps, d.flags, m.weight_bytes());
  return l;
}

// The smallest plan worked by hand: the default synthetic dims cut to one sample, one token, one
// atom block and a single dimension of 128, other fields left at their defaults.
test::Dims tiny() {
  test::Dims d = synthetic_dims_default();
  d.samples = 1;
  d.tokens = 1;
  d.atom_blocks = 1;
  d.single_dim = 128;
  return d;
}

TEST(Plan, OffsetsSlackAndTotalsOfATinyModel) {
  const Layout l = plan(tiny());
  EXPECT_EQ(l.single_dim, 128);
  EXPECT_EQ(l.token_blocks, 1);
  EXPECT_EQ(l.w22_rows, 3072);
  EXPECT_EQ(l.w44_rows, 512);
  EXPECT_EQ(l.atom_window, 128);
  EXPECT_EQ(l.pair_dim, 32);
  EXPECT_EQ(l.pair_full, 0);
  // POS: 24 slots x 12 bytes, then 128 rows of slack, 256-aligned: XN at 24832 + 2048.
  EXPECT_EQ(l.buf_offset[mk::POS], 24832u);
  EXPECT_EQ(l.buf_bytes[mk::POS], 288u);
  EXPECT_EQ(l.buf_offset[mk::XN], 26880u);
  EXPECT_EQ(l.buf_offset[mk::GRAD], 30976u);
  EXPECT_EQ(l.buf_bytes[mk::GRAD], 0u) << "no GRAD rows without second order or realignment";
  EXPECT_EQ(l.buf_bytes[mk::TX2], 0u);
  // An empty TX2 still gets an offset, and the next buffer starts 196608 bytes on, which is 128
  // rows of 1536 bytes, the row size TX2 takes for one token when its flags give it rows.
  EXPECT_EQ(l.buf_offset[mk::TX2], 1946624u);
  EXPECT_EQ(l.buf_offset[mk::TX2 + 1] - l.buf_offset[mk::TX2], 196608u) << "TX2 keeps its 128 rows of slack";
  // N = 1 pads to P = 64: one block of pair logits is 32 * 64 * 64 bytes, and it comes last.
  EXPECT_EQ(l.buffers_end, 3598336u);
  EXPECT_EQ(l.buf_offset[mk::PLG], l.buffers_end);
  EXPECT_EQ(l.buf_bytes[mk::PLG], 131072u);
  // The workspace ends where PLG ends: 3598336 + 131072 = 3729408.
  EXPECT_EQ(l.workspace_bytes, 3729408u);
  EXPECT_EQ(l.smem_bytes, 49152u);
  for (int i = 0; i < mk::kBuffers; ++i) EXPECT_EQ(l.buf_offset[i] % 256, 0u) << mk::kBufferNames[i];
}

// With FLAG_PARALLEL and FLAG_REALIGN set, GRAD gets as many bytes as POS (288) and TX2 gets 1536
// for its one token.
TEST(Plan, FlagsGiveGradAndTx2TheirRows) {
  test::Dims d = tiny();
  d.flags = mk::FLAG_PARALLEL | mk::FLAG_REALIGN;
  const Layout l = plan(d);
  EXPECT_EQ(l.buf_bytes[mk::GRAD], 288u);
  EXPECT_EQ(l.buf_bytes[mk::TX2], 1536u);
}

// Planning the same dims twice must give byte-identical Layouts; three token blocks make the plan
// cover more than one block.
TEST(Plan, SamePlanTwice) {
  test::Dims d = synthetic_dims_default();
  d.token_blocks = 3;
  const Layout a = plan(d), b = plan(d);
  EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);
}

// The threadsafe death-test style runs the child by re-executing the test binary, so the budget is
// first read inside it and the parent's environment and cached budget are untouched.
TEST(Plan, PairLogitBudgetIsReadOncePerProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // In a fresh process: 1 MB holds 8 blocks of N <= 64 (131072 bytes each), capped at the
  // token block count; a budget below one block still gives one; later changes are ignored.
  EXPECT_EXIT(
      {
        setenv("MK_PL_BUDGET_MB", "1", 1);
        test::Dims d = tiny();
        d.token_blocks = 10;
        const bool eight = plan(d).pair_logit_blocks == 8;
        d.token_blocks = 3;
        const bool capped = plan(d).pair_logit_blocks == 3;
        setenv("MK_PL_BUDGET_MB", "0", 1);
        d.token_blocks = 10;
        const bool cached = plan(d).pair_logit_blocks == 8 && mk::pair_logit_budget() == 1048576u;
        d.tokens = 200;  // P = 256: one block needs 2 MB
        const bool at_least_one = plan(d).pair_logit_blocks == 1;
        std::exit(eight && capped && cached && at_least_one ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The expected figure is a quarter of 40 GiB, so this holds only where the device reports that
// much memory while MK_PL_BUDGET_MB is unset.
TEST(Plan, DefaultBudgetIsAQuarterOfDeviceMemory) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        unsetenv("MK_PL_BUDGET_MB");
        std::exit(mk::pair_logit_budget() == (uint64_t(40) << 30) / 4 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// One choose_tile case: the GEMM's m, n, epilogue, GLU group size and row mode, the grid in CTAs,
// and the tile code expected.
struct TileCase {
  int m, n, epi, glu, rows, grid, expected;
};

class TileChoice : public ::testing::TestWithParam<TileCase> {};

// Every Gemm field the case does not set stays zero.
TEST_P(TileChoice, FewestWavesWeightedByTileEfficiency) {
  const TileCase c = GetParam();
  mk::Gemm g{};
  g.m = c.m;
  g.n = c.n;
  g.epi = c.epi;
  g.glu = c.glu;
  g.rows = c.rows;
  EXPECT_EQ(mk::choose_tile(g, c.grid), c.expected);
}

// Costs by hand: 256 -> waves * 16384; 296 -> * 12288 / 0.95; 396 -> * 9216 / 0.9; 64 -> * 4096 / 0.55.
INSTANTIATE_TEST_SUITE_P(
    Table, TileChoice,
    ::testing::Values(TileCase{128, 3072, mk::EPI_F32, 0, mk::ROWS_DIRECT, 1, 256},     // 393216 < 413911
                      TileCase{128, 3072, mk::EPI_F32, 0, mk::ROWS_DIRECT, 100, 64},    // one wave each: 7447
                      TileCase{128, 3072, mk::EPI_F32, 0, mk::ROWS_DIRECT, 40, 296},    // one wave for 256 and 296, two for 396
                      TileCase{1, 100, mk::EPI_F32, 0, mk::ROWS_DIRECT, 8, 64},         // no candidate divides 100
                      TileCase{5, 256, mk::EPI_GLU, 64, mk::ROWS_DIRECT, 8, 64},        // 16384 vs 7447
                      TileCase{5, 4608, mk::EPI_GLU, 96, mk::ROWS_DIRECT, 8, 396},      // 128 and 64 split groups of 96
                      TileCase{200, 3072, mk::EPI_GLU, 64, mk::ROWS_DIRECT, 16, 256},   // 96 splits groups of 64; 49152 < 89367
                      TileCase{160, 768, mk::EPI_SLOT_MEAN, 0, mk::ROWS_GATHER, 4, 256}));  // no tensor-core 96s

// A block for build_gemms of 2 samples of 5 tokens (7 at most), 2 atom blocks, L token blocks and
// nPL pair-logit blocks per chunk; tokens_pad 64 is 5 rounded up to a multiple of 64.
mk::KP table_kp(int L, int nPL, int flags, bool pair_full) {
  mk::KP kp{};
  kp.samples = 2;
  kp.tokens = 5;
  kp.max_tokens = 7;
  kp.atom_blocks = 2;
  kp.single_dim = 128;
  kp.pair_dim = 32;
  kp.token_blocks = L;
  kp.w22_rows = 4608;
  kp.tokens_pad = 64;
  kp.pair_logit_blocks = nPL;
  kp.flags = flags;
  kp.pair_full = pair_full;
  // Distinct fake addresses, so the test can tell which operand an entry reads.
  kp.sct = reinterpret_cast<mk::bf16*>(0x1000);
  kp.scln0 = reinterpret_cast<mk::bf16*>(0x2000);
  kp.scbf = reinterpret_cast<mk::bf16*>(0x3000);
  kp.tx = reinterpret_cast<mk::bf16*>(0x4000);
  kp.tx2 = reinterpret_cast<mk::bf16*>(0x5000);
  kp.mods = reinterpret_cast<mk::bf16*>(0x10000);
  kp.pair_feats = reinterpret_cast<mk::bf16*>(0x6000);
  kp.pair_logit_w = reinterpret_cast<mk::bf16*>(0x7000);
  kp.pair_logit_bias = reinterpret_cast<float*>(0x8000);
  kp.pair_addend = reinterpret_cast<mk::bf16*>(0x9000);
  kp.abf = reinterpret_cast<mk::bf16*>(0xA000);
  kp.tc = reinterpret_cast<mk::bf16*>(0xB000);
  kp.to = reinterpret_cast<mk::bf16*>(0xC000);
  return kp;
}

// Entries from 9 on come four to a block, so e[9 + 4 * b] and e[10 + 4 * b] are block b's; MODS is
// read as six planes a block of 5 x 768 values, which puts block 2's plane 4 at (6 * 2 + 4) * 5 *
// 768.
TEST(GemmTable, EntriesFollowTheRunAndTheFlags) {
  auto table = std::make_unique<mk::GemmTable>();
  mk::build_gemms(table_kp(3, 2, 0, false), *table, 8);
  const mk::Gemm* e = table->e;
  EXPECT_EQ(e[4].a, reinterpret_cast<mk::bf16*>(0x2000)) << "modulations read SCLN0";
  EXPECT_EQ(e[4].sig_mask, 0b101u);
  EXPECT_EQ(e[4].n, 3072 * 3);
  EXPECT_EQ(e[7].m, 32 * 2 * 5);
  EXPECT_EQ(e[7].rows, mk::ROWS_GATHER);
  EXPECT_EQ(e[11].a, reinterpret_cast<mk::bf16*>(0x4000));
  EXPECT_EQ(e[11].glu, 96) << "F / 48";
  EXPECT_EQ(e[9 + 4].bias_n, 768);
  EXPECT_EQ(e[9 + 4].sig_from, 2304);
  EXPECT_EQ(e[10 + 4 * 2].gate, reinterpret_cast<mk::bf16*>(0x10000) + (6 * 2 + 4) * 5 * 768)
      << "block 2's output gate is its MODS plane 4";
  // Three blocks two at a time: chunk 0 holds blocks 0-1, chunk 1 block 2, both writing PLG.
  EXPECT_EQ(e[105].n, 32);
  // The second chunk holds one block, so its n is 16 against 32 for two, and its weights and
  // biases start past the first chunk's 32 output columns: 32 * 32 weights for pair_dim 32, and 32
  // biases.
  EXPECT_EQ(e[106].n, 16);
  EXPECT_EQ(e[106].b, reinterpret_cast<mk::bf16*>(0x7000) + 32 * 32);
  EXPECT_EQ(e[106].wbias, reinterpret_cast<float*>(0x8000) + 32);
  EXPECT_EQ(e[105].m, 64 * 64);
  EXPECT_EQ(e[105].prow, 7);
  EXPECT_EQ(e[105].tile, 256);
  EXPECT_EQ(e[105].pbias, nullptr);
  // 9 + 4 * 3 = 21 covers the fixed entries and the three blocks' entries.
  for (int i = 0; i < 9 + 4 * 3; ++i) {
    if (!e[i].a) continue;  // entries whose operand is absent are skipped
    EXPECT_NE(e[i].tile, 0) << "entry " << i << " has a tile";
  }

  // The table is rebuilt in place, so e still points at its entries; with nPL = 3 all three blocks
  // share one chunk, which makes e[105].n 48.
  mk::build_gemms(table_kp(3, 3, mk::FLAG_LINEAR_MODS | mk::FLAG_PARALLEL, true), *table, 8);
  EXPECT_EQ(e[4].a, reinterpret_cast<mk::bf16*>(0x3000)) << "linear modulations read SCBF";
  EXPECT_EQ(e[4].sig_mask, 0u);
  EXPECT_EQ(e[6].a, reinterpret_cast<mk::bf16*>(0x3000));
  EXPECT_EQ(e[11].a, reinterpret_cast<mk::bf16*>(0x5000)) << "parallel blocks read TX2";
  EXPECT_EQ(e[105].n, 48);
  EXPECT_EQ(e[105].pbias, reinterpret_cast<mk::bf16*>(0x9000));
}

// Items are tiles over the 130 x 200 output: code 64 gives ceil(130/64) x ceil(200/64) = 3 x 4,
// 256 gives 2 x 2, 128 gives 3 x 2, 296 and 396 give 2 x 3, and code 7 counts as 64 does.
TEST(GemmTable, ItemsPerTileCode) {
  mk::Gemm g{};
  g.m = 130;
  g.n = 200;
  const int expect[][2] = {{64, 3 * 4}, {128, 3 * 2}, {256, 2 * 2}, {296, 2 * 3}, {396, 2 * 3}, {7, 3 * 4}};
  for (auto [tile, items] : expect) {
    g.tile = tile;
    EXPECT_EQ(mk::gemm_items(g), items) << "tile " << tile;
  }
}

}  // namespace
