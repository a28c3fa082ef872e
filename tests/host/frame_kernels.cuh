// Probe kernels for the frame: dealing and the stage limit.
#pragma once

#include "frame_kernels.h"

__global__ void k_deal(const int* pieces, int npieces, int stopped, int* owner) {
  Run run;
  run.go = !stopped;
  Deal deal(run);
  int base = 0;
  for (int p = 0; p < npieces; ++p) {
    deal.each(pieces[p], [&](int i) {
      if (gpu::tid() == 0) owner[base + i] = gpu::cta();
    });
    base += pieces[p];
  }
}
MK_EXPOSE_KERNEL(k_deal);

__global__ void k_stage_limit(int barriers, int* go_after, int* stages_done) {
  Run run;
  for (int b = 0; b < barriers; ++b) {
    next(run, Kind::POS);
    if (gpu::cta() == 0 && gpu::tid() == 0) go_after[b] = run.go;
  }
  if (gpu::tid() == 0) stages_done[gpu::cta()] = run.stages_done;
}
MK_EXPOSE_KERNEL(k_stage_limit);
