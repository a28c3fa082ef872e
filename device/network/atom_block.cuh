// The atom transformer block: adaptive norm and projection to queries, gates, keys and values;
// local attention; output projection, gated transition and the layer's tail. Encoder and
// decoder run the same code on their own weight records.
//
// An item is 64 rows, 16 per warp, held in registers in the m16n8k16 accumulator layout
// (fragments.cuh): lane (g, q) owns rows g and g + 8 of every 8-column tile nt. Two adjacent
// tiles of that layout are exactly one k step of the A operand, so activations become MMA
// operands without shuffles, and a row's sums are quad sums.
// Weights stream through a ring of shared-memory slots; norm, projection, activation and residual
// update never leave the registers.
#pragma once

#include <cmath>
#include <cstdint>
#include <type_traits>

#include "attention/atom.cuh"
#include "block_shape.h"
#include "fragments.cuh"
#include "frame.cuh"
#include "numerics.cuh"
#include "params.cuh"
#include "platform.cuh"

namespace mk {

// What the last stage of an atom layer adds after the residual update.
enum MlpTail : int {
  TAIL_NONE = 0,  // nothing
  TAIL_SKIP = 1,  // SKIP and ABF (last encoder layer)
  TAIL_UPD = 2,   // the coordinate update UPD (last decoder layer)
};

namespace atom_block_detail {

constexpr int kWidth = 128;          // QA row, and the input features of every projection
constexpr int kItemRows = 64;        // rows per item, 16 per warp
constexpr int kWarpRows = 16;
constexpr int kTiles = kWidth / 8;   // 8-column accumulator tiles per 128-wide row
constexpr int kPitch = 272;          // bytes per streamed weight row: 128 bf16 + 16 spare
constexpr int kOutPitch = 48;        // bytes per w_out slice row: 16 bf16 + 16 spare
constexpr int kTileRows = 32;        // weight rows (outputs) of a projection stage
constexpr int kAdalnWidth = 1024;    // eight 128-wide vectors per compact atom
constexpr float kQkEps = 1e-5f;      // the affine query/key norm and the UPD norm
constexpr float kHeadEps = 0x1p-23f; // per-head RMS of queries and keys

// adaln vector offsets within an atom's row.
constexpr int kAq = 0, kBq = 128, kAkv = 256, kBkv = 384, kAt = 512, kBt = 640, kGa = 768, kGt = 896;

// Projection ring: five slots of 32 x 128, four stages in flight.
constexpr int kProjSlot = kTileRows * kPitch;
constexpr int kProjSlots = 5;
constexpr int kProjAhead = 4;
constexpr int kProjStages = 16;
static_assert(kProjSlot == 8704 && kProjSlots * kProjSlot == 43520);

// Transition ring per factor count P: P·16 rows of w_in and a 128 x 16 slice of w_out per slot.
template <int P>
struct MlpRing {
  static constexpr int kInBytes = 16 * kPitch;                      // one factor's 16 rows
  static constexpr int kOutOffset = P * kInBytes;
  static constexpr int kSlot = kOutOffset + kWidth * kOutPitch;     // bytes
  static constexpr int kSlots = 44544 / kSlot;
  static constexpr int kAhead = kSlots - 1;
  static constexpr int kStages = 4 + 16;                            // w_o tiles, then hidden slices
  static_assert(kSlot % 16 == 0 && kSlot >= kProjSlot);
};
static_assert(MlpRing<2>::kSlots == 3 && MlpRing<2>::kSlots * MlpRing<2>::kSlot == 44544);
static_assert(MlpRing<3>::kSlots == 2 && MlpRing<3>::kSlots * MlpRing<3>::kSlot == 38400);

// A row-block of the item in accumulator layout: x[nt][c] is row g + 8·(c / 2), column
// 8·nt + 2q + c % 2.
using RowBlock = float[kTiles][4];

// Where the lane's two rows (g, g + 8) read a 128-wide float vector.
struct RowPtr {
  const float* p[2];
  MK_DEVICE RowPtr at(int offset) const { return {{p[0] + offset, p[1] + offset}}; }
};

// The two accumulator rows a lane owns in a 16-row tile: row, compact atom, its QA row and its
// layer's eight modulation vectors.
struct LaneRows {
  int row[2], atom[2];
  RowPtr x_at, mod;
};
MK_DEVICE LaneRows lane_rows(const AtomW& w, int l, int base, int atoms) {
  LaneRows lr;
  MK_UNROLL
  for (int r = 0; r < 2; ++r) {
    lr.row[r] = base + gpu::lane() / 4 + 8 * r;
    lr.atom[r] = lr.row[r] % atoms;
    lr.x_at.p[r] = c_kp.qa + int64_t(lr.row[r]) * kWidth;
    lr.mod.p[r] = w.adaln + (int64_t(l) * c_kp.max_atoms + lr.atom[r]) * kAdalnWidth;
  }
  return lr;
}

// Row helpers work on one of the lane's two rows at a time (R = 0: row g, R = 1: row g + 8), so a
// caller can build an operand row by row and hold half the values at its peak.

// Row R of a row block into the A operand of the next projection: A-fragment registers R and
// 2 + R of each k step hold its tiles 2kk and 2kk + 1.
template <int R>
MK_DEVICE void row_as_a(uint32_t (&a)[kTiles / 2][4], const RowBlock& x) {
  MK_UNROLL
  for (int kk = 0; kk < kTiles / 2; ++kk) {
    a[kk][R] = gpu::pack_bf16x2(x[2 * kk][2 * R], x[2 * kk][2 * R + 1]);
    a[kk][2 + R] = gpu::pack_bf16x2(x[2 * kk + 1][2 * R], x[2 * kk + 1][2 * R + 1]);
  }
}

// Norm over the 128 columns of row R, no affine: the mean is subtracted unless `rms`; two
// passes, then a correctly rounded square root and a correctly rounded reciprocal.
template <int R>
MK_DEVICE void norm_row(RowBlock& x, bool rms, float eps) {
  float mean = 0.0f;
  if (!rms) {
    float s = 0.0f;
    MK_UNROLL
    for (int nt = 0; nt < kTiles; ++nt) s += x[nt][2 * R] + x[nt][2 * R + 1];
    mean = quad_sum(s) * (1.0f / kWidth);
  }
  float v = 0.0f;
  MK_UNROLL
  for (int nt = 0; nt < kTiles; ++nt) {
    const float d0 = x[nt][2 * R] - mean, d1 = x[nt][2 * R + 1] - mean;
    v += d0 * d0 + d1 * d1;
  }
  const float rstd = 1.0f / sqrtf(quad_sum(v) * (1.0f / kWidth) + eps);
  MK_UNROLL
  for (int nt = 0; nt < kTiles; ++nt) {
    x[nt][2 * R] = (x[nt][2 * R] - mean) * rstd;
    x[nt][2 * R + 1] = (x[nt][2 * R + 1] - mean) * rstd;
  }
}

// The 128 float columns of row R from `row`.
template <int R>
MK_DEVICE void load_row(RowBlock& x, const float* row) {
  MK_UNROLL
  for (int nt = 0; nt < kTiles; ++nt) {
    const float2 v = gpu::ldg(reinterpret_cast<const float2*>(row + frag_col(nt)));
    x[nt][2 * R] = v.x;
    x[nt][2 * R + 1] = v.y;
  }
}

// Row R ⊙ scale + shift.
template <int R>
MK_DEVICE void modulate_row(RowBlock& x, const float* scale, const float* shift) {
  MK_UNROLL
  for (int nt = 0; nt < kTiles; ++nt) {
    const float2 a = gpu::ldg(reinterpret_cast<const float2*>(scale + frag_col(nt)));
    const float2 b = gpu::ldg(reinterpret_cast<const float2*>(shift + frag_col(nt)));
    x[nt][2 * R] = x[nt][2 * R] * a.x + b.x;
    x[nt][2 * R + 1] = x[nt][2 * R + 1] * a.y + b.y;
  }
}

MK_DEVICE void norm_rows(RowBlock& x, bool rms, float eps) {
  norm_row<0>(x, rms, eps);
  norm_row<1>(x, rms, eps);
}

// acc (NT tiles of 8 outputs) += A · Wᵀ over K = 16·KS features, W rows (outputs) in shared
// memory at `pitch` bytes.
template <int NT, int KS>
MK_DEVICE void product(float (&acc)[NT][4], const uint32_t (&a)[KS][4], const unsigned char* w, int pitch) {
  static_assert(NT % 2 == 0);
  MK_UNROLL
  for (int kk = 0; kk < KS; ++kk)
    MK_UNROLL
    for (int nj = 0; nj < NT / 2; ++nj) {
      uint32_t b[4];
      gpu::ldmatrix<4>(b, w + 16 * nj * pitch + 2 * 16 * kk + ldsm_b(pitch));
      mma_x2(acc[2 * nj], acc[2 * nj + 1], a[kk], b);
    }
}

// 32 weight rows x 128 features (8 KB) into a slot at kPitch: four 16-byte copies per thread.
MK_DEVICE void copy_tile(unsigned char* slot, const bf16* rows) {
  // Thread t copies piece t % 16 of rows t / 16 + 8i: one base address, constant steps.
  const unsigned t = unsigned(gpu::tid());
  const bf16* src = rows + (t / 16) * kWidth + 8 * (t % 16);
  unsigned char* dst = slot + (t / 16) * kPitch + 16 * (t % 16);
  MK_UNROLL
  for (int i = 0; i < 4; ++i) gpu::cp_async16(dst + i * 8 * kPitch, src + i * 8 * kWidth);
}

// Query/key normalisation of a 128-wide projection (Q after its bias, or K): the affine layer
// norm with FLAG_QK_LN; else, with FLAG_RMS, per-head RMS and the rotary table; else nothing.
MK_DEVICE void qk_norm(RowBlock& x, const float* gamma, const float* beta, const int (&atom)[2]) {
  const int flags = c_kp.flags;
  if (flags & FLAG_QK_LN) {
    norm_rows(x, false, kQkEps);
    MK_UNROLL
    for (int nt = 0; nt < kTiles; ++nt) {
      const float2 gm = gpu::ldg(reinterpret_cast<const float2*>(gamma + frag_col(nt)));
      const float2 bt = gpu::ldg(reinterpret_cast<const float2*>(beta + frag_col(nt)));
      MK_UNROLL
      for (int r = 0; r < 2; ++r) {
        x[nt][2 * r] = x[nt][2 * r] * gm.x + bt.x;
        x[nt][2 * r + 1] = x[nt][2 * r + 1] * gm.y + bt.y;
      }
    }
  } else if (flags & FLAG_RMS) {
    // Head h is tiles 4h ... 4h + 3; rotary pairs (i, i + 16) sit in tiles 4h + j and 4h + j + 2.
    MK_UNROLL
    for (int r = 0; r < 2; ++r) {
      const float* rope = c_kp.atom_rope + int64_t(atom[r]) * 32;
      float cs[2][2], sn[2][2];
      MK_UNROLL
      for (int j = 0; j < 2; ++j) {
        const float2 c2 = gpu::ldg(reinterpret_cast<const float2*>(rope + frag_col(j)));
        const float2 s2 = gpu::ldg(reinterpret_cast<const float2*>(rope + 16 + frag_col(j)));
        cs[j][0] = c2.x, cs[j][1] = c2.y, sn[j][0] = s2.x, sn[j][1] = s2.y;
      }
      MK_UNROLL
      for (int h = 0; h < 4; ++h) {
        float ss = 0.0f;
        MK_UNROLL
        for (int j = 0; j < 4; ++j) ss += x[4 * h + j][2 * r] * x[4 * h + j][2 * r] + x[4 * h + j][2 * r + 1] * x[4 * h + j][2 * r + 1];
        const float inv = 1.0f / sqrtf(quad_sum(ss) * (1.0f / 32) + kHeadEps);
        MK_UNROLL
        for (int j = 0; j < 4; ++j) {
          x[4 * h + j][2 * r] *= inv;
          x[4 * h + j][2 * r + 1] *= inv;
        }
        MK_UNROLL
        for (int j = 0; j < 2; ++j)
          MK_UNROLL
          for (int e = 0; e < 2; ++e) {
            float& lo = x[4 * h + j][2 * r + e];
            float& hi = x[4 * h + j + 2][2 * r + e];
            const float a = lo, b = hi;
            lo = cs[j][e] * a - sn[j][e] * b;
            hi = sn[j][e] * a + cs[j][e] * b;
          }
      }
    }
  }
}

// The A operand of one side of the projection from the QA rows: bf16(x̂ ⊙ A_q + B_q) for the
// queries and gates; bf16(x̂ ⊙ A_kv + B_kv) for the keys and values, where with FLAG_KV_RENORM x̂
// is the norm of the query side's operand as the tensor cores see it.
template <int R>
MK_DEVICE void side_operand_row(uint32_t (&a)[kTiles / 2][4], const float* x_at, const float* mod, bool kv, int flags) {
  const bool rms = flags & FLAG_RMS;
  RowBlock x;
  load_row<R>(x, x_at);
  norm_row<R>(x, rms, c_kp.atom_norm_eps);
  if (!kv || (flags & FLAG_KV_RENORM)) modulate_row<R>(x, mod + kAq, mod + kBq);
  if (kv) {
    if (flags & FLAG_KV_RENORM) {
      MK_UNROLL
      for (int nt = 0; nt < kTiles; ++nt)
        MK_UNROLL
        for (int e = 0; e < 2; ++e) x[nt][2 * R + e] = gpu::bf2f(gpu::f2bf(x[nt][2 * R + e]));
      norm_row<R>(x, rms, c_kp.atom_norm_eps);
    }
    modulate_row<R>(x, mod + kAkv, mod + kBkv);
  }
  row_as_a<R>(a, x);
}

MK_DEVICE void side_operand(uint32_t (&a)[kTiles / 2][4], RowPtr x_at, RowPtr mod, bool kv, int flags) {
  side_operand_row<0>(a, x_at.p[0], mod.p[0], kv, flags);
  side_operand_row<1>(a, x_at.p[1], mod.p[1], kv, flags);
}

// Stores NT tiles of each row as bf16 (storage rounding) from column col0 of base[r].
template <int NT>
MK_DEVICE void store_bf16(bf16* const (&base)[2], int col0, const float (&x)[NT][4]) {
  MK_UNROLL
  for (int nt = 0; nt < NT; ++nt)
    MK_UNROLL
    for (int r = 0; r < 2; ++r)
      gpu::stg(reinterpret_cast<uint32_t*>(base[r] + col0 + frag_col(nt)), to_bf16x2(x[nt][2 * r], x[nt][2 * r + 1]));
}

// RowBlock r0 ... r0 + 63 of the projection: AQG = [norm'd Q | sigmoid gates], AKV = [norm'd K | V].
// A warp whose rows would pass the end recomputes the last 16 rows instead, so every warp keeps
// the full MMA shape, but leaves their stores to the warp that owns them: no two threads write
// the same bytes. rows >= 16, a multiple of 16 (whole atom blocks), so a warp owns all of its
// rows or none.
MK_DEVICE void atom_proj_item(const AtomW& w, int l, int r0, int rows) {
  unsigned char* smem = gpu::smem();
  const int flags = c_kp.flags, atoms = c_kp.atoms;
  const int base = r0 + kWarpRows * gpu::warp() < rows - kWarpRows ? r0 + kWarpRows * gpu::warp() : rows - kWarpRows;
  const bool owner = r0 + kWarpRows * gpu::warp() < rows;
  const bf16* w_qg = w.w_qg + int64_t(l) * 2 * kWidth * kWidth;
  const bf16* w_kv = w.w_kv + int64_t(l) * 2 * kWidth * kWidth;

  // Stages 0-7: w_qg rows 32k ... 32k + 31; stages 8-15: w_kv rows likewise.
  auto issue = [&](int s) {
    if (s < kProjStages)
      copy_tile(smem + (s % kProjSlots) * kProjSlot, (s < 8 ? w_qg : w_kv) + (s % 8) * kTileRows * kWidth);
    gpu::cp_async_commit();
  };
  MK_UNROLL
  for (int s = 0; s < kProjAhead; ++s) issue(s);

  auto [row, atom, x_at, mod] = lane_rows(w, l, base, atoms);

  bf16 *qg_row[2], *kv_row[2];
  MK_UNROLL
  for (int r = 0; r < 2; ++r) {
    qg_row[r] = c_kp.aqg + int64_t(row[r]) * 2 * kWidth;
    kv_row[r] = c_kp.akv + int64_t(row[r]) * 2 * kWidth;
  }
  const float* qk_ln = w.qk_ln + int64_t(l) * 4 * kWidth;

  // Parts Q, G, K, V of four stages each; Q and K gather all 128 columns before their norm. The
  // key/value operand is built only once the query side is done with its own, so the two never
  // hold registers at the same time.
  uint32_t a[kTiles / 2][4];
  RowBlock full;
  MK_UNROLL
  for (int part = 0; part < 4; ++part) {
    if (part == 0 || part == 2) side_operand(a, x_at, mod, part == 2, flags);
    MK_UNROLL
    for (int j = 0; j < 4; ++j) {
      const int s = 4 * part + j;
      gpu::cp_async_wait<kProjAhead - 1>();
      gpu::sync_cta();  // stage s has landed for every thread, and stage s - 1's slot is free
      issue(s + kProjAhead);
      float acc[4][4] = {};
      product(acc, a, smem + (s % kProjSlots) * kProjSlot, kPitch);
      if (part % 2 == 0) {
        MK_UNROLL
        for (int nt = 0; nt < 4; ++nt)
          MK_UNROLL
          for (int c = 0; c < 4; ++c) full[4 * j + nt][c] = acc[nt][c];
      } else {
        if (part == 1)
          MK_UNROLL
          for (int nt = 0; nt < 4; ++nt)
            MK_UNROLL
            for (int c = 0; c < 4; ++c) acc[nt][c] = sigmoid(acc[nt][c]);
        if (owner) store_bf16(part == 1 ? qg_row : kv_row, kWidth + kTileRows * j, acc);
      }
    }
    if (part == 0) {
      const float* b_q = w.b_q + int64_t(l) * kWidth;
      MK_UNROLL
      for (int nt = 0; nt < kTiles; ++nt) {
        const float2 b = gpu::ldg(reinterpret_cast<const float2*>(b_q + frag_col(nt)));
        MK_UNROLL
        for (int r = 0; r < 2; ++r) {
          full[nt][2 * r] += b.x;
          full[nt][2 * r + 1] += b.y;
        }
      }
      qk_norm(full, qk_ln, qk_ln + kWidth, atom);
      if (owner) store_bf16(qg_row, 0, full);
    } else if (part == 2) {
      qk_norm(full, qk_ln + 2 * kWidth, qk_ln + 3 * kWidth, atom);
      if (owner) store_bf16(kv_row, 0, full);
    }
  }
  gpu::cp_async_wait<0>();
  gpu::sync_cta();  // the next item's copies refill the ring
}

// The output projection, gated transition and tail for P factors of the transition input, in
// five phases: the weight ring, the output projection, the transition input, the hidden layer,
// the residual update with the layer's tail. The phases hand register arrays to each other at
// the kernel's register limit, so they are marked here rather than split into functions.
template <int P>
MK_DEVICE void atom_mlp_rows(const AtomW& w, int l, int r0, int rows, int tail) {
  using Ring = MlpRing<P>;
  unsigned char* smem = gpu::smem();
  const int t = gpu::tid(), lane = gpu::lane(), flags = c_kp.flags, atoms = c_kp.atoms;
  const int base = r0 + kWarpRows * gpu::warp();
  const bool active = base < rows;  // idle warps still copy and meet every barrier
  const bf16* w_o = w.w_o + int64_t(l) * kWidth * kWidth;
  const bf16* w_in = w.w_in + int64_t(l) * c_kp.w44_rows * kWidth;
  const bf16* w_out = w.w_out + int64_t(l) * kWidth * 2 * kWidth;

  // ---- weight ring ----
  // Stages 0-3: w_o rows 32k ... 32k + 31. Stage 4 + h: hidden units 16h ... 16h + 15, i.e.
  // w_in rows 32P·(h / 2) + 32p + 16·(h % 2) + 0 ... 15 of each factor p, then w_out columns
  // 16h ... 16h + 15 of all 128 output channels.
  // Thread t copies piece t % 16 of w_in rows t / 16 + 8i of each factor, and piece t % 2 of
  // w_out row t / 2 + 64i: per-thread bases, stage and constant steps.
  const unsigned ut = unsigned(t);
  const bf16* in_src = w_in + (ut / 16) * kWidth + 8 * (ut % 16);
  const int in_dst = (ut / 16) * kPitch + 16 * (ut % 16);
  const bf16* out_src = w_out + (ut / 2) * 2 * kWidth + 8 * (ut % 2);
  const int out_dst = Ring::kOutOffset + (ut / 2) * kOutPitch + 16 * (ut % 2);
  auto issue = [&](int s) {
    unsigned char* slot = smem + (s % Ring::kSlots) * Ring::kSlot;
    if (s < 4) {
      copy_tile(slot, w_o + s * kTileRows * kWidth);
    } else if (s < Ring::kStages) {
      const int h = s - 4;
      const bf16* in = in_src + (32 * P * (h / 2) + 16 * (h % 2)) * kWidth;
      MK_UNROLL
      for (int p = 0; p < P; ++p)
        MK_UNROLL
        for (int i = 0; i < 2; ++i)
          gpu::cp_async16(slot + in_dst + p * Ring::kInBytes + i * 8 * kPitch, in + (32 * p + 8 * i) * kWidth);
      MK_UNROLL
      for (int i = 0; i < 2; ++i)
        gpu::cp_async16(slot + out_dst + i * 64 * kOutPitch, out_src + i * 64 * 2 * kWidth + 16 * h);
    }
    gpu::cp_async_commit();
  };
  MK_UNROLL
  for (int s = 0; s < Ring::kAhead; ++s) issue(s);

  // ---- output projection ----
  // The attention output, read as bf16 straight into A fragments.
  uint32_t ao[kTiles / 2][4];
  const int ao_row[2] = {base + lane / 4, base + lane / 4 + 8};
  MK_UNROLL
  for (int kk = 0; kk < kTiles / 2; ++kk)
    MK_UNROLL
    for (int e = 0; e < 4; ++e)
      ao[kk][e] = active ? gpu::ldg(reinterpret_cast<const uint32_t*>(c_kp.ao + int64_t(ao_row[e % 2]) * kWidth + 16 * kk +
                                                                      8 * (e / 2) + 2 * (lane % 4)))
                         : 0u;

  auto wait_stage = [&](int s) {
    gpu::cp_async_wait<Ring::kAhead - 1>();
    gpu::sync_cta();  // stage s has landed for every thread, and stage s - 1's slot is free
    issue(s + Ring::kAhead);
    return smem + (s % Ring::kSlots) * Ring::kSlot;
  };

  RowBlock o;
  MK_UNROLL
  for (int j = 0; j < 4; ++j) {
    const unsigned char* slot = wait_stage(j);
    float acc[4][4] = {};
    if (active) product(acc, ao, slot, kPitch);
    MK_UNROLL
    for (int nt = 0; nt < 4; ++nt)
      MK_UNROLL
      for (int c = 0; c < 4; ++c) o[4 * j + nt][c] = acc[nt][c];
  }

  // ---- transition input ----
  // x1 = x + g_a ⊙ o is the residual base; the transition sees x1, or x with FLAG_PARALLEL. x1
  // is formed in o and waits in this warp's own QA rows while the hidden layer needs the registers.
  // Zero for idle warps: operands defined on every path stay in registers through the hidden loop;
  // left undefined there, the allocator parked them in local memory and reloaded them per slice.
  uint32_t hi[kTiles / 2][4] = {}, lo[kTiles / 2][4] = {};
  if (active) {
    const auto [row, atom, x_at, mod] = lane_rows(w, l, base, atoms);
    auto transition_input = [&](auto rr) {
      constexpr int R = decltype(rr)::value;
      RowBlock u;
      load_row<R>(u, x_at.p[R]);
      const float* ga = mod.p[R] + kGa;
      MK_UNROLL
      for (int nt = 0; nt < kTiles; ++nt) {
        const float2 g = gpu::ldg(reinterpret_cast<const float2*>(ga + frag_col(nt)));
        o[nt][2 * R] = u[nt][2 * R] + g.x * o[nt][2 * R];
        o[nt][2 * R + 1] = u[nt][2 * R + 1] + g.y * o[nt][2 * R + 1];
        gpu::stg(reinterpret_cast<float2*>(c_kp.qa + int64_t(row[R]) * kWidth + frag_col(nt)),
                 float2{o[nt][2 * R], o[nt][2 * R + 1]});
        if (!(flags & FLAG_PARALLEL)) u[nt][2 * R] = o[nt][2 * R], u[nt][2 * R + 1] = o[nt][2 * R + 1];
      }
      norm_row<R>(u, flags & FLAG_RMS, c_kp.atom_norm_eps);
      modulate_row<R>(u, mod.p[R] + kAt, mod.p[R] + kBt);
      // Two bf16 terms carry 16 significand bits of the transition input.
      row_as_a<R>(hi, u);
      MK_UNROLL
      for (int nt = 0; nt < kTiles; ++nt)
        MK_UNROLL
        for (int e = 0; e < 2; ++e) u[nt][2 * R + e] -= gpu::bf2f(gpu::f2bf(u[nt][2 * R + e]));
      row_as_a<R>(lo, u);
    };
    transition_input(std::integral_constant<int, 0>{});
    transition_input(std::integral_constant<int, 1>{});
  }

  // ---- hidden layer ----
  // 16 units at a time: h_p = (hi + lo)·W_pᵀ, v = silu(h_0)·h_1 (·h_2),
  // acc += bf16(v)·w_outᵀ as one k step.
  float acc[kTiles][4] = {};
  // One hidden slice at a time: unrolling would hoist the next slice's matrix loads into
  // registers the accumulators need.
  MK_NO_UNROLL
  for (int h = 0; h < 16; ++h) {
    const unsigned char* slot = wait_stage(4 + h);
    if (!active) continue;
    float hp[P][2][4] = {};
    const unsigned char* w_in_lane = slot + ldsm_b(kPitch);
    MK_UNROLL
    for (int kk = 0; kk < kTiles / 2; ++kk)
      MK_UNROLL
      for (int p = 0; p < P; ++p) {
        uint32_t b[4];
        gpu::ldmatrix<4>(b, w_in_lane + p * Ring::kInBytes + 2 * 16 * kk);
        mma_x2(hp[p][0], hp[p][1], hi[kk], b);
        mma_x2(hp[p][0], hp[p][1], lo[kk], b);
      }
    float v[2][4];
    MK_UNROLL
    for (int nt = 0; nt < 2; ++nt)
      MK_UNROLL
      for (int c = 0; c < 4; ++c) {
        float z = silu(hp[0][nt][c]) * hp[1][nt][c];
        if constexpr (P == 3) z *= hp[2][nt][c];
        v[nt][c] = z;
      }
    uint32_t va[1][4];
    accumulators_as_a(va[0], v[0], v[1]);
    product(acc, va, slot + Ring::kOutOffset, kOutPitch);
  }
  gpu::cp_async_wait<0>();
  gpu::sync_cta();  // the next item's copies refill the ring
  if (!active) return;

  // ---- residual update and tail ----
  // The lane's rows again rather than held through the hidden layer, whose registers they would take.
  const auto [row, atom, x_at, mod] = lane_rows(w, l, base, atoms);
  // out = x1 + (m·g_t) ⊙ acc, in place, a tile at a time with x1 read back from QA; acc then holds
  // m·out, which the tails see.
  float m[2];
  MK_UNROLL
  for (int r = 0; r < 2; ++r) m[r] = c_kp.atom_mask[atom[r]];
  MK_UNROLL
  for (int nt = 0; nt < kTiles; ++nt)
    MK_UNROLL
    for (int r = 0; r < 2; ++r) {
      const float2 g = gpu::ldg(reinterpret_cast<const float2*>(mod.at(kGt).p[r] + frag_col(nt)));
      float2* qa = reinterpret_cast<float2*>(c_kp.qa + int64_t(row[r]) * kWidth + frag_col(nt));
      const float2 x = gpu::ldg(qa);
      const float2 out{x.x + (m[r] * g.x) * acc[nt][2 * r], x.y + (m[r] * g.y) * acc[nt][2 * r + 1]};
      gpu::stg(qa, out);
      acc[nt][2 * r] = m[r] * out.x;
      acc[nt][2 * r + 1] = m[r] * out.y;
      if (tail == TAIL_SKIP) {
        const int64_t e = int64_t(row[r]) * kWidth + frag_col(nt);
        gpu::stg(reinterpret_cast<float2*>(c_kp.skip + e), float2{acc[nt][2 * r], acc[nt][2 * r + 1]});
        gpu::stg(reinterpret_cast<uint32_t*>(c_kp.abf + e), to_bf16x2(acc[nt][2 * r], acc[nt][2 * r + 1]));
      }
    }
  if (tail == TAIL_UPD) {
    norm_rows(acc, false, kQkEps);
    MK_UNROLL
    for (int d = 0; d < 3; ++d) {
      float part[2] = {0.0f, 0.0f};
      MK_UNROLL
      for (int nt = 0; nt < kTiles; ++nt) {
        const float2 wp = gpu::ldg(reinterpret_cast<const float2*>(c_kp.out_proj + d * kWidth + frag_col(nt)));
        MK_UNROLL
        for (int r = 0; r < 2; ++r) part[r] += acc[nt][2 * r] * wp.x + acc[nt][2 * r + 1] * wp.y;
      }
      MK_UNROLL
      for (int r = 0; r < 2; ++r) {
        const float sum = quad_sum(part[r]) + c_kp.out_bias[d];
        if (lane % 4 == d) c_kp.upd[int64_t(row[r]) * 3 + d] = sum;
      }
    }
  }
}

// RowBlock r0 ... r0 + 63 of the output projection and transition, QA updated in place, for each
// of this CTA's items. Warps past the end compute nothing: every QA row is updated exactly once.
// A function of its own per factor count: with both counts in one body the register allocator
// budgets for the pair and spills.
template <int P>
MK_STAGE void atom_mlp_items(Deal& deal, const AtomW& w, int l, MlpTail tail) {
  const int rows = c_kp.samples * c_kp.atoms;
  deal.each(ceil_div(rows, kItemRows), [&](int i) { atom_mlp_rows<P>(w, l, kItemRows * i, rows, tail); });
}

}  // namespace atom_block_detail

MK_STAGE void atom_proj(Deal& deal, const AtomW& w, int l) {
  const int rows = c_kp.samples * c_kp.atoms;
  constexpr int n = atom_block_detail::kItemRows;
  deal.each(ceil_div(rows, n), [&](int i) { atom_block_detail::atom_proj_item(w, l, n * i, rows); });
}

MK_DEVICE void atom_mlp(Deal& deal, const AtomW& w, int l, MlpTail tail) {
  if (c_kp.flags & FLAG_GLU3)
    atom_block_detail::atom_mlp_items<3>(deal, w, l, tail);
  else
    atom_block_detail::atom_mlp_items<2>(deal, w, l, tail);
}

// The three stages of a layer, as the block's caller sees them.
enum class AtomStage : int { PROJ, ATTENTION, MLP };

// The encoder's conditioning work shares the block's stages: `before(deal, stage)` deals its
// piece ahead of the atom piece in the same Deal, so the rotation carries over. A piece must
// leave shared memory as it found it (its items end with a CTA barrier).
struct NoPiece {
  MK_DEVICE void operator()(Deal&, AtomStage) const {}
};

// One atom transformer layer l of record w: projection, local attention, output and transition.
template <class Before = NoPiece>
MK_DEVICE void atom_block(Run& run, const AtomW& w, int l, MlpTail tail, Before&& before = Before{}) {
  stage(run, Kind::A_QKV, [&](Deal& d) {
    before(d, AtomStage::PROJ);
    atom_proj(d, w, l);
  });
  stage(run, Kind::A_ATTN, [&](Deal& d) {
    before(d, AtomStage::ATTENTION);
    atom_attention(d, w, l);
  });
  stage(run, Kind::A_W2, [&](Deal& d) {
    before(d, AtomStage::MLP);
    atom_mlp(d, w, l, tail);
  });
}

}  // namespace mk
