// The workspace plan: derived model widths, the pair-logit residency, and where each of the
// 29 work buffers lives in the one workspace allocation.
#pragma once

#include <cstddef>
#include <cstdint>

#include "block_shape.h"
#include "tarnvik/index_tables.h"
#include "tarnvik/inputs.h"

namespace mk {

constexpr int kWeights = kInputs;
constexpr int kBuffers = 29;
constexpr uint64_t kGemmTableOffset = 1024;
constexpr uint64_t kBuffersBegin = 24832;  // 0x6100: after KP and the 129-entry GEMM table
constexpr uint64_t kRowPad = 128;          // slack rows after every buffer

enum Buffer : int {
  POS, XN, OUT, GRAD, CEN, KAB, NTV, SC, SCT, SCLN0, SCBF, SCH, MODS, SE, QA, SKIP, AO, ABF, AQG, AKV, ACT, TX, TX2,
  QKVG, TO, TC, TB, UPD, PLG
};
extern const char* const kBufferNames[kBuffers];

struct Layout {
  int32_t samples, tokens, atom_blocks, steps, flags;
  int32_t single_dim, token_blocks, w22_rows, w44_rows, atom_window, pair_dim, pair_full, pair_logit_blocks;
  int32_t quads, entries;  // chirality quadruples (weight 70) and entries (weight 72)
  uint64_t buf_offset[kBuffers];
  uint64_t buf_bytes[kBuffers];
  uint64_t gemm_table_offset;
  uint64_t buffers_begin;
  uint64_t buffers_end;
  uint64_t workspace_bytes;
  uint64_t smem_bytes;
};

void plan_layout(Layout& out, int samples, int tokens, int atom_blocks, int steps, int flags,
                 const std::size_t* weight_bytes);

// The process-wide pair-logit budget in bytes (MK_PL_BUDGET_MB, else a quarter of the device's
// global memory), computed once and kept.
uint64_t pair_logit_budget();

// Checks what plan_layout takes on trust: positive sizes, known flags, a token block count the
// GEMM table can hold, widths the kernels hold, and every input the kernels read under these
// flags at least as large as its shape in inputs.def (an optional one empty or exactly its shape).
// Returns null when the inputs are sound, else why not, naming the input (valid until the next
// check on this thread).
const char* check_plan_inputs(int samples, int tokens, int atom_blocks, int steps, int flags,
                              const std::size_t* weight_bytes);

// The index tables of a plan: their values bounded by its sizes, read from these weights (the host
// copies for mk_setup).
IndexSources index_sources(const Layout& layout, const void* const* weights);

// Checks every value of the index tables in host memory: null when all are valid, else the first
// invalid one with its input, position and value.
const char* check_index_values(const Layout& layout, const void* const* host_weights);

// Why a run was refused, from mk_configure's verdict (valid until the next check on this thread).
const char* describe_table_fault(const Layout& layout, const TableFault& fault);

}  // namespace mk
