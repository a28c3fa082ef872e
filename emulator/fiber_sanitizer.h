// Tells AddressSanitizer about fiber stack switches, so that it follows the emulator's fibers
// instead of reporting false stack overflows or losing fake frames. No-ops in plain builds.
#pragma once

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

namespace emu {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitizedFibers = true;
// Before a switch: the stack we go to. A null `save` announces that the current fiber ends.
inline void fiber_switch_begin(void** save, const void* bottom, std::size_t size) {
  __sanitizer_start_switch_fiber(save, bottom, size);
}
// After a switch: restore our fake stack; optionally learn the stack we came from.
inline void fiber_switch_end(void* saved, const void** from_bottom, std::size_t* from_size) {
  __sanitizer_finish_switch_fiber(saved, from_bottom, from_size);
}
// A reused stack may still carry poison from frames that were abandoned mid-way (a trap).
inline void fiber_unpoison(void* stack, std::size_t size) { __asan_unpoison_memory_region(stack, size); }
#else
constexpr bool kSanitizedFibers = false;
inline void fiber_switch_begin(void**, const void*, std::size_t) {}
inline void fiber_switch_end(void*, const void**, std::size_t*) {}
inline void fiber_unpoison(void*, std::size_t) {}
#endif

}  // namespace emu
