// What the emulated runtime tells tests beyond the CUDA API.
#pragma once

namespace emu {

// Grids launched on `device` so far (0 for a device that does not exist).
unsigned long long launch_count(int device);

// While held, every copy into constant memory waits at its start: a test stops a run between its
// configuration and its kernel, to see what other threads' calls do meanwhile.
void hold_constant_copies(bool hold);
int constant_copies_held();  // copies waiting now

}  // namespace emu
