/* The main job: set up a model with synthetic weights, run a sampling run, read the positions
 * back and print what happened. Usage: sample_run [steps] [tokens] [samples] */
#include <stdio.h>
#include <stdlib.h>

#include "synthetic_model.h"
#include "tarnvik/mk.h"

int main(int argc, char** argv) {
  SyntheticDims d = synthetic_dims_default();
  d.steps = argc > 1 ? atoi(argv[1]) : 2;
  d.tokens = argc > 2 ? atoi(argv[2]) : 16;
  d.samples = argc > 3 ? atoi(argv[3]) : 1;
  d.atom_blocks = (24 * d.tokens + 31) / 32 < 4 ? (24 * d.tokens + 31) / 32 : 4;

  size_t bytes[74];
  const void* weights[74];
  synthetic_weight_bytes(&d, bytes);
  for (int i = 0; i < 74; ++i) {
    void* p = bytes[i] ? malloc(bytes[i]) : NULL;
    synthetic_fill(&d, i, p, bytes[i]);
    weights[i] = p;
  }

  if (mk_setup(d.samples, d.tokens, 0, d.atom_blocks, d.steps, weights, bytes) != 0) {
    fprintf(stderr, "mk_setup failed: %s\n", mk_error_message());
    return 1;
  }
  printf("model: %d samples, %d tokens, %d atom blocks, %d steps; %d CTAs, workspace %zu MB\n", d.samples, d.tokens,
         d.atom_blocks, d.steps, mk_set_grid(0),
         mk_workspace_bytes(d.samples, d.tokens, d.atom_blocks, d.steps, d.flags, bytes) >> 20);

  float ms = 0;
  if (mk_run(0, d.steps, 0, 20261212ull, NULL, &ms, 0.0f) != 0) return 1;
  const int pos = mk_buf_id("POS");
  const size_t n = mk_buf_bytes(pos) / sizeof(float);
  float* xyz = malloc(n * sizeof(float));
  if (mk_read(pos, xyz, n * sizeof(float)) != 0) return 1;
  double sum = 0;
  for (size_t i = 0; i < n; ++i) sum += xyz[i] * (double)xyz[i];
  printf("sampling run: %.3f ms; POS holds %zu coordinates, mean square %.6g\n", ms, n, n ? sum / (double)n : 0.0);

  free(xyz);
  mk_teardown();
  for (int i = 0; i < 74; ++i) free((void*)weights[i]);
  return 0;
}
