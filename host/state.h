// The one model setup of the function interface. Every call that reads or changes it holds its
// mutex for the whole call; a run holds it until its kernel has finished, so a teardown or a new
// setup waits for running work instead of freeing memory under it.
#pragma once

#include <mutex>
#include <vector>

#include "plan.h"

namespace mk {

struct State {
  Layout layout;
  std::vector<void*> weights;  // device copies, upload order
  char* workspace;
  int* run_params;
  int grid_ctas;
  int device;  // the device current at setup: its memory holds the weights, its runs use them
  std::mutex mutex;
};

State& state();

}  // namespace mk
