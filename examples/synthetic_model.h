/* A synthetic model: the byte size of each of the 74 weight tensors for a set of dimensions,
 * in upload order, at the shapes the library plans with. Used by the example and the tests. */
#ifndef TARNVIK_SYNTHETIC_MODEL_H
#define TARNVIK_SYNTHETIC_MODEL_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

typedef struct {
  int samples, tokens, atom_blocks, steps, flags;
  int single_dim;   /* multiple of 32 */
  int token_blocks; /* 1..24 */
  int transition;   /* 3072 or 4608 */
  int pair_dim;     /* multiple of 32 */
  int window;       /* 128 or 192 */
  int w44_rows;     /* 512 or 768 */
  int pair_full;    /* weight 64 holds a tokens x tokens bf16 table */
  int quads;        /* chirality quadruples */
} SyntheticDims;

static inline SyntheticDims synthetic_dims_default(void) {
  SyntheticDims d = {2, 5, 2, 3, 0, 64, 1, 3072, 32, 128, 512, 0, 2};
  return d;
}

static inline void synthetic_weight_bytes(const SyntheticDims* d, size_t out[74]) {
  const size_t N = (size_t)d->tokens, C = (size_t)d->atom_blocks, cs = (size_t)d->single_dim;
  const size_t L = (size_t)d->token_blocks, F = (size_t)d->transition, cz = (size_t)d->pair_dim;
  const size_t A = 32 * C, W = (size_t)d->window, slots = 24 * N, Q = (size_t)d->quads;
  const size_t pair_bias = 3 * 4 * C * 2 * (W / 16) * 256 * 4, w_in = 768 * (size_t)d->w44_rows;
  const size_t bytes[74] = {
      4 * ((size_t)d->steps + 1), 4 * N * cs, 1024, 1024, 1024, 4 * 256 * cs, 4 * cs, 4 * cs,
      2 * 4 * cs * cs, 2 * cs * 2 * cs, 4 * cs, 4 * cs, 2 * 4 * cs * cs, 2 * cs * 2 * cs,
      2 * 3072 * L * cs, 4 * 3072 * L, 2 * 1536 * L * cs, 4 * 1536 * L, 2 * 768 * cs,
      2 * 3072 * 768 * L, 4 * 768 * L, 2 * 768 * 768 * L, 2 * F * 768 * L, 2 * 768 * 1536 * L,
      2 * N * N * cz, 4 * N, 2 * 128 * 768, 4 * 3 * 128, 4 * A * 128, 4 * A, 4 * C * W, 4 * C * W,
      4 * A, 4 * slots, 4 * slots, 4 * slots, 2 * 768 * 128, 4 * 3 * 128,
      3 * 4096 * A, pair_bias, 3 * 65536, 3 * 512, 3 * 65536, 3 * 32768, w_in, 3 * 65536,
      3 * 4096 * A, pair_bias, 3 * 65536, 3 * 512, 3 * 65536, 3 * 32768, w_in, 3 * 65536,
      1024, 4 * 768, 4 * 128, 4 * 3, 8 * cs, 4 * A * 32, 8 * N * N, 2 * 16 * L * cz, 4 * 16 * L, 4 * 16 * L,
      d->pair_full ? 2 * N * N : 0,
      4 * 4 * 768 * L, 3 * 2048, 3 * 2048, 4 * 3 * 128, 16 * Q, 4 * Q, 4 * (slots + 1), 16 * Q, 24};
  for (int i = 0; i < 74; ++i) out[i] = bytes[i];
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
      case 0: floats[k] = 80.0f / (float)(1 + k); break;                        /* noise_levels */
      case 31: ints[k] = (int32_t)((k / W) * 32 + k % 32); break;                /* window_atoms */
      case 32: ints[k] = k < slots ? (int32_t)k : -1; break;                     /* atom_slot */
      case 33: ints[k] = k < A ? (int32_t)k : -1; break;                         /* slot_atom */
      case 69: ints[k] = (int32_t)(k % slots); break;                            /* chiral_quads */
      case 71: ints[k] = 0; break;                                               /* chiral_start */
      case 72: ints[k] = (int32_t)(k % (4 * Q)); break;                          /* chiral_entries */
      default: break;
    }
  }
  if (i == 73 && bytes >= 24) {
    const float sampler[6] = {0.8f, 1.0f, 1.003f, 1.5f, (float)d->flags, 0.0f};
    memcpy(data, sampler, sizeof sampler);
  }
}

#endif
