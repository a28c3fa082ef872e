// The coordinate stages of the sampler: initial noise, centring, the random rigid motion with
// noise injection, realignment statistics, the position updates and the copy to the caller.
// Each is one grid stage; the caller closes it with a grid barrier.
#pragma once

#include <cstdint>

#include "frame.cuh"
#include "params.cuh"
#include "platform.cuh"
#include "sampler/align.cuh"
#include "sampler/denoised.cuh"
#include "sampler/levels.cuh"
#include "sampler/random.cuh"
#include "sampler/stage.cuh"
#include "sampler/vec3.cuh"

namespace mk {

enum class Update { EULER, ALIGNED, PREDICT, CORRECT };

// POS = noise_levels[0] * standard normals, every slot of every sample, real or not. Items are
// 128 consecutive (sample, slot) pairs, one per thread.
MK_STAGE void positions_init(Deal& deal) {
  if (deal.stopped) return;
  const int slots = sample_slots(), n = c_kp.samples * slots;
  const float level = c_kp.noise_levels[0];
  const PhiloxKey key = run_key();
  deal.each(ceil_div(n, kCtaThreads), [&](int item) {
    const int f = kCtaThreads * item + gpu::tid();
    if (f >= n) return;
    const int s = f / slots, slot = f - s * slots;
    store3(c_kp.pos + 3 * int64_t(f), level * counter_normals(uint32_t(slot), 0, uint32_t(s), STREAM_INIT, key));
  });
}

// CEN[item] = (sum w x, sum w y, sum w z, sum w) over the item's slots, w = slot_mask, x = POS.
MK_STAGE void positions_centre(Deal& deal) {
  if (deal.stopped) return;
  each_slot_chunk(deal, [&](int s, int chunk) {
    float sum[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    each_owned_slot(chunk, [&](int slot) {
      const float w = c_kp.slot_mask[slot];
      const Vec3 x = load3(slot_triple(c_kp.pos, s, slot));
      sum[0] += w * x.x;
      sum[1] += w * x.y;
      sum[2] += w * x.z;
      sum[3] += w;
    });
    reduce_item_sums(sum, c_kp.cen + 4 * (s * c_kp.slot_chunks + chunk));
  });
}

// XN = w (R (x - m) + t) + sigma_inj n: the sample recentred on its weighted centre m, moved by
// the step's random rotation and translation, plus fresh noise (pure noise on masked slots).
MK_STAGE void positions_augment(Deal& deal, int step) {
  if (deal.stopped) return;
  const PhiloxKey key = run_key();
  const float sigma = noise_std(step_levels(step), read_sampler_params(c_kp.sampler_params), c_kp.flags);
  const int chunks = c_kp.slot_chunks;
  each_slot_chunk(deal, [&](int s, int chunk) {
    float total[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    for (int c = 0; c < chunks; ++c) {
      MK_UNROLL
      for (int k = 0; k < 4; ++k) total[k] += c_kp.cen[4 * (s * chunks + c) + k];
    }
    const Vec3 m = Vec3{total[0], total[1], total[2]} / at_least(total[3], 1e-6f);
    float z[9];
    rigid_normals(uint32_t(step), uint32_t(s), key, z);
    const RigidMotion g = rigid_motion(z);
    each_owned_slot(chunk, [&](int slot) {
      const float w = c_kp.slot_mask[slot];
      const Vec3 moved = g.t + rotate(g, load3(slot_triple(c_kp.pos, s, slot)) - m);
      const Vec3 n = counter_normals(uint32_t(slot), uint32_t(step), uint32_t(s), STREAM_NOISE, key);
      store3(slot_triple(c_kp.xn, s, slot), w * moved + sigma * n);
    });
  });
}

// GRAD = the denoised estimate at t_hat; KAB[item] = the 16 alignment sums of the item's slots
// (w = slot_mask, x = XN; D already carries the mask, so its sums carry w twice).
MK_STAGE void positions_realign(Deal& deal, int step) {
  if (deal.stopped) return;
  const float t_hat = step_levels(step).t_hat;
  each_slot_chunk(deal, [&](int s, int chunk) {
    float sum[kAlignSums] = {};
    each_owned_slot(chunk, [&](int slot) {
      const Vec3 d = denoised_position(s, slot, t_hat);
      store3(slot_triple(c_kp.grad, s, slot), d);
      const float w = c_kp.slot_mask[slot];
      const Vec3 x = load3(slot_triple(c_kp.xn, s, slot));
      const float wx[3] = {w * x.x, w * x.y, w * x.z}, dd[3] = {d.x, d.y, d.z};
      sum[0] += w;
      MK_UNROLL
      for (int i = 0; i < 3; ++i) sum[1 + i] += wx[i];
      MK_UNROLL
      for (int j = 0; j < 3; ++j) sum[4 + j] += w * dd[j];
      MK_UNROLL
      for (int i = 0; i < 3; ++i) {
        MK_UNROLL
        for (int j = 0; j < 3; ++j) sum[7 + 3 * i + j] += wx[i] * dd[j];
      }
    });
    reduce_item_sums(sum, c_kp.kab + kAlignSums * (s * c_kp.slot_chunks + chunk));
  });
}

// Thread 0 adds the sample's KAB sums in chunk order and solves the alignment; every thread of
// the CTA then reads it from shared memory. Every CTA holding a chunk of the sample reaches the
// same result.
MK_DEVICE Alignment sample_alignment(int s) {
  constexpr int kFloats = 15;
  float* shared = reinterpret_cast<float*>(gpu::smem());
  gpu::sync_cta();  // the previous item's alignment has been read
  if (gpu::tid() == 0) {
    const int chunks = c_kp.slot_chunks;
    float sum[kAlignSums] = {};
    for (int c = 0; c < chunks; ++c) {
      MK_UNROLL
      for (int k = 0; k < kAlignSums; ++k) sum[k] += c_kp.kab[kAlignSums * (s * chunks + c) + k];
    }
    const Alignment a = alignment_solve(sum);
    const float flat[kFloats] = {a.r[0][0],  a.r[0][1],  a.r[0][2],  a.r[1][0],  a.r[1][1],
                                 a.r[1][2],  a.r[2][0],  a.r[2][1],  a.r[2][2],  a.x_mean.x,
                                 a.x_mean.y, a.x_mean.z, a.d_mean.x, a.d_mean.y, a.d_mean.z};
    MK_UNROLL
    for (int k = 0; k < kFloats; ++k) gpu::sts(shared + k, flat[k]);
  }
  gpu::sync_cta();
  float f[kFloats];
  MK_UNROLL
  for (int k = 0; k < kFloats; ++k) f[k] = gpu::lds(shared + k);
  return {{{f[0], f[1], f[2]}, {f[3], f[4], f[5]}, {f[6], f[7], f[8]}}, {f[9], f[10], f[11]}, {f[12], f[13], f[14]}};
}

// One position update of step `step` (dt = t_next - t_hat, x = XN):
//   EULER    POS = x + ((step_scale dt) (x - D)) / t_hat, D denoised at t_hat
//   ALIGNED  x_al = R (x - x_mean) + D_mean, D = GRAD; POS = x_al + ((x_al - D)(step_scale dt)) / t_hat
//   PREDICT  d = (x - D) / t_hat -> GRAD; XN = x + dt d
//   CORRECT  after a denoise at t_next on the predicted XN = x_p: d' = (x_p - D') / t_next,
//            POS = x_p + (dt / 2)(d' - d)
// A step that ends at level 0 keeps the predictor's result: it already is the denoised estimate
// at t_hat, and there is no slope at level 0 to correct it with.
MK_STAGE void positions_update(Deal& deal, int step, Update kind) {
  if (deal.stopped) return;
  const StepLevels lv = step_levels(step);
  const float dt = lv.t_next - lv.t_hat;
  const float scaled_dt = read_sampler_params(c_kp.sampler_params).step_scale * dt;
  each_slot_chunk(deal, [&](int s, int chunk) {
    Alignment al{};
    if (kind == Update::ALIGNED) al = sample_alignment(s);
    each_owned_slot(chunk, [&](int slot) {
      float* xn = slot_triple(c_kp.xn, s, slot);
      float* pos = slot_triple(c_kp.pos, s, slot);
      float* grad = slot_triple(c_kp.grad, s, slot);
      const Vec3 x = load3(xn);
      switch (kind) {
        case Update::EULER: {
          const Vec3 d = x - denoised_position(s, slot, lv.t_hat);
          store3(pos,
                 x + Vec3{(scaled_dt * d.x) / lv.t_hat, (scaled_dt * d.y) / lv.t_hat, (scaled_dt * d.z) / lv.t_hat});
          break;
        }
        case Update::ALIGNED: {
          const Vec3 xa = align_point(al, x);
          const Vec3 d = xa - load3(grad);
          store3(pos,
                 xa + Vec3{(d.x * scaled_dt) / lv.t_hat, (d.y * scaled_dt) / lv.t_hat, (d.z * scaled_dt) / lv.t_hat});
          break;
        }
        case Update::PREDICT: {
          const Vec3 slope = (x - denoised_position(s, slot, lv.t_hat)) / lv.t_hat;
          store3(grad, slope);
          store3(xn, x + dt * slope);
          break;
        }
        case Update::CORRECT: {
          if (lv.t_next == 0.0f) {
            store3(pos, x);
            break;
          }
          const Vec3 slope = (x - denoised_position(s, slot, lv.t_next)) / lv.t_next;
          store3(pos, x + (0.5f * dt) * (slope - load3(grad)));
          break;
        }
      }
    });
  });
}

// out[s][r] = POS[s][r] for the run's 72 * tokens floats of a sample, 0 for the rest of the
// caller's 72 * out_tokens: one thread per output float, items of 128.
MK_STAGE void positions_output(Deal& deal) {
  float* out = c_kp.out;
  if (deal.stopped || !out) return;
  const int row = 3 * kSlotsPerToken * c_kp.out_tokens, have = 3 * kSlotsPerToken * c_kp.tokens;
  const int n = c_kp.samples * row;
  deal.each(ceil_div(n, kCtaThreads), [&](int item) {
    const int f = kCtaThreads * item + gpu::tid();
    if (f >= n) return;
    const int s = f / row, r = f - s * row;
    out[f] = r < have ? c_kp.pos[int64_t(s) * have + r] : 0.0f;
  });
}

}  // namespace mk
