/* A synthetic model: the byte size of each of the 74 inputs for a set of dimensions, in upload
 * order, at their shapes in tarnvik/inputs.def, and contents the kernels accept. Used by the
 * example and the tests. */
#ifndef TARNVIK_SYNTHETIC_MODEL_H
#define TARNVIK_SYNTHETIC_MODEL_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "tarnvik/mk.h"

typedef struct {
  int samples, tokens, atom_blocks, steps, flags;
  int single_dim;   /* multiple of 128, at most 768 */
  int token_blocks; /* 1..24 */
  int transition;   /* w22_rows: 3072 or 4608 */
  int pair_dim;     /* multiple of 32 */
  int window;       /* 128 or 192 */
  int w44_rows;     /* 512, or 768 with MK_FLAG_GLU3 */
  int pair_full;    /* weight 64 holds a tokens x tokens bf16 table */
  int quads;        /* chirality quadruples, four entries each */
} SyntheticDims;

static inline SyntheticDims synthetic_dims_default(void) {
  SyntheticDims d = {2, 5, 2, 3, 0, 128, 1, 3072, 32, 128, 512, 0, 2};
  return d;
}

/* Bytes of each input at its whole shape in tarnvik/inputs.def, whatever the flags; pair_addend
 * only with pair_full. */
static inline void synthetic_weight_bytes(const SyntheticDims* d, size_t out[74]) {
  const size_t tokens = (size_t)d->tokens, atom_blocks = (size_t)d->atom_blocks, steps = (size_t)d->steps;
  const size_t single_dim = (size_t)d->single_dim, token_blocks = (size_t)d->token_blocks;
  const size_t w22_rows = (size_t)d->transition, atom_window = (size_t)d->window, w44_rows = (size_t)d->w44_rows;
  const size_t pair_dim = (size_t)d->pair_dim, quads = (size_t)d->quads, entries = 4 * quads;
  size_t k;
#define MK_UNPAREN(...) __VA_ARGS__
#define MK_INPUT(index, name, dtype, shape, required, field, meaning)                            \
  {                                                                                            \
    const size_t e[] = {MK_UNPAREN shape};                                                     \
    out[index] = strcmp(#dtype, "BF16") == 0 ? 2 : 4;                                          \
    for (k = 0; k < sizeof e / sizeof e[0]; ++k) out[index] *= e[k];                           \
    if (strcmp(#required, "OPTIONAL") == 0 && !d->pair_full) out[index] = 0;                   \
  }
#include "tarnvik/inputs.def"
#undef MK_UNPAREN
}

/* Fills weight i with small values (0x3C bytes: about 0.0117 as float32 and as bf16), index
 * tables with valid indices, the noise levels with a decreasing schedule and the sampler
 * parameters with plain settings and the flags. */
static inline void synthetic_fill(const SyntheticDims* d, int i, void* data, size_t bytes) {
  const size_t N = (size_t)d->tokens, A = 32 * (size_t)d->atom_blocks, W = (size_t)d->window;
  const size_t slots = 24 * N, Q = (size_t)d->quads, n = bytes / 4;
  int32_t* ints = (int32_t*)data;
  float* floats = (float*)data;
  if (bytes == 0) return;
  memset(data, 0x3C, bytes);
  for (size_t k = 0; k < n; ++k) {
    switch (i) {
      case MK_INPUT_noise_levels: floats[k] = 80.0f / (float)(1 + k); break;
      case MK_INPUT_window_atoms: ints[k] = (int32_t)((k / W) * 32 + k % 32); break;
      case MK_INPUT_atom_slot: ints[k] = k < slots ? (int32_t)k : -1; break;
      case MK_INPUT_slot_atom: ints[k] = k < A ? (int32_t)k : -1; break;
      case MK_INPUT_chiral_quads: ints[k] = slots ? (int32_t)(k % slots) : 0; break;
      case MK_INPUT_chiral_start: ints[k] = 0; break;
      case MK_INPUT_chiral_entries: ints[k] = (int32_t)(k % (4 * Q)); break;
      default: break;
    }
  }
  if (i == MK_INPUT_sampler_params && bytes >= 24) {
    const float sampler[6] = {0.8f, 1.0f, 1.003f, 1.5f, (float)d->flags, 0.0f};
    memcpy(data, sampler, sizeof sampler);
  }
}

#endif
