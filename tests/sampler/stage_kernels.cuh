// A probe kernel that runs one coordinate stage.
#pragma once

#include "stages.h"

namespace {

Update update_of(UpdateKind k) {
  switch (k) {
    case UpdateKind::Aligned:
      return Update::Aligned;
    case UpdateKind::Predict:
      return Update::Predict;
    case UpdateKind::Correct:
      return Update::Correct;
    default:
      return Update::Euler;
  }
}

}  // namespace

__global__ void k_sampler_stage(int stage, int step, int kind, float sigma, int dealt) {
  Run run;
  Deal deal(run);
  deal.advance(dealt);
  switch (SamplerStage(stage)) {
    case SamplerStage::Init:
      positions_init(deal);
      break;
    case SamplerStage::Centre:
      positions_centre(deal);
      break;
    case SamplerStage::Augment:
      positions_augment(deal, step);
      break;
    case SamplerStage::Realign:
      positions_realign(deal, step);
      break;
    case SamplerStage::Update:
      positions_update(deal, step, update_of(UpdateKind(kind)));
      break;
    case SamplerStage::Output:
      positions_output(deal);
      break;
    case SamplerStage::AtomInit:
      atom_init(deal, sigma);
      break;
  }
}
MK_EXPOSE_KERNEL(k_sampler_stage);
