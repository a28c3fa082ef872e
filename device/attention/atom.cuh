// Atom local attention: every 32-atom query block of a sample attends to its own window of N key
// slots (N = 128 or 192), each slot naming an atom of the same sample or nothing, with a
// precomputed pair bias, a mask term and gated head outputs. Reads AQG (Q, G) and AKV (K, V),
// writes AO.
//
// One warp per head: each warp gathers its window's keys into its own double-buffered stages and
// keeps its own softmax state, so an item has no CTA barrier and warps never wait for each other.
#pragma once

#include <cmath>
#include <cstdint>

#include "fragments.cuh"
#include "frame.cuh"
#include "numerics.cuh"
#include "params.cuh"
#include "platform.cuh"

namespace mk {

constexpr int kAtomHeads = 4;
constexpr int kAtomHeadDim = 32;
constexpr int kAtomQueries = 32;       // query atoms per block and item
constexpr int kAtomKeyTile = 32;       // window slots per key tile, one per lane
constexpr int kAtomQkvWidth = 256;     // AQG and AKV row length: Q|G and K|V, four heads each
constexpr int kAtomOutWidth = 128;     // AO row length
constexpr int kAtomPitch = 80;         // 32 bf16 + 16 spare bytes: conflict-free matrix loads
constexpr int kAtomPlane = kAtomKeyTile * kAtomPitch;   // the tile's K rows, then its V rows
constexpr int kAtomStage = 2 * kAtomPlane;
constexpr int kAtomWarpBytes = 2 * kAtomStage;          // two stages per warp
constexpr float kAtomScoreScale = 0.17677669f;          // 1/sqrt(32)
constexpr float kAtomMaskScale = 1e9f;
static_assert(kAtomWarpBytes == 10240 && kAtomHeads * kAtomWarpBytes == 40960);
static_assert(kAtomHeads * kAtomHeadDim == kAtomOutWidth);

// One item: warp h computes head h of query atoms 32q ... 32q+31 of sample b. Lane (g, t4) =
// (lane / 4, lane % 4) owns query rows g and g + 8 of each 16-row half (fragments.cuh).
template <int N>
MK_DEVICE void atom_attention_item(const AtomW& w, int blk, int q, int b) {
  static_assert(N % kAtomKeyTile == 0);
  constexpr int kTiles = N / kAtomKeyTile, kKeyBlocks = N / 16;
  const int lane = gpu::lane(), h = gpu::warp(), g = lane / 4, t4 = lane % 4;
  const int atoms = kAtomQueries * c_kp.atom_blocks;
  const int64_t row0 = int64_t(b) * atoms + kAtomQueries * q;

  // Q as A fragments [half][k step], and A_i = (a_i - 1) * 1e9 for the lane's rows [half][g, g+8].
  uint32_t qf[2][2][4];
  float amask[2][2];
  MK_UNROLL
  for (int hf = 0; hf < 2; ++hf) {
    const bf16* lo = c_kp.aqg + (row0 + 16 * hf + g) * kAtomQkvWidth + kAtomHeadDim * h + 2 * t4;
    const bf16* hi = lo + 8 * kAtomQkvWidth;
    MK_UNROLL
    for (int ks = 0; ks < 2; ++ks) {
      qf[hf][ks][0] = gpu::ldg(reinterpret_cast<const uint32_t*>(lo + 16 * ks));
      qf[hf][ks][1] = gpu::ldg(reinterpret_cast<const uint32_t*>(hi + 16 * ks));
      qf[hf][ks][2] = gpu::ldg(reinterpret_cast<const uint32_t*>(lo + 16 * ks + 8));
      qf[hf][ks][3] = gpu::ldg(reinterpret_cast<const uint32_t*>(hi + 16 * ks + 8));
    }
    MK_UNROLL
    for (int r = 0; r < 2; ++r)
      amask[hf][r] = (c_kp.atom_mask[kAtomQueries * q + 16 * hf + g + 8 * r] - 1.0f) * kAtomMaskScale;
  }

  const int32_t* window = c_kp.window_atoms + int64_t(q) * N;
  const float* key_mask = c_kp.window_key_mask + int64_t(q) * N + 2 * t4;
  // The lane's 8 pair-bias values of block (half, key block) lie at pair + (half * N/16 + key block) * 256.
  const float* pair = static_cast<const float*>(w.pair) +
                      ((int64_t(blk) * c_kp.max_atom_blocks + q) * kAtomHeads + h) * 2 * kKeyBlocks * 256 + 8 * lane;
  unsigned char* stages = gpu::smem() + h * kAtomWarpBytes;

  // Lane l gathers slot 32·tile + l: the K and V of head h of its atom, or zeros for an empty
  // slot. An index beyond the run's atoms is no atom of this sample and is read as empty too.
  const bf16* kv = c_kp.akv + int64_t(b) * atoms * kAtomQkvWidth + kAtomHeadDim * h;
  auto issue = [&](int tile) {
    const int x = window[kAtomKeyTile * tile + lane];
    const bool real = x >= 0 && x < atoms;
    const bf16* src = kv + int64_t(real ? x : 0) * kAtomQkvWidth;
    unsigned char* dst = stages + (tile % 2) * kAtomStage + lane * kAtomPitch;
    MK_UNROLL
    for (int c = 0; c < 4; ++c) {
      gpu::cp_async16(dst + 16 * c, src + 8 * c, real ? 16 : 0);
      gpu::cp_async16(dst + kAtomPlane + 16 * c, src + kAtomOutWidth + 8 * c, real ? 16 : 0);
    }
  };

  float o[2][4][4] = {}, m[2][2], l[2][2] = {};
  MK_UNROLL
  for (int hf = 0; hf < 2; ++hf) m[hf][0] = m[hf][1] = -INFINITY;

  issue(0);
  gpu::cp_async_commit();
  for (int tile = 0; tile < kTiles; ++tile) {
    // The stage refilled here was last read by the matrix loads of tile - 1, on every lane.
    gpu::sync_warp();
    if (tile + 1 < kTiles) issue(tile + 1);
    gpu::cp_async_commit();
    gpu::cp_async_wait<1>();
    gpu::sync_warp();
    const unsigned char* ks_rows = stages + (tile % 2) * kAtomStage;
    const unsigned char* vs_rows = ks_rows + kAtomPlane;

    // Scores s[half][8-key tile][accumulator] = Q·Kᵀ.
    float s[2][4][4] = {};
    MK_UNROLL
    for (int nj = 0; nj < 2; ++nj)
      MK_UNROLL
      for (int kk = 0; kk < 2; ++kk) {
        // K rows are B's [n][k] storage: slots are the output columns, dims the reduction.
        uint32_t kf[4];
        gpu::ldmatrix<4>(kf, ks_rows + 16 * nj * kAtomPitch + 2 * 16 * kk + ldsm_b(kAtomPitch));
        MK_UNROLL
        for (int hf = 0; hf < 2; ++hf) mma_x2(s[hf][2 * nj], s[hf][2 * nj + 1], qf[hf][kk], kf);
      }

    // Base-2 logits. Accumulator c of 8-key tile j is slot 8j + 2·t4 + c % 2 of row half c / 2;
    // the pair bias of a 16x16 block holds tiles 2kb and 2kb + 1 in that order.
    float kn[4][2];
    MK_UNROLL
    for (int j = 0; j < 4; ++j) {
      const float2 k2 = gpu::ldg(reinterpret_cast<const float2*>(key_mask + kAtomKeyTile * tile + 8 * j));
      kn[j][0] = k2.x;
      kn[j][1] = k2.y;
    }
    MK_UNROLL
    for (int hf = 0; hf < 2; ++hf)
      MK_UNROLL
      for (int kb = 0; kb < 2; ++kb) {
        const float* p = pair + (hf * kKeyBlocks + 2 * tile + kb) * 256;
        const float4 p0 = gpu::ldg(reinterpret_cast<const float4*>(p));
        const float4 p1 = gpu::ldg(reinterpret_cast<const float4*>(p + 4));
        const float pv[8] = {p0.x, p0.y, p0.z, p0.w, p1.x, p1.y, p1.z, p1.w};
        MK_UNROLL
        for (int jj = 0; jj < 2; ++jj)
          MK_UNROLL
          for (int c = 0; c < 4; ++c) {
            float& x = s[hf][2 * kb + jj][c];
            x = kLog2e * (pv[4 * jj + c] + x * kAtomScoreScale + amask[hf][c / 2] * (kn[2 * kb + jj][c % 2] - 1.0f));
          }
      }

    MK_UNROLL
    for (int hf = 0; hf < 2; ++hf) online_softmax_tile(s[hf], m[hf], l[hf], o[hf]);

    // O += P·V: the probabilities of 16 slots, as bf16 pairs, are one A fragment per half.
    MK_UNROLL
    for (int kb = 0; kb < 2; ++kb) {
      uint32_t pa[2][4];
      MK_UNROLL
      for (int hf = 0; hf < 2; ++hf) accumulators_as_a(pa[hf], s[hf][2 * kb], s[hf][2 * kb + 1]);
      MK_UNROLL
      for (int dp = 0; dp < 2; ++dp) {
        // V rows are B's [k][n] storage: slots are the reduction, dims the output columns.
        uint32_t vf[4];
        gpu::ldmatrix<4, true>(vf, vs_rows + 16 * kb * kAtomPitch + 2 * 16 * dp + ldsm_bt(kAtomPitch));
        MK_UNROLL
        for (int hf = 0; hf < 2; ++hf) mma_x2(o[hf][2 * dp], o[hf][2 * dp + 1], pa[hf], vf);
      }
    }
  }

  // out = O·(1/ℓ)·G, every row of the block.
  MK_UNROLL
  for (int hf = 0; hf < 2; ++hf)
    MK_UNROLL
    for (int r = 0; r < 2; ++r) {
      const float inv = softmax_inverse_sum(l[hf][r]);
      const int64_t row = row0 + 16 * hf + g + 8 * r;
      const bf16* gate = c_kp.aqg + row * kAtomQkvWidth + kAtomOutWidth + kAtomHeadDim * h + 2 * t4;
      bf16* out = c_kp.ao + row * kAtomOutWidth + kAtomHeadDim * h + 2 * t4;
      MK_UNROLL
      for (int dt = 0; dt < 4; ++dt) {
        const uint32_t gp = gpu::ldg(reinterpret_cast<const uint32_t*>(gate + 8 * dt));
        const float g0 = from_bf16(uint16_t(gp)), g1 = from_bf16(uint16_t(gp >> 16));
        gpu::stg(reinterpret_cast<uint32_t*>(out + 8 * dt),
                 to_bf16x2(o[hf][dt][2 * r] * inv * g0, o[hf][dt][2 * r + 1] * inv * g1));
      }
    }
}

// The attention stage of atom block blk of one atom transformer: item w is query block w mod C of
// sample w div C.
MK_STAGE void atom_attention(Deal& deal, const AtomW& w, int blk) {
  const int blocks = c_kp.atom_blocks, items = c_kp.samples * blocks;
  if (c_kp.atom_window == 192)
    deal.each(items, [&](int i) { atom_attention_item<192>(w, blk, i % blocks, i / blocks); });
  else
    deal.each(items, [&](int i) { atom_attention_item<128>(w, blk, i % blocks, i / blocks); });
}

}  // namespace mk
