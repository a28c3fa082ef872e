// What the emulated runtime tells tests beyond the CUDA API.
#pragma once

namespace emu {

// Grids launched on `device` so far (0 for a device that does not exist).
unsigned long long launch_count(int device);

}  // namespace emu
