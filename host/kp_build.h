// The host half of the parameter block: everything the plan and the pointers fix.
#pragma once

#include "plan.h"
#include "tarnvik/kp.h"

namespace mk {

// Scalars from the plan, the 74 weight pointers, the 29 buffer pointers (workspace +
// offset) and the caller's output (null for none). mode, steps, sigma and stage_limit are the
// caller's to set.
void build_kp(KP& kp, const Layout& layout, const void* const* weights, char* workspace, float* out);

}  // namespace mk
