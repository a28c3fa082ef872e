// The 20-byte run record in device memory: this run's sizes and seed.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mk {

struct RunParams {
  int32_t tokens;
  int32_t atom_blocks;
  int32_t use_counts;  // nonzero: tokens and atom_blocks above are used, clamped to the plan
  uint32_t seed_lo;
  uint32_t seed_hi;
};
static_assert(sizeof(RunParams) == 20);
static_assert(offsetof(RunParams, seed_lo) == 12);

}  // namespace mk
