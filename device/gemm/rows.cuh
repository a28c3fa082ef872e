// Where output row r of a descriptor reads its A row: DIRECT, GATHER (slots of a token, through
// an index table) or PAIR (token pairs in pair-fragment order).
#pragma once

#include "platform.cuh"
#include "tarnvik/gemm.h"

namespace mk {

struct PairIndex {
  int i, j;  // query and key token
};

// Pair-fragment order: each 16x16 block of (query, key) pairs is 256 consecutive rows; within a
// block, lane e >> 3 holds 8 values e & 7 whose bit 0 is the key's low bit, bit 1 selects
// queries 8-15 and bit 2 keys 8-15, as in the m16n8k16 accumulator of two adjacent 8-column tiles.
MK_HOST_DEVICE PairIndex pair_of_row(int r, int pdim) {
  const int q = r / 256, e = r % 256, blocks = pdim / 16;
  const int bi = q / blocks, bj = q % blocks;
  return {16 * bi + 8 * ((e >> 1) & 1) + (e >> 5), 16 * bj + 8 * ((e >> 2) & 1) + 2 * ((e >> 3) & 3) + (e & 1)};
}

// The A row of output row r, or null for a zero row.
MK_DEVICE const bf16* a_row(const Gemm& g, int r) {
  switch (g.rows) {
    case ROWS_GATHER: {
      const int grp = r / 32, s = r % 32;
      if (s >= 24 || grp >= g.m / 32) return nullptr;
      const int t = grp % g.period, b = grp / g.period;
      const int x = g.gidx[t * 24 + s];
      return x < 0 ? nullptr : g.a + (int64_t(b) * g.gstride + x) * g.lda;
    }
    case ROWS_PAIR: {
      const PairIndex p = pair_of_row(r, g.pdim);
      if (p.i >= g.period || p.j >= g.period) return nullptr;
      return g.a + (int64_t(p.i) * g.prow + p.j) * g.lda;
    }
    default: return g.a + int64_t(r) * g.lda;
  }
}

}  // namespace mk
