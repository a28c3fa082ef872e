// The device program: the one translation unit that holds every kernel of the library and the
// stage functions they run.
#include "grid_barrier.cuh"
#include "platform.cuh"
