// The GEMM descriptor and the fixed table of them in the workspace. One descriptor computes
// acc(r, j) = sum_k A(r, k) * B(j, k) in bf16 with float accumulation and applies one epilogue.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kp.h"

namespace mk {

// Epilogue kinds.
enum Epi : int32_t {
  EPI_STORE = 0,
  EPI_STORE_ACT = 1,
  EPI_F32 = 2,
  EPI_PLANES = 3,
  EPI_GATED = 4,
  EPI_GLU = 5,
  EPI_SLOT_MEAN = 6,
  EPI_ACCUM = 7,
  EPI_PAIR_LOGITS = 8,
};

// A-row modes.
enum Rows : int32_t { ROWS_DIRECT = 0, ROWS_GATHER = 1, ROWS_PAIR = 2 };

struct Gemm {
  const bf16* a;
  const bf16* b;
  void* c;
  const float* bias;
  int32_t lda;
  int32_t ldc;
  int32_t m;
  int32_t n;
  int32_t k;
  int32_t epi;
  int32_t rows;
  int32_t tile;
  int32_t sig_from;
  int32_t bias_n;
  int32_t glu;
  int32_t period;
  const bf16* gate;
  const float* scale;
  const float* resid;
  int32_t planes;
  int32_t plane0;
  uint32_t sig_mask;
  const int32_t* gidx;
  int32_t gstride;
  int32_t pdim;
  int32_t prow;
  const float* stats;  // (mean, reciprocal std) pairs
  const float* wsum;
  const float* wbias;
  const float* kmask;
  const bf16* pbias;
};
static_assert(offsetof(Gemm, lda) == 32);
static_assert(offsetof(Gemm, gate) == 80);
static_assert(offsetof(Gemm, planes) == 104);
static_assert(offsetof(Gemm, sig_mask) == 112);
static_assert(offsetof(Gemm, gidx) == 120);
static_assert(offsetof(Gemm, gstride) == 128);
static_assert(offsetof(Gemm, stats) == 144);
static_assert(offsetof(Gemm, pbias) == 176);
static_assert(sizeof(Gemm) == 184, "a descriptor is 184 bytes");

// Table entries: 0-8 fixed, four per token block from 9, pair-logit chunks from 105.
constexpr int kGemmEntries = 129;
constexpr int kMaxTokenBlocks = 24;
constexpr int kGemmBlockBase = 9;
constexpr int kGemmPairLogitBase = 105;
constexpr int gemm_block_entry(int block, int which) { return kGemmBlockBase + 4 * block + which; }

struct GemmTable {
  Gemm e[kGemmEntries];
};
static_assert(sizeof(GemmTable) == 23736);
static_assert(kGemmBlockBase + 4 * kMaxTokenBlocks == kGemmPairLogitBase);

}  // namespace mk
