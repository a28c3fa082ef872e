// What the sanitizers need to follow the emulator's fibers. No-ops in plain builds.
//
// AddressSanitizer: told about every stack switch, so that it does not report false stack
// overflows or lose fake frames.
//
// ThreadSanitizer (the tsan flavour, MK_TSAN): every CUDA thread runs on a fiber context of its
// own, switched without implied synchronisation, and the emulator creates happens-before exactly
// where the PTX memory model gives it (CTA and warp barriers, the grid barrier's release and
// acquire, a cp.async landing at its wait, launch and completion against the host). The emulator
// itself (simt.cpp) is compiled without instrumentation; where device code's memory is touched on
// its behalf (asynchronous copies, matrix loads) it reports the access explicitly, and where its
// bookkeeping in a fiber goes through the C library (memcpy into its own records, vector growth)
// it hides that with RaceQuiet.
#pragma once

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif
#if defined(MK_TSAN)
#include <sanitizer/tsan_interface.h>
extern "C" {
// Part of the runtime's interface, not of GCC's public header.
void __tsan_read_range_pc(void* addr, unsigned long size, void* pc);
void __tsan_write_range_pc(void* addr, unsigned long size, void* pc);
void __tsan_ignore_thread_begin();
void __tsan_ignore_thread_end();
}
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

#if defined(MK_TSAN)
constexpr bool kRaceChecked = true;
inline void* race_fiber_create() { return __tsan_create_fiber(0); }
inline void* race_fiber_current() { return __tsan_get_current_fiber(); }
inline void race_fiber_destroy(void* fiber) { __tsan_destroy_fiber(fiber); }
inline void race_fiber_name(void* fiber, const char* name) { __tsan_set_fiber_name(fiber, name); }
// Right before every switch. Without no_sync each switch would itself be a happens-before edge,
// and no race between two fibers would ever be reported.
inline void race_fiber_switch(void* fiber) { __tsan_switch_to_fiber(fiber, __tsan_switch_to_fiber_no_sync); }
// Every release on `sync` happens before every later acquire on it.
inline void hb_release(const void* sync) { __tsan_release(const_cast<void*>(sync)); }
inline void hb_acquire(const void* sync) { __tsan_acquire(const_cast<void*>(sync)); }
// An access by the current fiber, reported at the device instruction `pc`.
inline void race_read(const void* p, std::size_t n, const void* pc) {
  __tsan_read_range_pc(const_cast<void*>(p), n, const_cast<void*>(pc));
}
inline void race_write(void* p, std::size_t n, const void* pc) { __tsan_write_range_pc(p, n, const_cast<void*>(pc)); }
struct RaceQuiet {
  RaceQuiet() { __tsan_ignore_thread_begin(); }
  ~RaceQuiet() { __tsan_ignore_thread_end(); }
  RaceQuiet(const RaceQuiet&) = delete;
  RaceQuiet& operator=(const RaceQuiet&) = delete;
};
#else
constexpr bool kRaceChecked = false;
inline void* race_fiber_create() { return nullptr; }
inline void* race_fiber_current() { return nullptr; }
inline void race_fiber_destroy(void*) {}
inline void race_fiber_name(void*, const char*) {}
inline void race_fiber_switch(void*) {}
inline void hb_release(const void*) {}
inline void hb_acquire(const void*) {}
inline void race_read(const void*, std::size_t, const void*) {}
inline void race_write(void*, std::size_t, const void*) {}
struct RaceQuiet {
  RaceQuiet() {}  // user-provided: a guard that is only declared is not an unused variable
};
#endif

}  // namespace emu
