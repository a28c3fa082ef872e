// The grid-wide barrier of a cooperative launch: every CTA's thread 0 adds to the launch's
// arrival word (CTA 0 adds 0x80000001 - nCTA, the others 1, so bit 31 flips exactly when the last
// CTA arrives) and spins with acquire loads until it sees the flip. Release on the add and
// acquire on the load, with CTA barriers around them, make every write before the barrier
// visible to every thread after it.
#pragma once

#include "platform.cuh"

namespace mk {

MK_DEVICE void grid_barrier() {
  gpu::sync_cta();
  if (gpu::tid() == 0) {
    uint32_t* word = gpu::grid_arrival_word();
    if (!word) gpu::trap();  // not a cooperative launch
    const uint32_t add = gpu::cta() == 0 ? 0x80000001u - uint32_t(gpu::ctas()) : 1u;
    const uint32_t before = gpu::atom_add_release_gpu(word, add);
    while (((gpu::ld_acquire_gpu(word) ^ before) & 0x80000000u) == 0) {
    }
  }
  gpu::sync_cta();
}

}  // namespace mk
