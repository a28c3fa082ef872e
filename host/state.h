// The one model setup of the function interface.
#pragma once

#include <vector>

#include "plan.h"

namespace mk {

struct State {
  Layout layout;
  std::vector<void*> weights;  // device copies, upload order
  char* workspace;
  int* run_params;
  int grid_ctas;
};

State& state();

}  // namespace mk
