// What a GPU would punish or leave undefined must stop the emulated process with a message that
// names the kernel, the CTA, the thread and the offence.
#include <gtest/gtest.h>

#include <cstdlib>

#include "kernels.h"
#include "test_launch.h"

namespace {

using test::launch;
using test::Shape;

// One row of the table below: the misuse the kernel is told to commit, whether the launch is
// cooperative, the pattern its abort message must contain, and the CTA size.
struct MisuseCase {
  Misuse which;
  // Passed as the fourth field of the Shape; only the spin_forever row sets it.
  bool cooperative;
  const char* message;  // regular expression the abort message must match
  // The two rows that name thread 255 or thread 256 raise this to 1024, since a 128-thread CTA has
  // no such thread.
  unsigned block = 128;
};

class MisuseAborts : public ::testing::TestWithParam<MisuseCase> {
 protected:
  // The threadsafe style runs the death statement in a freshly started copy of the test binary
  // rather than in a fork of this process.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Runs inside the death-test child. If the launch returns instead of stopping the process, exit(0)
// counts as surviving, and the expectation fails.
void run_misuse(const MisuseCase& c) {
  setenv("MK_EMU_CHECK", "1", 1);  // race detection on in the child
  unsigned char* global = nullptr;
  cudaMalloc(reinterpret_cast<void**>(&global), 256);
  cudaMemset(global, 0, 256);
  // One CTA with 4096 bytes of dynamic shared memory, the size the shared_overrun message quotes.
  launch(k_misuse, Shape{1, c.block, 4096, c.cooperative}, c.which, global);
  std::exit(0);
}

TEST_P(MisuseAborts, WithItsMessage) {
  const MisuseCase& c = GetParam();
  // EXPECT_DEATH searches the output for the pattern rather than anchoring it, so this prefix must
  // appear somewhere, followed by the case's own message. The parentheses are escaped because the
  // text is a regular expression.
  const std::string where = "kernel k_misuse, CTA 0, thread [0-9]+ \\(warp [0-9]+, lane [0-9]+\\): .*";
  // The spin_forever row is matched on its message alone, without the kernel, CTA and thread
  // prefix.
  EXPECT_DEATH(run_misuse(c), c.which == Misuse::spin_forever ? c.message : where + c.message);
}

// Test names come from the enum's integer value, such as case5, so each row needs a distinct
// misuse and renumbering the enum renames the tests. The source_written pattern spans three lines
// joined by literal newlines.
INSTANTIATE_TEST_SUITE_P(
    Table, MisuseAborts,
    ::testing::Values(
        MisuseCase{Misuse::misaligned_cp_async, false, "misaligned cp.async destination"},
        MisuseCase{Misuse::misaligned_ldmatrix, false, "ldmatrix row address .* not 16-byte aligned"},
        MisuseCase{Misuse::misaligned_shared_vector, false, "misaligned shared store: 16 bytes"},
        MisuseCase{Misuse::misaligned_global_vector, false, "misaligned global vector load"},
        MisuseCase{Misuse::shared_overrun, false, "outside the launch's 4096 bytes of dynamic shared memory"},
        MisuseCase{Misuse::partial_warp_shfl, false, "wait at shfl.sync: it is entered by fewer than 32 lanes"},
        MisuseCase{Misuse::shfl_width_disagrees, false, "lanes disagree on the mode or the clamp/segment operand"},
        MisuseCase{Misuse::partial_cta_barrier, false, "not reached by every thread"},
        MisuseCase{Misuse::divergent_barrier, false, "the warp has diverged"},
        MisuseCase{Misuse::grid_barrier_not_cooperative, false, "grid barrier in a launch that is not cooperative"},
        MisuseCase{Misuse::read_before_wait, false, "before the cp.async group that fills it was waited for"},
        MisuseCase{Misuse::read_pending_group, false, "byte 16 before the cp.async group that fills it was waited for"},
        MisuseCase{Misuse::foreign_read_before_wait, false, "while thread 0's cp.async into it is outstanding"},
        MisuseCase{Misuse::foreign_read_after_wait, false, "data race at byte 0: read here, written by thread 0"},
        MisuseCase{Misuse::source_written, false,
                   "the source of a cp.async changed before its covering wait: 16 bytes at .*, for shared offset 0\n"
                   "  issued at .*kernels.cu:[0-9]+\n  waited for at .*kernels.cu:[0-9]+"},
        MisuseCase{Misuse::shared_race, false, "data race at byte 0: read here, written by thread 0"},
        MisuseCase{Misuse::write_race, false, "data race at byte 0: write here, written by thread 0"},
        MisuseCase{Misuse::warp_race, false, "data race at byte 0: read here, written by thread 0"},
        MisuseCase{Misuse::warp_barrier_across_warps, false, "data race at byte 0: read here, written by thread 0"},
        MisuseCase{Misuse::three_readers, false, "data race at byte 0: write here, read by thread 0"},
        MisuseCase{Misuse::far_thread_race, false, "data race at byte 0: read here, written by thread 256", 1024},
        MisuseCase{Misuse::far_thread_pending, false, "while thread 255's cp.async into it is outstanding", 1024},
        MisuseCase{Misuse::spin_forever, true, "deadlock: threads spin on grid-scope loads"}),
    [](const auto& p) { return "case" + std::to_string(int(p.param.which)); });

// Runs in this process, not in a child, so MK_EMU_CHECK stays set for later tests here. The synced
// variant must finish with cudaSuccess under the same checks that make warp_race abort.
TEST(Misuse, AWarpBarrierOrdersLanesOfOneWarp) {
  setenv("MK_EMU_CHECK", "1", 1);
  unsigned char* global = nullptr;
  cudaMalloc(reinterpret_cast<void**>(&global), 256);
  EXPECT_EQ(launch(k_misuse, Shape{1, 128, 4096}, Misuse::warp_synced, global), cudaSuccess);
  cudaFree(global);
}

}  // namespace
