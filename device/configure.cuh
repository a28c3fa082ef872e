// The configuration kernel's work: check the index tables, settle this run's sizes and seed,
// build the GEMM table, publish the finished parameter block at workspace offset 0, and clear
// the work buffers.
#pragma once

#include "block_shape.h"
#include "gemm/table.cuh"
#include "platform.cuh"
#include "tarnvik/index_tables.h"
#include "tarnvik/kp.h"
#include "tarnvik/run_params.h"

namespace mk {

// Part A, one thread: the finished block for this run.
MK_DEVICE void configure_block(KP k, const RunParams* rp, char* workspace, size_t gemm_table_offset,
                               size_t pair_logit_bytes, int grid) {
  int n = k.tokens, c = k.atom_blocks;
  if (rp) {
    if (rp->use_counts) n = rp->tokens, c = rp->atom_blocks;
    k.seed_lo = rp->seed_lo;
    k.seed_hi = rp->seed_hi;
  }
  const int tokens = n < k.tokens ? (n < 1 ? 1 : n) : (k.tokens < 1 ? 1 : k.tokens);
  const int blocks = c < k.atom_blocks ? (c < 1 ? 1 : c) : (k.atom_blocks < 1 ? 1 : k.atom_blocks);
  const int pad = padded_tokens(tokens);
  // One block of pair logits is 32 * pad^2 = 2^17 * (pad / 64)^2 bytes. Dividing in two exact
  // steps keeps the division 32-bit: a 64-bit one is a subroutine call that spills registers.
  const uint64_t units = uint64_t(pair_logit_bytes) >> 17;
  const uint32_t k64 = uint32_t(pad / 64);
  uint32_t plb = (units > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(units)) / (k64 * k64);
  if (plb > uint32_t(k.token_blocks)) plb = uint32_t(k.token_blocks);

  // Token attention deals 16 heads x query tiles over the grid: 192-row items win when they
  // need at most 1/2.5 of the dealing passes of 64-row items.
  const int S = k.samples;
  const int r192 = ceil_div(16 * S * ceil_div(tokens, 192), grid);
  const int r64 = ceil_div(16 * S * ceil_div(tokens, 64), grid);

  k.tokens = tokens;
  k.atom_blocks = blocks;
  k.atoms = 32 * blocks;
  k.tokens_pad = pad;
  k.slot_chunks = slot_chunks(tokens);
  k.pair_logit_blocks = int32_t(plb);
  k.tok_attn_322 = 2.5f * float(r192) <= float(r64) ? 1 : 0;
  k.gemm_table = reinterpret_cast<Gemm*>(workspace + gemm_table_offset);
  build_gemms(k, *reinterpret_cast<GemmTable*>(k.gemm_table), grid);
  *reinterpret_cast<KP*>(workspace) = k;
}

constexpr uint64_t kNoFault = ~uint64_t(0);

MK_DEVICE IndexSources index_sources(const KP& k) {
  return {k.window_atoms, k.atom_slot,       k.slot_atom,   k.chiral_quads, k.chiral_start,       k.chiral_entries,
          k.max_tokens,   k.max_atom_blocks, k.atom_window, k.quads,        k.chiral_entry_count, k.flags};
}

// This thread's first invalid value among positions tid, tid + 128, ... of each table, as
// table << 32 | position; tables in input order, so the least key over the CTA is the first fault.
MK_DEVICE uint64_t thread_table_fault(const KP& k) {
  IndexTable t[kIndexTables];
  const int n = index_tables(index_sources(k), t);
  for (int j = 0; j < n; ++j)
    for (int64_t p = gpu::tid(); p < t[j].count; p += kCtaThreads)
      if (!index_valid(t[j], t[j].values[p], t[j].ascending && p ? t[j].values[p - 1] : t[j].lo))
        return uint64_t(j) << 32 | uint64_t(p);
  return kNoFault;
}

// The least key of the CTA, in every thread: butterflies within each warp, then the four warp
// minima through the workspace scratch words.
MK_DEVICE uint64_t cta_least(uint64_t key, char* workspace) {
  MK_UNROLL
  for (int offset = 16; offset >= 1; offset >>= 1) {
    const uint64_t other =
        uint64_t(gpu::shfl_xor(uint32_t(key >> 32), offset)) << 32 | gpu::shfl_xor(uint32_t(key), offset);
    key = other < key ? other : key;
  }
  uint64_t* least = reinterpret_cast<uint64_t*>(workspace + kTableScanOffset);
  if (gpu::lane() == 0) gpu::stg(least + gpu::warp(), key);
  gpu::sync_cta();  // the four warp minima are written
  for (int w = 0; w < kCtaWarps; ++w) {
    const uint64_t other = gpu::ldg(least + w);
    key = other < key ? other : key;
  }
  return key;
}

// The first CTA: no stage may read an index table before its values are known to be in range.
// On a bad value the verdict goes to workspace + kTableFaultOffset, the block tells mk_kernel to
// run no stage, and the caller's output is all NaN, so a run nobody waits on cannot pass for a
// result. Then thread 0 finishes the block.
MK_DEVICE void configure_first_cta(KP k, const RunParams* rp, char* workspace, size_t gemm_table_offset,
                                   size_t pair_logit_bytes, int grid) {
  const uint64_t key = cta_least(thread_table_fault(k), workspace);
  if (key != kNoFault && k.out) {
    const int64_t n = int64_t(k.samples) * k.out_tokens * 72;
    const float nan = __builtin_bit_cast(float, 0x7FFFFFFFu);
    for (int64_t i = gpu::tid(); i < n; i += kCtaThreads) gpu::stg(k.out + i, nan);
  }
  if (gpu::tid() != 0) return;
  TableFault fault{};
  if (key != kNoFault) {
    IndexTable t[kIndexTables];
    index_tables(index_sources(k), t);
    const IndexTable& bad = t[key >> 32];
    const int32_t position = int32_t(key & 0xFFFFFFFFu);
    fault = {bad.input, position, bad.values[position], 0};
    k.table_fault = bad.input;
  }
  gpu::stg(reinterpret_cast<TableFault*>(workspace + kTableFaultOffset), fault);
  configure_block(k, rp, workspace, gemm_table_offset, pair_logit_bytes, grid);
}

// Part B, every thread: 16-byte zero stores over [begin, end), grid-strided.
MK_DEVICE void clear_buffers(char* workspace, size_t begin, size_t end, int grid) {
  auto* base = reinterpret_cast<uint4*>(workspace + begin);
  const size_t count = (end - begin) / 16;
  for (size_t e = size_t(kCtaThreads) * size_t(gpu::cta()) + size_t(gpu::tid()); e < count;
       e += size_t(kCtaThreads) * size_t(grid))
    gpu::stg(base + e, uint4{0, 0, 0, 0});
}

}  // namespace mk
