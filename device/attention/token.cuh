// Token attention: per sample, head and query token, attention over all tokens biased by the
// block's pair logits, gated by G and written to TO. Flash style: each warp keeps its query rows'
// running base-2 softmax in registers while the key tiles stream through double-buffered shared
// memory together with the warp's pair-logit blocks, which are stored in score-register order.
#pragma once

#include "block_shape.h"
#include "fragments.cuh"
#include "frame.cuh"
#include "numerics.cuh"
#include "params.cuh"
#include "platform.cuh"

namespace mk {

constexpr int kTokHeads = 16;
constexpr int kTokHeadDim = 48;
constexpr int kTokWidth = kTokHeads * kTokHeadDim;  // one plane of QKVG, one row of TO
constexpr int kQkvgWidth = 4 * kTokWidth;           // Q, K, V, G planes
// log2 e / sqrt(48): the score scale with the base change folded in (bits 0x3E553B95).
constexpr float kTokScoreScale = 0.2082351f;

// One work item: 4 warps of QT 16-row query tiles, key tiles of KB 16-key blocks, ST stages.
// A stage holds the tile's K rows, its V rows (48 values + 8 spare per row, so the eight rows of
// a matrix load fall in distinct banks), then each warp's QT x KB pair-logit blocks.
template <int QT_, int KB_, int ST_>
struct TokAttn {
  static constexpr int QT = QT_, KB = KB_, kStages = ST_;
  static constexpr int kRows = 16 * QT;        // query rows per warp
  static constexpr int kQueries = 4 * kRows;   // query rows per item
  static constexpr int kKeys = 16 * KB;        // keys per tile
  static constexpr int kPitch = 112;           // bytes per K or V row
  static constexpr int kV = kKeys * kPitch;    // V rows within a stage
  static constexpr int kLogits = 2 * kV;       // pair-logit blocks within a stage
  static constexpr int kBlockBytes = 512;      // one 16 x 16 block of bf16 logits
  static constexpr int kStageBytes = kLogits + 4 * QT * KB * kBlockBytes;
  static constexpr int stage(int s) { return s * kStageBytes; }
};
static_assert(TokAttn<3, 2, 2>::kStageBytes == 19456 && TokAttn<1, 4, 2>::kStageBytes == 22528);

// One item in five phases: Q fragments, the copy issue of a key tile, the softmax state, the key
// tiles (scores, online softmax, P·V), the gated output. The phases share registers too tightly
// to be separate functions: the kernel sits at its register limit.
template <class A>
MK_DEVICE void token_attention_item(int slot, int h, int q, int b) {
  constexpr int QT = A::QT, KB = A::KB, ST = A::kStages, kPitch = A::kPitch;
  constexpr int kRowChunks = kTokHeadDim / 8;  // 16-byte pieces of one head's row
  constexpr int kCopies = 2 * A::kKeys * kRowChunks / kCtaThreads;
  static_assert(ST >= 2 && ST * A::kStageBytes <= kSmemBytes, "stages exceed the kernel's shared memory");
  static_assert(2 * A::kKeys * kRowChunks % kCtaThreads == 0, "K and V copies split evenly over the CTA");

  const int T = c_kp.tokens, P = c_kp.tokens_pad, blocks = P / 16;
  const int tid = gpu::tid(), lane = gpu::lane(), warp = gpu::warp();
  const int g = lane / 4, c = lane % 4;  // fragment row and column pair of this lane
  const int i0 = q * A::kQueries + A::kRows * warp;
  // Warp-uniform: a warp whose rows all lie past the tokens only helps with the K/V copies.
  const bool live = i0 < T;

  const bf16* rows = c_kp.qkvg + int64_t(b) * T * kQkvgWidth;  // sample b's token rows
  const bf16* logits = c_kp.plg + (int64_t(kTokHeads) * slot + h) * P * P;
  unsigned char* smem = gpu::smem();

  // ---- Q fragments ----
  // Q as A fragments, one per 16 x 16 piece. Rows past the tokens are zero and never written;
  // reading them would reach past the sample's last row into whatever follows QKVG.
  uint32_t qf[QT][3][4];
  MK_UNROLL
  for (int mi = 0; mi < QT; ++mi)
    MK_UNROLL
    for (int r = 0; r < 2; ++r) {
      const int i = i0 + 16 * mi + g + 8 * r;
      const bf16* qrow = rows + int64_t(i) * kQkvgWidth + kTokHeadDim * h + 2 * c;
      MK_UNROLL
      for (int kk = 0; kk < 3; ++kk)
        MK_UNROLL
        for (int hi = 0; hi < 2; ++hi)
          qf[mi][kk][r + 2 * hi] = i < T ? gpu::ldg(reinterpret_cast<const uint32_t*>(qrow + 16 * kk + 8 * hi)) : 0u;
    }

  // ---- copies of a key tile ----
  // Key tile t into stage st: K and V rows (zero rows past the tokens), then the warp's pair-logit
  // blocks, one 16-byte fragment per lane (zero for query blocks past the padded token count).
  auto issue = [&](int t, int st) {
    unsigned char* s = smem + A::stage(st);
    const int j0 = t * A::kKeys;
    MK_UNROLL
    for (int n = 0; n < kCopies; ++n) {
      const int u = tid + kCtaThreads * n, plane = u / (A::kKeys * kRowChunks);
      const int row = (u / kRowChunks) % A::kKeys, part = u % kRowChunks, j = j0 + row;
      const bf16* src = rows + (1 + plane) * kTokWidth + kTokHeadDim * h + 8 * part;
      gpu::cp_async16(s + plane * A::kV + row * kPitch + 16 * part, j < T ? src + int64_t(j) * kQkvgWidth : src,
                      j < T ? 16 : 0);
    }
    if (!live) return;
    MK_UNROLL
    for (int mi = 0; mi < QT; ++mi)
      MK_UNROLL
      for (int nb = 0; nb < KB; ++nb) {
        const int bi = i0 / 16 + mi, bj = t * KB + nb;
        const bf16* src = logits + (int64_t(bi) * blocks + bj) * 256 + 8 * lane;
        gpu::cp_async16(s + A::kLogits + ((warp * QT + mi) * KB + nb) * A::kBlockBytes + 16 * lane,
                        bi < blocks ? src : logits, bi < blocks ? 16 : 0);
      }
  };

  // ---- softmax state ----
  // Per query row (mi, r = rows g / g+8): running maximum, this lane's part of the running sum,
  // and the output accumulator in C-fragment layout over six 8-wide column tiles.
  float m[QT][2], l[QT][2], o[QT][6][4];
  MK_UNROLL
  for (int mi = 0; mi < QT; ++mi) {
    MK_UNROLL
    for (int r = 0; r < 2; ++r) m[mi][r] = -__builtin_huge_valf(), l[mi][r] = 0.0f;
    MK_UNROLL
    for (int n = 0; n < 6; ++n)
      MK_UNROLL
      for (int e = 0; e < 4; ++e) o[mi][n][e] = 0.0f;
  }

  // ---- key tiles ----
  const int tiles = P / A::kKeys;
  MK_UNROLL
  for (int s = 0; s < ST - 1; ++s) {
    if (s < tiles) issue(s, s);
    gpu::cp_async_commit();
  }
  for (int t = 0; t < tiles; ++t) {
    gpu::cp_async_wait<ST - 2>();
    gpu::sync_cta();  // tile t is visible to all, and everyone is done reading the stage refilled next
    if (t + ST - 1 < tiles) issue(t + ST - 1, (t + ST - 1) % ST);
    gpu::cp_async_commit();
    if (!live) continue;

    const unsigned char* s = smem + A::stage(t % ST);
    // Scores of each 16 x 16 (query, key) block as two 8-key accumulator tiles; the stored pair
    // logits line up with them register for register.
    float x[QT][2 * KB][4];
    MK_UNROLL
    for (int nb = 0; nb < KB; ++nb) {
      // K rows are B's [n][k] storage: keys are the output columns, dims the reduction. The lane
      // addresses (ldsm_b, ldsm_bt) are spelt out here and for V: as a hoisted lane offset they
      // hold registers across the key-tile loop, and the kernel spills more on sm_80-89.
      uint32_t kf[3][4];
      MK_UNROLL
      for (int kk = 0; kk < 3; ++kk)
        gpu::ldmatrix<4>(kf[kk], s + (16 * nb + lane % 8 + 8 * (lane / 16)) * kPitch + 2 * (8 * ((lane / 8) % 2) + 16 * kk));
      MK_UNROLL
      for (int mi = 0; mi < QT; ++mi) {
        float acc[2][4] = {};
        MK_UNROLL
        for (int kk = 0; kk < 3; ++kk) mma_x2(acc[0], acc[1], qf[mi][kk], kf[kk]);
        const uint4 pl = gpu::lds(reinterpret_cast<const uint4*>(
            s + A::kLogits + ((warp * QT + mi) * KB + nb) * A::kBlockBytes + 16 * lane));
        const uint32_t words[4] = {pl.x, pl.y, pl.z, pl.w};
        MK_UNROLL
        for (int e = 0; e < 8; ++e) {
          const uint32_t w = words[e / 2];
          const float logit = from_bf16(bf16(e % 2 ? w >> 16 : w & 0xFFFFu));
          x[mi][2 * nb + e / 4][e % 4] = fmaf(acc[e / 4][e % 4], kTokScoreScale, logit);
        }
      }
    }

    MK_UNROLL
    for (int mi = 0; mi < QT; ++mi) online_softmax_tile(x[mi], m[mi], l[mi], o[mi]);

    // O += P V: the probabilities' C fragments of a 16-key block are the A fragment of the next
    // product once packed to bf16; V comes through transposed matrix loads.
    MK_UNROLL
    for (int nb = 0; nb < KB; ++nb) {
      uint32_t pf[QT][4];
      MK_UNROLL
      for (int mi = 0; mi < QT; ++mi) accumulators_as_a(pf[mi], x[mi][2 * nb], x[mi][2 * nb + 1]);
      MK_UNROLL
      for (int dp = 0; dp < 3; ++dp) {
        // V rows are B's [k][n] storage: keys are the reduction, dims the output columns.
        uint32_t vf[4];
        gpu::ldmatrix<4, true>(vf, s + A::kV + (16 * nb + lane % 16) * kPitch + 2 * (16 * dp + 8 * (lane / 16)));
        MK_UNROLL
        for (int mi = 0; mi < QT; ++mi) mma_x2(o[mi][2 * dp], o[mi][2 * dp + 1], pf[mi], vf);
      }
    }
  }
  gpu::sync_cta();  // the next item's first copies overwrite stage 0
  if (!live) return;

  // ---- gated output ----
  MK_UNROLL
  for (int mi = 0; mi < QT; ++mi)
    MK_UNROLL
    for (int r = 0; r < 2; ++r) {
      const float inv = softmax_inverse_sum(l[mi][r]);
      const int i = i0 + 16 * mi + g + 8 * r;
      if (i >= T) continue;
      const bf16* gate = rows + int64_t(i) * kQkvgWidth + 3 * kTokWidth + kTokHeadDim * h + 2 * c;
      bf16* out = c_kp.to + (int64_t(b) * T + i) * kTokWidth + kTokHeadDim * h + 2 * c;
      MK_UNROLL
      for (int n = 0; n < 6; ++n) {
        const uint32_t gv = gpu::ldg(reinterpret_cast<const uint32_t*>(gate + 8 * n));
        const float lo = o[mi][n][2 * r] * inv * from_bf16(bf16(gv & 0xFFFFu));
        const float hi = o[mi][n][2 * r + 1] * inv * from_bf16(bf16(gv >> 16));
        gpu::stg(reinterpret_cast<uint32_t*>(out + 8 * n), to_bf16x2(lo, hi));
      }
    }
}

// A function of its own per shape: with both shapes in one body the register allocator budgets
// for the pair and spills.
template <class A>
MK_STAGE void token_attention_items(Deal& deal, int slot) {
  const int S = c_kp.samples, tiles = ceil_div(c_kp.tokens, A::kQueries);
  deal.each(kTokHeads * S * tiles,
            [&](int w) { token_attention_item<A>(slot, (w / S) % kTokHeads, w / (kTokHeads * S), w % S); });
}

// The attention stage of token block l; its pair logits sit in PLG slot l mod nPL.
MK_DEVICE void token_attention(Deal& deal, int l) {
  const int slot = l % c_kp.pair_logit_blocks;
  if (c_kp.tok_attn_322)
    token_attention_items<TokAttn<3, 2, 2>>(deal, slot);
  else
    token_attention_items<TokAttn<1, 4, 2>>(deal, slot);
}

}  // namespace mk
