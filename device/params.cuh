// The run's parameter block in constant memory, read by every stage. It is defined here, in a
// header, because the device program is one translation unit: diffusion.cu includes this once
// (and a test program that extends the device program includes diffusion.cu instead of linking it).
#pragma once

#include "platform.cuh"
#include "tarnvik/kp.h"

namespace mk {

__constant__ KP c_kp;

}  // namespace mk
