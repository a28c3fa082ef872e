// Host reference of atom local attention for one query row and head, shared by the stage test
// and the atom block test; written from the formula, apart from the kernel's tiles and fragments.
// The logits are evaluated in float as the stage writes them: there a padding query's 1e9 mask
// term absorbs the rest, which decides which slots share the weight. The softmax is in double.
#pragma once

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "bf16.h"

namespace test {

constexpr int kAtomHeadDim = 32;
constexpr float kAtomScoreScale = 0.17677669f;  // 1 / sqrt(32)

// Offset of (query i, key slot n) inside a 16 x 16 pair-bias block: lane 4 (i % 8) + (n % 8) / 2
// holds 8 values, the two m16n8k16 accumulator tiles of keys 0-7 and 8-15, rows i and i + 8.
inline int pair_fragment_offset(int i, int n) {
  return 8 * (4 * (i % 8) + (n % 8) / 2) + (n % 2) + 2 * ((i % 16) / 8) + 4 * ((n % 16) / 8);
}

// One query row and head over a window of n slots. `k` and `v` hold n x 32 values (zero for a slot
// that names no atom), `pair` and `key_mask` one per slot.
struct AtomQuery {
  const float* q;     // 32
  const float* gate;  // 32
  const float* k;
  const float* v;
  const float* pair;
  const float* key_mask;
  float atom_mask;
  int n;
};

// The gated output, 32 values, unrounded. With `bf16_weights` each probability (exact, against the
// row's maximum) is rounded to bf16 before it weighs V, as the stage feeds them to its MMA; without,
// it is the plain softmax.
inline std::vector<double> atom_attention_row(const AtomQuery& a, bool bf16_weights) {
  const float mask = (a.atom_mask - 1.0f) * 1e9f;
  std::vector<double> x(a.n);
  double top = -INFINITY;
  for (int s = 0; s < a.n; ++s) {
    double dot = 0;
    for (int d = 0; d < kAtomHeadDim; ++d) dot += double(a.q[d]) * a.k[kAtomHeadDim * s + d];
    x[s] = std::numbers::log2e_v<float> *
           (a.pair[s] + float(dot) * kAtomScoreScale + mask * (a.key_mask[s] - 1.0f));
    top = std::max(top, x[s]);
  }
  std::vector<double> o(kAtomHeadDim, 0.0);
  double sum = 0;
  for (int s = 0; s < a.n; ++s) {
    const double w = std::exp2(x[s] - top);
    sum += w;
    const double p = bf16_weights ? round_bf16(w) : w;
    for (int d = 0; d < kAtomHeadDim; ++d) o[d] += p * a.v[kAtomHeadDim * s + d];
  }
  for (int d = 0; d < kAtomHeadDim; ++d) o[d] = o[d] / sum * a.gate[d];
  return o;
}

}  // namespace test
