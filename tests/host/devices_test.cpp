// Set-ups and runs on several devices, and callers on several threads: a run goes to its setup's
// device from any thread, CTA counts are measured and checked per device, and concurrent calls on
// one setup end as if they had run one after the other. The program models two devices, of 4 and
// 2 SMs (MK_EMU_DEVICES, MK_EMU_SMS).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "launch.h"
#include "model.h"
#include "runtime.h"
#include "state.h"
#include "tarnvik/mk.h"

namespace {

using test::Model;

struct OnDevice {
  explicit OnDevice(int d) { EXPECT_EQ(cudaSetDevice(d), cudaSuccess); }
  ~OnDevice() { cudaSetDevice(0); }
};

struct Teardown {
  ~Teardown() { mk_teardown(); }
};

int setup_model(const Model& m) {
  return mk_setup(m.d.samples, m.d.tokens, 0, m.d.atom_blocks, m.d.steps, m.host_weights(), m.weight_bytes());
}

std::vector<float> read(const char* name) {
  const int id = mk_buf_id(name);
  std::vector<float> out(mk_buf_bytes(id) / sizeof(float));
  EXPECT_EQ(mk_read(id, out.data(), out.size() * sizeof(float)), 0) << mk_error_message();
  return out;
}

std::vector<float> pattern(std::size_t n, float scale) {
  std::vector<float> x(n);
  for (std::size_t i = 0; i < n; ++i) x[i] = float(int(i % 89) - 44) * scale;
  return x;
}

TEST(Grid, CountsAreMeasuredPerDevice) {
  // 3 CTAs of 48 KB per SM: 12 on 4 SMs, 6 on 2. A count cached for one device is never another's.
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& [device, ctas] : {std::pair{0, 12}, std::pair{1, 6}}) {
      OnDevice on(device);
      EXPECT_EQ(mk::grid_size_for(mk::kSmemBytes), ctas) << "device " << device << ", pass " << pass;
      EXPECT_EQ(mk::co_resident_ctas(mk::kSmemBytes), ctas);
    }
  }
}

TEST(Grid, MkGridMustBeACountThatFitsAndAFailureIsNotKept) {
  // A size no other test measures (still 3 CTAs per SM), so that each call below misses the cache
  // until one succeeds.
  constexpr uint64_t smem = mk::kSmemBytes - 128;
  OnDevice on(1);
  for (const char* bad : {"abc", "5x", "", " 5", "1.5", "0", "-1", "7", "99999999999"}) {
    setenv("MK_GRID", bad, 1);
    const char* why = nullptr;
    EXPECT_EQ(mk::grid_size_for(smem, &why), 0) << bad;
    ASSERT_NE(why, nullptr);
    EXPECT_EQ(std::string(why), "MK_GRID=\"" + std::string(bad) +
                                    "\" is not a CTA count from 1 to 6 (the CTAs that fit co-resident on device 1)");
  }
  setenv("MK_GRID", "5", 1);
  EXPECT_EQ(mk::grid_size_for(smem), 5);
  unsetenv("MK_GRID");
  EXPECT_EQ(mk::grid_size_for(smem), 5) << "MK_GRID is read when the size is first measured";
  EXPECT_EQ(mk::co_resident_ctas(smem), 6);
}

// In a fresh process, where MK_GRID is read when the setup first sizes the grid.
[[noreturn]] void setup_with_mk_grid(const char* value) {
  setenv("MK_GRID", value, 1);
  std::size_t before = 0, after = 0, total = 0;
  cudaMemGetInfo(&before, &total);
  const Model m;
  const bool rejected = setup_model(m) == 1;
  cudaMemGetInfo(&after, &total);
  std::fprintf(stderr, "%s\n", mk_error_message());
  std::exit(rejected && after == before && mk_buf_bytes(0) == 0 ? 0 : 1);
}

TEST(Grid, SetupRejectsAnMkGridThatCannotRun) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(setup_with_mk_grid("13"), ::testing::ExitedWithCode(0),
      "mk_setup: MK_GRID=\"13\" is not a CTA count from 1 to 12 \\(the CTAs that fit co-resident on device 0\\)");
}

TEST(Grid, SetGridTakesOnlyCountsThatFitTheSetupsDevice) {
  Teardown guard;
  EXPECT_EQ(mk_set_grid(5), 0) << "no setup";
  EXPECT_EQ(std::string(mk_error_message()), "mk_set_grid: no setup (a setup sizes the grid anew)");
  OnDevice on(1);
  const Model m;
  ASSERT_EQ(setup_model(m), 0) << mk_error_message();
  for (int ctas : {7, 100000, INT_MAX}) {
    EXPECT_EQ(mk_set_grid(ctas), 0) << ctas;
    EXPECT_EQ(std::string(mk_error_message()), "mk_set_grid: " + std::to_string(ctas) +
                                                   " CTAs asked, but at most 6 fit co-resident on device 1");
  }
  EXPECT_EQ(mk_set_grid(0), 6) << "a rejected count leaves the grid as it was";
  EXPECT_EQ(mk_set_grid(6), 6);
  EXPECT_EQ(mk_set_grid(2), 2);
  EXPECT_EQ(mk_set_grid(-5), 2);
}

TEST(Devices, ARunGoesToItsSetupsDeviceFromAnyThread) {
  Teardown guard;
  const Model m;
  {
    OnDevice on(1);
    ASSERT_EQ(setup_model(m), 0) << mk_error_message();
  }
  EXPECT_EQ(mk_set_grid(0), 6) << "sized on device 1";
  float ms = 0;
  ASSERT_EQ(mk_run(0, 0, 0, 9, nullptr, &ms, 0.0f), 0) << mk_error_message();
  const std::vector<float> alone = read("POS");

  const unsigned long long on0 = emu::launch_count(0), on1 = emu::launch_count(1);
  int status = -1, device_after = -1;
  std::thread([&] {
    OnDevice elsewhere(0);  // a thread whose current device is not the setup's
    status = mk_run(0, 0, 0, 9, nullptr, &ms, 0.0f);
    cudaGetDevice(&device_after);
  }).join();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(device_after, 0) << "the caller's device is restored";
  EXPECT_EQ(emu::launch_count(1) - on1, 2u) << "configuration and kernel on device 1";
  EXPECT_EQ(emu::launch_count(0), on0);
  EXPECT_EQ(read("POS"), alone);
}

TEST(Launch, NothingFollowsAFailedStep) {
  Teardown guard;
  const Model m;
  ASSERT_EQ(setup_model(m), 0);
  const mk::State& s = mk::state();
  mk::KP kp{};
  const unsigned long long before = emu::launch_count(0);
  EXPECT_EQ(mk::launch_run(s.layout, s.run_params, s.workspace, 0, nullptr, kp), cudaErrorInvalidConfiguration)
      << "a configuration launch of no CTAs";
  EXPECT_EQ(mk::launch_kernel(s.layout, nullptr, 4, nullptr), cudaErrorInvalidSymbol) << "a copy from nowhere";
  EXPECT_EQ(emu::launch_count(0), before) << "no kernel after either";
  cudaGetLastError();
}

// Stops runs between their configuration and their kernel (at the constant copy) for a scope.
struct HoldRuns {
  HoldRuns() { emu::hold_constant_copies(true); }
  ~HoldRuns() { emu::hold_constant_copies(false); }
  // Waits (a while at most) until a run is held.
  static bool reached() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (emu::constant_copies_held() == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return emu::constant_copies_held() > 0;
  }
};

// A second caller's run, started while the first is held between configuration and kernel,
// launches nothing until the first has finished, and the buffers end as the second run alone
// leaves them.
TEST(Concurrency, TwoThreadsRunningOneSetupTakeTurns) {
  Teardown guard;
  const Model m;
  ASSERT_EQ(setup_model(m), 0);
  const std::size_t n = mk_buf_bytes(mk_buf_id("XN")) / sizeof(float);
  const std::vector<float> xn[2] = {pattern(n, 0.25f), pattern(n, -0.5f)};
  const float sigma[2] = {2.5f, 0.75f};
  const auto run = [&](int k) {
    float ms = 0;
    return mk_run(1, 0, 0, 7, xn[k].data(), &ms, sigma[k]);
  };
  ASSERT_EQ(run(1), 0) << mk_error_message();
  const std::vector<float> second_alone[2] = {read("XN"), read("OUT")};

  int status[2] = {-1, -1};
  std::thread first, second;
  unsigned long long launched = 0;
  {
    HoldRuns hold;
    first = std::thread([&] { status[0] = run(0); });
    EXPECT_TRUE(HoldRuns::reached());
    launched = emu::launch_count(0);
    second = std::thread([&] { status[1] = run(1); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(emu::launch_count(0), launched) << "the second run started inside the first";
  }
  first.join();
  second.join();
  EXPECT_EQ(status[0], 0);
  EXPECT_EQ(status[1], 0);
  EXPECT_EQ(read("XN"), second_alone[0]);
  EXPECT_EQ(read("OUT"), second_alone[1]);
}

// A teardown or a new setup that arrives while a run is under way waits for it: the run never
// reads freed weights or a workspace of another layout.
TEST(Concurrency, TeardownOrSetupDuringARunWaitsForIt) {
  Teardown guard;
  const Model m;
  test::Dims d = synthetic_dims_default();
  d.samples = 1;
  const Model other(d);
  for (const bool replace : {false, true}) {
    ASSERT_EQ(setup_model(m), 0);
    const std::vector<float> xn = pattern(mk_buf_bytes(mk_buf_id("XN")) / sizeof(float), 0.125f);
    int status = -1;
    std::string why;
    std::atomic<bool> done{false};
    std::thread run, change;
    {
      HoldRuns hold;
      run = std::thread([&] {
        float ms = 0;
        status = mk_run(1, 0, 0, 3, xn.data(), &ms, 1.0f);
        why = mk_error_message();
      });
      EXPECT_TRUE(HoldRuns::reached());
      change = std::thread([&] {
        if (replace) EXPECT_EQ(setup_model(other), 0) << mk_error_message();
        else mk_teardown();
        done = true;
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      EXPECT_FALSE(done) << (replace ? "setup" : "teardown") << " went ahead under a run";
    }
    run.join();
    change.join();
    EXPECT_EQ(status, 0) << why;
    EXPECT_EQ(mk_buf_bytes(0), replace ? std::size_t(1) * 5 * 72 * sizeof(float) : 0u);
  }
  float ms = 0;
  EXPECT_EQ(mk_run(0, 0, 0, 1, nullptr, &ms, 0.0f), 0) << "the new setup runs";
}

}  // namespace
