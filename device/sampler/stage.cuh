// What the coordinate stages take from the run: the generator key, the step levels, slot
// addressing, the (sample, 1024-slot chunk) work items with eight slots per thread, and the
// per-item CTA sums whose result does not depend on which CTA formed them.
#pragma once

#include <cstdint>

#include "block_shape.h"
#include "fragments.cuh"
#include "frame.cuh"
#include "params.cuh"
#include "platform.cuh"
#include "sampler/levels.cuh"
#include "sampler/random.cuh"

namespace mk {

MK_DEVICE PhiloxKey run_key() { return {c_kp.seed_lo, c_kp.seed_hi}; }

// Step i (1-based) goes from noise_levels[i-1] to noise_levels[i].
MK_DEVICE StepLevels step_levels(int step) {
  return step_levels(c_kp.noise_levels[step - 1], c_kp.noise_levels[step], read_sampler_params(c_kp.sampler_params),
                     c_kp.flags);
}

MK_DEVICE int sample_slots() { return kSlotsPerToken * c_kp.tokens; }

// The float triple of grid slot `slot` of sample s in POS, XN, GRAD or OUT.
MK_DEVICE float* slot_triple(float* buf, int s, int slot) { return buf + 3 * (int64_t(s) * sample_slots() + slot); }

// Deals the samples * slot_chunks items and calls item(s, chunk) for this CTA's.
template <class Item>
MK_DEVICE void each_slot_chunk(Deal& deal, Item&& item) {
  const int chunks = c_kp.slot_chunks;
  deal.each(c_kp.samples * chunks, [&](int i) { item(i / chunks, i % chunks); });
}

// This thread's slots of a chunk, c*1024 + tid + 128*j for j = 0..7, in that order; slots past
// the sample's end belong to nobody.
template <class Slot>
MK_DEVICE void each_owned_slot(int chunk, Slot&& slot_fn) {
  const int end = sample_slots();
  for (int j = 0; j < kChunkSlots / kCtaThreads; ++j) {
    const int slot = chunk * kChunkSlots + gpu::tid() + kCtaThreads * j;
    if (slot < end) slot_fn(slot);
  }
}

// Sums N per-thread values over the CTA and has threads 0..N-1 store total `tid` to out[tid]:
// a butterfly within each warp, then the warp totals added in warp order, so the result is a
// function of the per-thread values alone. Every thread of the CTA must call it.
template <int N>
MK_DEVICE void reduce_item_sums(float (&v)[N], float* out) {
  static_assert(N <= 32);
  MK_UNROLL
  for (int k = 0; k < N; ++k) v[k] = warp_sum(v[k]);
  float* warp_totals = reinterpret_cast<float*>(gpu::smem());
  gpu::sync_cta();  // the previous item's totals have been read
  if (gpu::lane() == 0) {
    MK_UNROLL
    for (int k = 0; k < N; ++k) gpu::sts(warp_totals + gpu::warp() * N + k, v[k]);
  }
  gpu::sync_cta();
  if (gpu::tid() < N) {
    float total = 0.0f;
    for (int w = 0; w < kCtaWarps; ++w) total += gpu::lds(warp_totals + w * N + gpu::tid());
    out[gpu::tid()] = total;
  }
}

}  // namespace mk
