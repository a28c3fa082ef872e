// A probe kernel that runs one coordinate stage.
#pragma once

#include "stage_kernels.h"

namespace {

Update update_of(UpdateKind k) {
  switch (k) {
    case UpdateKind::ALIGNED:
      return Update::ALIGNED;
    case UpdateKind::PREDICT:
      return Update::PREDICT;
    case UpdateKind::CORRECT:
      return Update::CORRECT;
    default:
      return Update::EULER;
  }
}

}  // namespace

__global__ void k_sampler_stage(int stage, int step, int kind, float sigma, int dealt) {
  Run run;
  Deal deal(run);
  deal.advance(dealt);
  switch (SamplerStage(stage)) {
    case SamplerStage::INIT:
      positions_init(deal);
      break;
    case SamplerStage::CENTRE:
      positions_centre(deal);
      break;
    case SamplerStage::AUGMENT:
      positions_augment(deal, step);
      break;
    case SamplerStage::REALIGN:
      positions_realign(deal, step);
      break;
    case SamplerStage::UPDATE:
      positions_update(deal, step, update_of(UpdateKind(kind)));
      break;
    case SamplerStage::OUTPUT:
      positions_output(deal);
      break;
    case SamplerStage::ATOM_INIT:
      atom_init(deal, sigma);
      break;
  }
}
MK_EXPOSE_KERNEL(k_sampler_stage);
