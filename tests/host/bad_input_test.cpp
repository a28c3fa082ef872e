// Bad input through the function interface. Every input the kernels would trust gets a clean
// error naming it, leaves nothing behind, and is refused before anything reads it. Each case runs
// in a process of its own, so a crash or a sanitizer report fails that case alone.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "kp_build.h"
#include "launch.h"
#include "model.h"
#include "plan.h"
#include "state.h"
#include "tarnvik/mk.h"
#include "test_launch.h"

namespace {

using test::Dims;
using test::Model;

// The end of a case in its own process: exit 0 only if every check held, with what failed and
// the last error message on standard error.
[[noreturn]] void finish(const std::vector<std::string>& failures) {
  // Each failure goes to standard error, then the last library error, to explain a failing exit
  // code.
  for (const std::string& f : failures) std::fprintf(stderr, "%s\n", f.c_str());
  std::fprintf(stderr, "last error: %s\n", mk_error_message());
  // The exit code is the verdict EXPECT_EXIT reads; std::exit keeps the child from returning into
  // the test runner.
  std::exit(failures.empty() ? 0 : 1);
}

// An extended regular expression anywhere in the message (gtest's, as its death tests use).
bool names(const char* message, const char* pattern) {
  // The pattern may match anywhere, so a pattern must use ^ and $ to demand the whole message.
  return ::testing::internal::RE::PartialMatch(message, ::testing::internal::RE(pattern));
}

void in_own_process(void (*body)(const void*), const void* arg) {
  // The threadsafe style runs the child as a fresh execution of the test binary, so each case
  // starts without library state or earlier environment changes.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Only exit code 0 passes; the empty pattern accepts anything on standard error.
  EXPECT_EXIT(body(arg), ::testing::ExitedWithCode(0), "");
}

template <class T>
void put(Model& m, int input, size_t at, T value) {
  // at counts elements of T, not bytes; put<int32_t>(m, i, 130, v) writes bytes 520-523 of input
  // i.
  std::memcpy(m.data[input].data() + at * sizeof(T), &value, sizeof value);
}

// A size without data behind it: a call that reads it fails the case under the sanitizers.
void claim(Model& m, int input, size_t bytes) { m.bytes[input] = bytes; }

// A compressed chirality table of 8 entries: slot k's row starts at min(k, 8).
void ascending_starts(Model& m) {
  // 121 entries, one per slot 0-120 plus one: 0, 1, ..., 7, then 8 to the end.
  for (size_t k = 0; k <= 120; ++k) put<int32_t>(m, MK_INPUT_chiral_start, k, int32_t(k < 8 ? k : 8));
}

// A model the interface must refuse: sizes (mk_workspace_bytes refuses them too) or values
// (mk_setup alone can see them).
struct BadModel {
  const char* what;
  // Flags copied into the dimensions before the model is built.
  int flags;
  // Changes the dimensions before the model is built; null keeps the defaults.
  void (*dims)(Dims&);
  // Changes the built model's contents or claimed sizes; null keeps it as built.
  void (*spoil)(Model&);
  const char* setup;       // what mk_setup's error must say (extended regular expression)
  const char* workspace;   // what mk_workspace_bytes's must say; null: the sizes are sound
  bool on_device = false;  // a value fault MkSample would bring to the device (same sizes)
};

// Checks are ordered: the size-only planner first, then setup must fail with the expected message,
// keep no device memory and leave no plan, and then mk_run must refuse with "no setup".
void refuse_model(const void* arg) {
  const BadModel& c = *static_cast<const BadModel*>(arg);
  Dims d = synthetic_dims_default();
  d.flags = c.flags;
  if (c.dims) c.dims(d);
  Model m(d);
  if (c.spoil) c.spoil(m);
  std::vector<std::string> failed;
  if (c.workspace) {
    // A nonzero size means the planner accepted the sizes; it must return 0 and set the expected
    // message.
    if (mk_workspace_bytes(d.samples, d.tokens, d.atom_blocks, d.steps, d.flags, m.weight_bytes()) != 0)
      failed.push_back("mk_workspace_bytes planned it");
    else if (!names(mk_error_message(), c.workspace))
      failed.push_back(std::string("mk_workspace_bytes said: ") + mk_error_message());
  }
  // Free memory is sampled around setup alone, so any leak it leaves changes the difference.
  size_t free_before = 0, free_after = 0, total = 0;
  cudaMemGetInfo(&free_before, &total);
  if (mk_setup(d.samples, d.tokens, 0, d.atom_blocks, d.steps, m.host_weights(), m.weight_bytes()) != 1)
    failed.push_back("mk_setup accepted it");
  else if (!names(mk_error_message(), c.setup))
    failed.push_back(std::string("mk_setup said: ") + mk_error_message());
  cudaMemGetInfo(&free_after, &total);
  if (free_after != free_before) failed.push_back("the failed setup kept device memory");
  // Buffer 0 with a nonzero size would mean a plan survived the failed setup.
  if (mk_buf_bytes(0) != 0) failed.push_back("the failed setup left a plan");
  float ms;
  // The refused run's printed error is captured and discarded, so it does not mix with the case's
  // own report.
  testing::internal::CaptureStderr();
  if (mk_run(0, 0, 0, 1, nullptr, &ms, 0.0f) != 1 || !names(mk_error_message(), "no setup"))
    failed.push_back("mk_run ran without a setup");
  testing::internal::GetCapturedStderr();
  finish(failed);
}

constexpr int CHIRAL = mk::FLAG_CHIRAL;

// The default synthetic model: 2 samples of 5 tokens (120 slots), 2 atom blocks (64 atoms),
// windows of 128, 2 chirality quadruples with 8 entries.
const BadModel kBadModels[] = {
        // Arguments.
        BadModel{"zero_tokens", 0, [](Dims& d) { d.tokens = 0; }, nullptr, "tokens \\(0\\).*must be positive",
                 "must be positive"},
        BadModel{"negative_samples", 0, [](Dims& d) { d.samples = -2; }, nullptr, "samples \\(-2\\)", "samples \\(-2\\)"},
        BadModel{"negative_steps", 0, [](Dims& d) { d.steps = -1; }, nullptr, "steps \\(-1\\)", "steps \\(-1\\)"},
        // Sizes the kernels read whatever they are.
        BadModel{"empty_pair_bias", 0, nullptr, [](Model& m) { claim(m, MK_INPUT_enc_pair_bias, 0); },
                 "weight 39 \\(enc_pair_bias\\) holds 0 bytes; float32 \\[3, 2, 4, 2, 8, 32, 8\\] needs 393216",
                 "weight 39 \\(enc_pair_bias\\)"},
        BadModel{"pair_bias_of_4_bytes", 0, nullptr, [](Model& m) { claim(m, MK_INPUT_dec_pair_bias, 4); },
                 "weight 47 \\(dec_pair_bias\\) holds 4 bytes", "weight 47 \\(dec_pair_bias\\)"},
        BadModel{"half_a_pair_bias", 0, nullptr, [](Model& m) { claim(m, MK_INPUT_dec_pair_bias, 196608); },
                 "weight 47 \\(dec_pair_bias\\) holds 196608 bytes", "weight 47"},
        BadModel{"short_chiral_quads", CHIRAL, nullptr, [](Model& m) { claim(m, MK_INPUT_chiral_quads, 16); },
                 "weight 69 \\(chiral_quads\\) holds 16 bytes; int32 \\[2, 4\\] needs 32", "weight 69"},
        BadModel{"short_chiral_start", CHIRAL, nullptr, [](Model& m) { claim(m, MK_INPUT_chiral_start, 4); },
                 "weight 71 \\(chiral_start\\) holds 4 bytes; int32 \\[121\\] needs 484", "weight 71"},
        BadModel{"pair_addend_of_4_bytes", 0, nullptr, [](Model& m) { claim(m, MK_INPUT_pair_addend, 4); },
                 "weight 64 \\(pair_addend\\) holds 4 bytes; it must be empty or exactly bf16 \\[5, 5\\] \\(50 bytes\\)",
                 "weight 64"},
        BadModel{"pair_addend_one_row_short", 0, [](Dims& d) { d.pair_full = 1; },
                 [](Model& m) { claim(m, MK_INPUT_pair_addend, 40); }, "weight 64 \\(pair_addend\\) holds 40 bytes",
                 "weight 64"},
        BadModel{"no_single_inputs", 0, nullptr, [](Model& m) { claim(m, MK_INPUT_single_inputs, 0); },
                 "weight 1 \\(single_inputs\\) of 0 bytes gives single_dim 0", "weight 1 \\(single_inputs\\)"},
        BadModel{"no_token_blocks", 0, nullptr, [](Model& m) { claim(m, MK_INPUT_tok_qkvg, 0); },
                 "weight 19 \\(tok_qkvg\\) of 0 bytes gives token_blocks 0", "weight 19"},
        BadModel{"25_token_blocks", 0, nullptr, [](Model& m) { claim(m, MK_INPUT_tok_qkvg, 25 * 4718592ull); },
                 "weight 19 \\(tok_qkvg\\).*token_blocks 25", "weight 19"},
        BadModel{"absurd_pair_logit_rows", 0, nullptr, [](Model& m) { claim(m, MK_INPUT_pair_logit_w, 1ull << 62); },
                 "weight 61 \\(pair_logit_w\\).*pair_dim 144115188075855872", "weight 61"},
        BadModel{"short_noise_schedule", 0, nullptr, [](Model& m) { claim(m, MK_INPUT_noise_levels, 12); },
                 "weight 0 \\(noise_levels\\) holds 12 bytes; float32 \\[4\\] needs 16", "weight 0"},
        // Widths the kernels cannot hold.
        BadModel{"single_dim_64", 0, [](Dims& d) { d.single_dim = 64; }, nullptr,
                 "weight 1 \\(single_inputs\\) of 1280 bytes gives single_dim 64; the per-token norms hold a multiple "
                 "of 128, at most 768",
                 "single_dim 64"},
        BadModel{"single_dim_96", 0, [](Dims& d) { d.single_dim = 96; }, nullptr, "single_dim 96", "single_dim 96"},
        BadModel{"single_dim_896", 0, [](Dims& d) { d.single_dim = 896; }, nullptr, "single_dim 896", "single_dim 896"},
        BadModel{"pair_dim_48", 0, [](Dims& d) { d.pair_dim = 48; }, nullptr, "weight 61 \\(pair_logit_w\\).*pair_dim 48",
                 "pair_dim 48"},
        BadModel{"transition_2048", 0, [](Dims& d) { d.transition = 2048; }, nullptr,
                 "weight 22 \\(tok_up\\).*w22_rows 2048", "w22_rows 2048"},
        BadModel{"window_100", 0, [](Dims& d) { d.window = 100; }, nullptr,
                 "weight 31 \\(window_atoms\\).*atom_window 100", "atom_window 100"},
        // Flags, and the shapes that depend on them.
        BadModel{"flags_2.7", 0, nullptr, [](Model& m) { put(m, MK_INPUT_sampler_params, 4, 2.7f); },
                 "weight 73 \\(sampler_params\\) element 4 holds flags 2.7", nullptr},
        BadModel{"flags_minus_1", 0, nullptr, [](Model& m) { put(m, MK_INPUT_sampler_params, 4, -1.0f); },
                 "weight 73 \\(sampler_params\\) element 4 holds flags -1", nullptr},
        BadModel{"flags_nan", 0, nullptr,
                 [](Model& m) { put(m, MK_INPUT_sampler_params, 4, std::numeric_limits<float>::quiet_NaN()); },
                 "weight 73 \\(sampler_params\\) element 4 holds flags nan", nullptr},
        BadModel{"flags_1e10", 0, nullptr, [](Model& m) { put(m, MK_INPUT_sampler_params, 4, 1e10f); },
                 "weight 73 \\(sampler_params\\) element 4 holds flags 1e\\+10", nullptr},
        BadModel{"unknown_flag_0x400", 0x400, nullptr, nullptr, "element 4 holds flags 1024",
                 "flags 0x400 hold unknown bits 0x400"},
        BadModel{"sampler_params_of_five_floats", 0, nullptr, [](Model& m) { claim(m, MK_INPUT_sampler_params, 20); },
                 "weight 73 \\(sampler_params\\) must hold six floats", "weight 73"},
        BadModel{"glu3_without_its_rows", mk::FLAG_GLU3, nullptr, nullptr,
                 "weight 44 \\(enc_w_in\\).*w44_rows 512; FLAG_GLU3 atom transitions read 768 rows", "w44_rows 512"},
        BadModel{"768_rows_without_glu3", 0, [](Dims& d) { d.w44_rows = 768; }, nullptr,
                 "w44_rows 768; atom transitions without FLAG_GLU3 read 512", "w44_rows 768"},
        BadModel{"qk_ln_without_its_norms", mk::FLAG_QK_LN, nullptr, [](Model& m) { claim(m, MK_INPUT_tok_qk_ln, 0); },
                 "weight 65 \\(tok_qk_ln\\) holds 0 bytes", "weight 65"},
        BadModel{"cond_ln_without_its_norm", mk::FLAG_COND_LN, nullptr,
                 [](Model& m) { claim(m, MK_INPUT_cond_final_ln, 512); }, "weight 58 \\(cond_final_ln\\) holds 512",
                 "weight 58"},
        BadModel{"rms_without_rotary_table", mk::FLAG_RMS, nullptr, [](Model& m) { claim(m, MK_INPUT_atom_rope, 8); },
                 "weight 59 \\(atom_rope\\) holds 8", "weight 59"},
        BadModel{"chiral_without_projection", CHIRAL, nullptr, [](Model& m) { claim(m, MK_INPUT_chiral_proj, 0); },
                 "weight 68 \\(chiral_proj\\) holds 0", "weight 68"},
        // Values that index other buffers.
        BadModel{"window_atom_past_the_atoms", 0, nullptr, [](Model& m) { put<int32_t>(m, MK_INPUT_window_atoms, 130, 64); },
                 "weight 31 \\(window_atoms\\) holds 64 at position 130; valid values are at most 63", nullptr, true},
        BadModel{"atom_slot_past_the_grid", 0, nullptr, [](Model& m) { put<int32_t>(m, MK_INPUT_atom_slot, 3, 999); },
                 "weight 32 \\(atom_slot\\) holds 999 at position 3; valid values are at most 119", nullptr, true},
        BadModel{"slot_atom_past_the_atoms", 0, nullptr, [](Model& m) { put<int32_t>(m, MK_INPUT_slot_atom, 7, 64); },
                 "weight 33 \\(slot_atom\\) holds 64 at position 7", nullptr, true},
        BadModel{"first_fault_in_input_order", 0, nullptr,
                 [](Model& m) {
                   // Three inputs are faulted, window_atoms twice. The expected verdict names
                   // weight 31 at position 130: the lowest input number, and its lower position,
                   // even though position 130 was written last.
                   put<int32_t>(m, MK_INPUT_slot_atom, 2, 99);
                   put<int32_t>(m, MK_INPUT_atom_slot, 5, 120);
                   put<int32_t>(m, MK_INPUT_window_atoms, 200, 70);
                   put<int32_t>(m, MK_INPUT_window_atoms, 130, 64);
                 },
                 "weight 31 \\(window_atoms\\) holds 64 at position 130", nullptr, true},
        BadModel{"chiral_quad_slot_negative", CHIRAL, nullptr, [](Model& m) { put<int32_t>(m, MK_INPUT_chiral_quads, 2, -1); },
                 "weight 69 \\(chiral_quads\\) holds -1 at position 2; valid values are 0 to 119", nullptr, true},
        BadModel{"chiral_start_past_the_entries", CHIRAL, nullptr,
                 [](Model& m) { put<int32_t>(m, MK_INPUT_chiral_start, 10, 9); },
                 "weight 71 \\(chiral_start\\) holds 9 at position 10; valid values are 0 to 8", nullptr, true},
        BadModel{"chiral_start_descending", CHIRAL, nullptr,
                 [](Model& m) {
                   ascending_starts(m);
                   // Position 2 holds 2, so writing 1 at position 3 makes the starts descend.
                   put<int32_t>(m, MK_INPUT_chiral_start, 3, 1);
                 },
                 "weight 71 \\(chiral_start\\) holds 1 at position 3; .*none below the value before it", nullptr, true},
        BadModel{"chiral_entry_past_the_quads", CHIRAL, nullptr, [](Model& m) { put<int32_t>(m, MK_INPUT_chiral_entries, 5, 8); },
                 "weight 72 \\(chiral_entries\\) holds 8 at position 5; valid values are 0 to 7", nullptr, true},
        BadModel{"chiral_rows_without_entries", CHIRAL, nullptr,
                 [](Model& m) {
                   ascending_starts(m);
                   // With no entries, the only valid start is 0, so the 1 at position 1 is the
                   // first fault; this case is host-only.
                   claim(m, MK_INPUT_chiral_entries, 0);
                 },
                 "weight 71 \\(chiral_start\\) holds 1 at position 1; valid values are 0 to 0", nullptr},
};

std::string case_name(const ::testing::TestParamInfo<BadModel>& p) {
  std::string s = p.param.what;
  // Test names allow only letters, digits and underscores, so "flags_2.7" becomes "flags_2_7".
  for (char& ch : s) ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  return s;
}

// gtest then prints a case by its name instead of its bytes.
void PrintTo(const BadModel& c, std::ostream* os) { *os << c.what; }

class BadModels : public ::testing::TestWithParam<BadModel> {};

TEST_P(BadModels, AreRefusedNamingTheInput) { in_own_process(refuse_model, &GetParam()); }

INSTANTIATE_TEST_SUITE_P(Table, BadModels, ::testing::ValuesIn(kBadModels), case_name);

// What the configuration kernel makes of a table the host never checked, as MkSample's tables
// reach the device: the same verdict as the host's, no stage run, the caller's output all NaN.
void refuse_on_device(const void* arg) {
  // Setup runs on a sound model so the host checks pass. The bad index tables are then copied
  // straight into the device weights, and the device alone must find the fault.
  const BadModel& c = *static_cast<const BadModel*>(arg);
  Dims d = synthetic_dims_default();
  d.flags = c.flags;
  const Model good(d);
  Model bad(d);
  c.spoil(bad);
  std::vector<std::string> failed;
  if (mk_setup(d.samples, d.tokens, 0, d.atom_blocks, d.steps, good.host_weights(), good.weight_bytes()) != 0)
    finish({std::string("setup failed: ") + mk_error_message()});
  mk::State& s = mk::state();
  // The host's verdict on the bad tables is the text every device-side report must reproduce.
  const std::string host = mk::check_index_values(s.layout, bad.host_weights());
  // The weight numbers of the index tables faulted above; device cases change values only, so the
  // byte counts match the good model's.
  for (int i : {31, 32, 33, 69, 71, 72})
    cudaMemcpy(s.weights[i], bad.data[i].data(), bad.bytes[i], cudaMemcpyHostToDevice);

  float ms;
  testing::internal::CaptureStderr();
  const int status = mk_run(0, d.steps, 0, 7, nullptr, &ms, 0.0f);
  testing::internal::GetCapturedStderr();
  // The run's message must be the host verdict behind the "mk_run: " prefix.
  if (status != 1 || mk_error_message() != "mk_run: " + host)
    failed.push_back("mk_run gave " + std::to_string(status) + " with \"" + mk_error_message() +
                     "\", the host check \"" + host + "\"");

  // A run with a caller's output, as MkSample launches it.
  const size_t n = size_t(d.samples) * d.tokens * 72;
  test::DeviceBuffer<float> out(n);
  // Zeroed first, so any NaN in it must come from the refused run.
  cudaMemset(out.p, 0, n * sizeof(float));
  mk::KP kp;
  // The kernel parameters are built by hand with the caller's buffer as output, then launched
  // directly.
  mk::build_kp(kp, s.layout, const_cast<const void* const*>(s.weights.data()), s.workspace, out.p);
  kp.steps = d.steps;
  if (mk::launch_run(s.layout, s.run_params, s.workspace, s.grid_ctas, nullptr, kp) != cudaSuccess)
    failed.push_back("the refused run failed to launch");
  std::vector<float> got;
  out.download(got);
  for (float v : got)
    if (__builtin_bit_cast(uint32_t, v) != 0x7FFFFFFFu) {
      failed.push_back("an output value is not NaN");
      break;
    }
  mk::TableFault fault;
  // The device records its fault at a fixed offset in the workspace.
  cudaMemcpy(&fault, s.workspace + mk::kTableFaultOffset, sizeof fault, cudaMemcpyDeviceToHost);
  if (mk::describe_table_fault(s.layout, fault) != host) failed.push_back("the workspace verdict differs");
  mk::KP finished;
  // The workspace starts with a copy of the parameter block, whose table_fault must name the same
  // input as the fault record.
  cudaMemcpy(&finished, s.workspace, sizeof finished, cudaMemcpyDeviceToHost);
  if (finished.table_fault != fault.input) failed.push_back("the finished block does not stop the kernel");
  // A refused run must leave POS as configuration cleared it, all zeros.
  std::vector<float> pos(mk_buf_bytes(mk_buf_id("POS")) / 4);
  mk_read(mk_buf_id("POS"), pos.data(), pos.size() * 4);
  for (float v : pos)
    if (v != 0.0f) {
      failed.push_back("a stage ran: POS is not as configuration cleared it");
      break;
    }
  mk_teardown();
  finish(failed);
}

class DeviceTables : public ::testing::TestWithParam<BadModel> {};

TEST_P(DeviceTables, AreRefusedBeforeAnyStageReadsThem) { in_own_process(refuse_on_device, &GetParam()); }

// Only cases marked on_device have faults the device check can see with unchanged sizes.
std::vector<BadModel> device_faults() {
  std::vector<BadModel> out;
  for (const BadModel& c : kBadModels)
    if (c.on_device) out.push_back(c);
  return out;
}

INSTANTIATE_TEST_SUITE_P(Table, DeviceTables, ::testing::ValuesIn(device_faults()), case_name);

// Out of device memory: the failed allocation is named and called what it is, and the setup is
// gone (including the one before it).
struct Shortage {
  const char* what;
  // Kept as text because it is passed to setenv as is.
  const char* megabytes;  // of the emulated device
  const char* message;
};
void PrintTo(const Shortage& c, std::ostream* os) { *os << c.what; }

void run_short_of_memory(const void* arg) {
  const Shortage& c = *static_cast<const Shortage*>(arg);
  // Set before any runtime call of this process; overwrite 1 replaces an inherited value.
  setenv("MK_EMU_GLOBAL_MB", c.megabytes, 1);  // read at the first runtime call of this process
  std::vector<std::string> failed;
  // 23 MB for the default model, 37 MB with a second token block (of which 4 MB workspace).
  const Model fits;
  Dims d = synthetic_dims_default();
  d.token_blocks = 2;
  const Model big(d);
  if (mk_setup(d.samples, d.tokens, 0, d.atom_blocks, d.steps, fits.host_weights(), fits.weight_bytes()) != 0)
    finish({std::string("the first setup failed: ") + mk_error_message()});
  if (mk_setup(d.samples, d.tokens, 0, d.atom_blocks, d.steps, big.host_weights(), big.weight_bytes()) != 1)
    finish({"the setup fitted"});
  if (!names(mk_error_message(), c.message)) failed.push_back("the error does not say what ran out");
  size_t free_bytes = 0, total = 0;
  cudaMemGetInfo(&free_bytes, &total);
  // free equal to total means nothing allocated by the process remains, the first setup included.
  if (free_bytes != total) failed.push_back("device memory stayed allocated");
  // Every id from 0 to 28 must report size 0 after the failed setup.
  for (int id = 0; id < 29; ++id)
    if (mk_buf_bytes(id) != 0) failed.push_back("buffer " + std::to_string(id) + " kept its size");
  float ms;
  testing::internal::CaptureStderr();
  if (mk_run(0, 0, 0, 1, nullptr, &ms, 0.0f) != 1) failed.push_back("mk_run ran on the failed setup");
  testing::internal::GetCapturedStderr();
  finish(failed);
}

class OutOfMemory : public ::testing::TestWithParam<Shortage> {};

TEST_P(OutOfMemory, IsReportedAndLeavesNoSetup) { in_own_process(run_short_of_memory, &GetParam()); }

INSTANTIATE_TEST_SUITE_P(
    Table, OutOfMemory,
    ::testing::Values(Shortage{"weights", "24",
                               "^mk_setup: allocating weight [0-9]+ \\([a-z_0-9]+\\), [0-9]+ bytes: out of memory$"},
                      Shortage{"workspace", "34", "^mk_setup: allocating the workspace, [0-9]+ bytes: out of memory$"}),
    [](const auto& p) { return std::string(p.param.what); });

// A call's failure is its own: a runtime error left by someone else does not fail the next
// setup, and a bad argument is refused before anything is launched.
void run_errors_stay(const void*) {
  std::vector<std::string> failed;
  void* p = nullptr;
  // An impossible size, so the runtime records an error that the next setup must not treat as its
  // own.
  cudaMalloc(&p, size_t(1) << 62);  // leaves "out of memory" in the runtime's error state
  const Model m;
  const Dims d = m.d;
  if (mk_setup(d.samples, d.tokens, 0, d.atom_blocks, d.steps, m.host_weights(), m.weight_bytes()) != 0)
    finish({std::string("an earlier error failed the setup: ") + mk_error_message()});
  float ms;
  // A seed 5 run fills POS, the reference for the refused run below.
  if (mk_run(0, 0, 0, 5, nullptr, &ms, 0.0f) != 0) finish({std::string("the run failed: ") + mk_error_message()});
  const int pos = mk_buf_id("POS");
  std::vector<float> before(mk_buf_bytes(pos) / 4), after(before.size());
  mk_read(pos, before.data(), before.size() * 4);
  testing::internal::CaptureStderr();
  // The null elapsed_ms must be refused before launch, printing exactly this one line.
  const int status = mk_run(0, 0, 0, 6, nullptr, nullptr, 0.0f);  // another seed: other noise, had it run
  const std::string printed = testing::internal::GetCapturedStderr();
  if (status != 1 || printed != "mk_run: elapsed_ms is null\n") failed.push_back("a null elapsed_ms: " + printed);
  mk_read(pos, after.data(), after.size() * 4);
  // A different seed would have changed POS, so equal contents show the refused run launched
  // nothing.
  if (after != before) failed.push_back("the refused run changed POS: it ran");
  mk_teardown();
  finish(failed);
}

TEST(Errors, StayWithTheirCall) { in_own_process(run_errors_stay, nullptr); }

}  // namespace
