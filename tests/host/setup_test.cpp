// The function interface end to end on the emulated device: setup, buffer access, the device
// configuration, the kernel frame and runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "gemm/table.cuh"
#include "kp_build.h"
#include "launch.h"
#include "model.h"
#include "frame_kernels.h"
#include "program.h"
#include "state.h"
#include "tarnvik/mk.h"
#include "tarnvik/run_params.h"
#include "test_launch.h"

namespace {

using test::Dims;
using test::Model;

// Sets up the Model's dims and host weights with 0 as mk_setup's third argument, and returns
// mk_setup's status, 0 on success.
int setup(const Model& m) {
  return mk_setup(m.d.samples, m.d.tokens, 0, m.d.atom_blocks, m.d.steps, m.host_weights(), m.weight_bytes());
}

// Tears down on scope exit, so a test that stops at a failed ASSERT leaves no setup behind for the
// next test.
struct Teardown {
  ~Teardown() { mk_teardown(); }
};

// Names match exactly and by case, with ids 0 (POS) to 28 (PLG); an id outside them reports 0
// bytes and a read of it fails with 1. QKVG is 2 samples x 5 tokens x 3072 values of 2 bytes =
// 61440.
TEST(Setup, BuffersByNameAndSize) {
  Teardown guard;
  const Model m;
  ASSERT_EQ(setup(m), 0) << mk_error_message();
  EXPECT_EQ(mk_buf_id("POS"), 0);
  EXPECT_EQ(mk_buf_id("PLG"), 28);
  EXPECT_EQ(mk_buf_id("pos"), -1);
  EXPECT_EQ(mk_buf_id(""), -1);
  EXPECT_EQ(mk_buf_id(nullptr), -1);
  EXPECT_EQ(mk_buf_bytes(29), 0u);
  EXPECT_EQ(mk_buf_bytes(-1), 0u);
  EXPECT_EQ(mk_buf_bytes(mk_buf_id("QKVG")), 2u * 5 * 3072 * 2);
  const int pos = mk_buf_id("POS");
  std::vector<char> host(mk_buf_bytes(pos) + 1);
  EXPECT_EQ(mk_read(pos, host.data(), mk_buf_bytes(pos) + 1), 1);
  EXPECT_NE(std::string(mk_error_message()).find("holds"), std::string::npos);
  EXPECT_EQ(mk_read(pos, host.data(), mk_buf_bytes(pos)), 0);
  EXPECT_EQ(mk_read(pos, nullptr, 0), 0) << "zero bytes are accepted";
  EXPECT_EQ(mk_read(29, host.data(), 1), 1);
  EXPECT_EQ(mk_read(-1, host.data(), 1), 1);
  // After a teardown every size reads 0 and a read of a formerly valid id fails.
  mk_teardown();
  EXPECT_EQ(mk_buf_bytes(pos), 0u);
  EXPECT_EQ(mk_read(pos, host.data(), 1), 1);
}

// A count of 0 or below changes nothing and returns the current grid, which is how mk_set_grid(0)
// reads the grid back.
TEST(Setup, GridFromOccupancyOrCaller) {
  Teardown guard;
  const Model m;
  ASSERT_EQ(setup(m), 0);
  EXPECT_EQ(mk_set_grid(0), 12) << "3 CTAs of 48 KB per SM on 4 SMs";
  EXPECT_EQ(mk_set_grid(5), 5);
  EXPECT_EQ(mk_set_grid(-5), 5);
  ASSERT_EQ(setup(m), 0);
  EXPECT_EQ(mk_set_grid(0), 12) << "a new setup sizes the grid again";
}

// In a child process: MK_GRID=7 is within the 12 co-resident CTAs, so setup takes it; stdout is
// flushed before the grid goes to stderr, and the child exits with setup's status, so exit 0 means
// setup succeeded.
TEST(Setup, EnvironmentChoosesGridAndPrintsOneLine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv("MK_GRID", "7", 1);
        setenv("MK_VERBOSE", "", 1);
        const Model m;
        const int ok = setup(m);
        std::fflush(stdout);
        std::fprintf(stderr, "grid %d\n", mk_set_grid(0));
        std::exit(ok);
      },
      ::testing::ExitedWithCode(0), "grid 7");
}

// Eight threads size the same shared memory for the first time at once, and each must get 12, the
// 4-SM device's count.
TEST(Setup, ConcurrentFirstGridSizingsAgree) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // In a fresh process, as when XLA plans on one thread per device: every caller gets the full
  // count, none a size cached with another caller's count.
  EXPECT_EXIT(
      {
        std::vector<int> counts(8);
        std::vector<std::thread> threads;
        for (int& c : counts) threads.emplace_back([&c] { c = mk::grid_size_for(mk::kSmemBytes); });
        for (std::thread& t : threads) t.join();
        std::exit(std::all_of(counts.begin(), counts.end(), [](int c) { return c == 12; }) ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The workspace figure is mk_workspace_bytes shifted right by 20, that is, whole MB rounded down.
TEST(Setup, VerboseLineText) {
  Teardown guard;
  setenv("MK_VERBOSE", "1", 1);
  const Model m;
  testing::internal::CaptureStdout();
  ASSERT_EQ(setup(m), 0);
  const std::string out = testing::internal::GetCapturedStdout();
  unsetenv("MK_VERBOSE");
  EXPECT_EQ(out, "mk: " + std::to_string(mk_set_grid(0)) +
                     " CTAs, 49152 B shared memory per CTA; pair logits for 1 of 1 blocks; workspace " +
                     std::to_string(mk_workspace_bytes(2, 5, 2, 3, 0, m.weight_bytes()) >> 20) + " MB\n");
}

// Launches the configuration kernel of the current setup with a run record and returns the
// finished parameter block it publishes.
mk::KP configure(const mk::RunParams* rp, int grid = 4) {
  // Fills a host block from the layout, weights and workspace with marker seeds, copies the run
  // record to the setup's run_params if one is given, and launches the configuration kernel on
  // grid CTAs; the finished block is read from the first bytes of the workspace.
  mk::State& s = mk::state();
  mk::KP kp;
  mk::build_kp(kp, s.layout, const_cast<const void* const*>(s.weights.data()), s.workspace, nullptr);
  kp.seed_lo = 0xAAAA;
  kp.seed_hi = 0xBBBB;
  if (rp) cudaMemcpy(s.run_params, rp, sizeof *rp, cudaMemcpyHostToDevice);
  mk::launch_configure(s.layout, rp ? s.run_params : nullptr, s.workspace, grid, nullptr, kp);
  mk::KP out;
  cudaMemcpy(&out, s.workspace, sizeof out, cudaMemcpyDeviceToHost);
  return out;
}

// A run record reads as tokens, atom blocks, use_counts and the two seed halves, and counts are
// clamped to 1 up to the plan. Worked for the plan: 70 tokens pad to 128 and need ceil(24 * 70 /
// 1024) = 2 slot chunks.
TEST(Configure, ClampsSizesToThePlanAndTakesTheSeed) {
  Teardown guard;
  Dims d = synthetic_dims_default();
  d.tokens = 70;  // P = 128 planned
  d.token_blocks = 2;
  const Model m(d);
  ASSERT_EQ(setup(m), 0);
  struct Case {
    mk::RunParams rp;
    int tokens, blocks;
  } cases[] = {
      {{3, 1, 1, 7, 9}, 3, 1},      // counts used
      {{3, 1, 0, 7, 9}, 70, 2},     // use_counts 0: the plan
      {{0, -3, 1, 7, 9}, 1, 1},     // at least one
      {{500, 9, 1, 7, 9}, 70, 2},   // at most the plan
  };
  for (const Case& c : cases) {
    const mk::KP kp = configure(&c.rp);
    EXPECT_EQ(kp.tokens, c.tokens);
    EXPECT_EQ(kp.atom_blocks, c.blocks);
    EXPECT_EQ(kp.atoms, 32 * c.blocks);
    EXPECT_EQ(kp.max_tokens, 70);
    EXPECT_EQ(kp.max_atom_blocks, 2);
    EXPECT_EQ(kp.tokens_pad, (c.tokens + 63) / 64 * 64);
    EXPECT_EQ(kp.slot_chunks, (24 * c.tokens + 1023) / 1024);
    EXPECT_EQ(kp.seed_lo, 7u);
    EXPECT_EQ(kp.seed_hi, 9u);
    EXPECT_EQ(reinterpret_cast<char*>(kp.gemm_table), mk::state().workspace + 1024);
  }
  const mk::KP from_host = configure(nullptr);
  EXPECT_EQ(from_host.seed_lo, 0xAAAAu) << "without a run record the seed comes from the host block";
  EXPECT_EQ(from_host.tokens, 70);
}

// With a 1 MB budget: 190 tokens (P = 192) plan one block of 32 P^2 bytes; a run of fewer tokens
// fits floor(PLG bytes / (32 P^2)) of its smaller blocks, at most L.
bool smaller_runs_fit_more_pair_logit_blocks() {
  // Worked: PLG is 32 * 192 * 192 = 1179648 bytes; 100 tokens pad to 128, so 1179648 / 524288 = 2
  // blocks fit, and 3 tokens pad to 64, so 9 fit, under the cap of 12.
  setenv("MK_PL_BUDGET_MB", "1", 1);
  Dims d = synthetic_dims_default();
  d.samples = 1;
  d.tokens = 190;
  d.token_blocks = 12;
  const Model m(d);
  if (setup(m) != 0) return false;
  const size_t plg = mk_buf_bytes(mk_buf_id("PLG"));
  bool ok = plg == 32u * 192 * 192;
  for (int tokens : {190, 100, 3}) {
    const size_t P = size_t(tokens + 63) / 64 * 64;
    const mk::RunParams rp{tokens, 1, 1, 0, 0};
    ok = ok && configure(&rp).pair_logit_blocks == int(std::min<size_t>(plg / (32 * P * P), 12));
  }
  mk_teardown();
  return ok;
}

TEST(Configure, SmallerRunsFitMorePairLogitBlocksInThePlannedBuffer) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // In a fresh process: the budget is read once.
  EXPECT_EXIT(std::exit(smaller_runs_fit_more_pair_logit_blocks() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

// Every workspace byte is first set to 0x5A, so after configure a zero shows the region from
// buffers_begin to buffers_end was cleared, and 0x5A past buffers_end shows PLG was left alone.
TEST(Configure, ClearsEveryBufferButPairLogits) {
  Teardown guard;
  const Model m;
  ASSERT_EQ(setup(m), 0);
  mk::State& s = mk::state();
  cudaMemset(s.workspace, 0x5A, s.layout.workspace_bytes);
  const mk::RunParams rp{5, 2, 1, 1, 2};
  configure(&rp);
  std::vector<unsigned char> ws(s.layout.workspace_bytes);
  cudaMemcpy(ws.data(), s.workspace, ws.size(), cudaMemcpyDeviceToHost);
  for (uint64_t i = s.layout.buffers_begin; i < s.layout.buffers_end; ++i) ASSERT_EQ(ws[i], 0) << "byte " << i;
  for (uint64_t i = s.layout.buffers_end; i < ws.size(); ++i) ASSERT_EQ(ws[i], 0x5A) << "PLG byte " << i;
}

TEST(Configure, TokenAttentionShapeFollowsTheGrid) {
  Teardown guard;
  Dims d = synthetic_dims_default();
  d.tokens = 190;
  d.samples = 1;
  const Model m(d);
  ASSERT_EQ(setup(m), 0);
  const mk::RunParams rp{190, 2, 1, 0, 0};
  // 16 items of 192 rows against 48 of 64 rows: r192 = ceil(16/G), r64 = ceil(48/G).
  EXPECT_EQ(configure(&rp, 32).tok_attn_322, 0) << "1 * 2.5 > 2";
  EXPECT_EQ(configure(&rp, 16).tok_attn_322, 1) << "1 * 2.5 <= 3";
  EXPECT_EQ(configure(&rp, 1).tok_attn_322, 1) << "16 * 2.5 <= 48";
}

TEST(Frame, DealingRotatesAcrossPieces) {
  using test::DeviceBuffer;
  const std::vector<int> pieces = {5, 2, 4};
  DeviceBuffer<int> dpieces(3), owner(11);
  dpieces.upload(pieces);
  std::vector<int> got;
  // With three CTAs: piece 0 starts at CTA 0; piece 1 at CTA 2 (dealt 5 mod 3 = 2); piece 2
  // at CTA 1 (dealt 7 mod 3 = 1).
  ASSERT_EQ(test::launch(k_deal, test::Shape{3, 128}, dpieces.p, 3, 0, owner.p), cudaSuccess);
  owner.download(got);
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1}));
  ASSERT_EQ(test::launch(k_deal, test::Shape{1, 128}, dpieces.p, 3, 0, owner.p), cudaSuccess);
  owner.download(got);
  EXPECT_EQ(got, std::vector<int>(11, 0)) << "one CTA takes every item";
  // 0xFF bytes make each int -1, so any item the stopped stage wrote would show.
  cudaMemset(owner.p, 0xFF, 11 * sizeof(int));
  ASSERT_EQ(test::launch(k_deal, test::Shape{3, 128}, dpieces.p, 3, 1, owner.p), cudaSuccess);
  owner.download(got);
  EXPECT_EQ(got, std::vector<int>(11, -1)) << "a stopped stage takes nothing";
}

// Each limit is published to c_kp through the program's symbol before the launch. With limit 3,
// barriers 0 and 1 go and 2 to 4 stop, and every CTA reports 3 stages done; with limit 0, no
// barrier stops and no stages are counted.
TEST(Frame, StageLimitStopsEveryCtaAtTheSameBarrier) {
  using test::DeviceBuffer;
  for (int limit : {0, 1, 3}) {
    mk::KP kp{};
    kp.stage_limit = limit;
    cudaMemcpyToSymbol(mk::device_program().kp_symbol, &kp, sizeof kp, 0, cudaMemcpyHostToDevice);
    DeviceBuffer<int> go(5), done(4);
    ASSERT_EQ(test::launch(k_stage_limit, test::Shape{4, 128, 0, true}, 5, go.p, done.p), cudaSuccess);
    std::vector<int> g, n;
    go.download(g);
    done.download(n);
    for (int b = 0; b < 5; ++b) EXPECT_EQ(g[b], limit == 0 || b + 1 < limit) << "limit " << limit << " barrier " << b;
    EXPECT_EQ(n, std::vector<int>(4, limit)) << "stages are counted only under a limit";
  }
}

// Modes 0, 1 and 2 run under each stage limit; mode 1 uploads XN and must leave it as uploaded,
// and the kernel time must be positive and no longer than the whole call as timed on the host. All
// 29 buffers are then read in full.
TEST(Run, BothModesAnyStageLimitAndEveryBufferReadable) {
  Teardown guard;
  const Model m;
  ASSERT_EQ(setup(m), 0);
  const int xn = mk_buf_id("XN");
  std::vector<float> upload(mk_buf_bytes(xn) / 4);
  for (size_t i = 0; i < upload.size(); ++i) upload[i] = float(i % 97) * 0.25f;
  for (int limit : {0, 1, 2}) {
    float ms = -1;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(mk_run(0, 1, limit, 42, nullptr, &ms, 0.0f), 0) << mk_error_message();
    const float call_ms = std::chrono::duration<float, std::milli>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GT(ms, 0.0f) << "the kernel's time";
    EXPECT_LE(ms, call_ms) << "the kernel's time lies within the call";
    ASSERT_EQ(mk_run(1, 0, limit, 42, upload.data(), &ms, 2.5f), 0) << mk_error_message();
    std::vector<float> back(upload.size());
    ASSERT_EQ(mk_read(xn, back.data(), mk_buf_bytes(xn)), 0);
    EXPECT_EQ(back, upload) << "mode 1 evaluates the uploaded positions";
    ASSERT_EQ(mk_run(2, 0, limit, 42, nullptr, &ms, 2.5f), 0);
  }
  for (int id = 0; id < 29; ++id) {
    std::vector<char> buf(mk_buf_bytes(id));
    EXPECT_EQ(mk_read(id, buf.data(), buf.size()), 0) << mk_error_message();
  }
  EXPECT_EQ(mk_run(0, 1, 0, 1, nullptr, nullptr, 0.0f), 1) << "a null elapsed time fails the run";
}

// Tears down first, in case an earlier test left a setup; the failed run prints exactly one line
// to stderr.
TEST(Run, FailsWithoutSetupAndPrintsWhy) {
  mk_teardown();
  float ms;
  testing::internal::CaptureStderr();
  EXPECT_EQ(mk_run(0, 1, 0, 1, nullptr, &ms, 0.0f), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "mk_run: no setup\n");
}

// The stage names come as one string, each name followed by a comma, the last included.
TEST(Info, VersionAndStageNames) {
  EXPECT_EQ(mk_version(), 2);
  EXPECT_STREQ(mk_timing_names(),
               "AUG,SC,SC_GEMM,MODS,ATOM_INIT,A_ADALN,A_QKV,A_ATTN,A_O,A_GLU,A_W2,AGG,T_ADALN,T_QKVG,T_ATTN,T_O,T_GLU,"
               "T_W2,T_OUT,DEC_GLUE,POS,QKN,");
}

}  // namespace
