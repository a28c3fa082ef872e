// The devices the emulated runtime reports: sm_80-class GPUs with a small SM count, so that grids
// sized by occupancy stay small enough to emulate. MK_EMU_DEVICES sets how many there are
// (default 1, at most kMaxDevices); MK_EMU_SMS gives their SM counts as a comma-separated list
// (device i takes entry i, or the last entry when the list is shorter), so a host with GPUs of
// different sizes can be modelled; MK_EMU_GLOBAL_MB sets each device's global memory.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <vector>

namespace emu {

constexpr int kMaxDevices = 16;

struct DeviceModel {
  const char* name = "tarnvik emulated sm_80";
  int major = 8, minor = 0;
  int sm_count = 4;
  std::size_t global_memory = std::size_t(40) << 30;  // bytes
  int max_threads_per_block = 1024;
  int max_threads_per_sm = 2048;
  int max_blocks_per_sm = 32;
  int regs_per_sm = 65536;
  int smem_per_sm = 164 << 10;               // bytes
  int max_smem_per_block_optin = 163 << 10;  // bytes
  int default_smem_per_block = 48 << 10;     // bytes
  int reserved_smem_per_block = 1 << 10;     // bytes
  int cooperative_launch = 1;
  // Registers per thread assumed for every kernel (the emulator cannot know the real count);
  // a compiled megakernel sits near this figure.
  int kernel_regs = 128;
};

// Every modelled device, read from the environment once.
inline const std::vector<DeviceModel>& devices() {
  static const std::vector<DeviceModel> all = [] {
    int count = 1;
    if (const char* v = std::getenv("MK_EMU_DEVICES"); v && std::atoi(v) > 0)
      count = std::min(std::atoi(v), kMaxDevices);
    std::vector<DeviceModel> d(static_cast<std::size_t>(count));
    const char* sms = std::getenv("MK_EMU_SMS");
    int last = 0;
    for (DeviceModel& m : d) {
      if (sms && *sms) {
        char* end = nullptr;
        const long n = std::strtol(sms, &end, 10);
        if (end != sms && n > 0) last = int(std::min(n, 1024L));
        sms = *end == ',' ? end + 1 : end;
      }
      if (last > 0) m.sm_count = last;
      if (const char* v = std::getenv("MK_EMU_GLOBAL_MB"); v && std::atoll(v) > 0)
        m.global_memory = std::size_t(std::atoll(v)) << 20;
    }
    return d;
  }();
  return all;
}

inline int device_count() { return int(devices().size()); }

// Resident CTAs per SM by threads, CTA slots, registers and shared memory, with the toolkit's
// occupancy arithmetic: registers allocated per warp in 256-register units, shared memory per
// CTA = dynamic + 1 KB reserved, rounded to 128 bytes.
inline int blocks_per_sm(const DeviceModel& d, int block, std::size_t dynamic_smem) {
  const int warps = (block + 31) / 32;
  const int by_threads = d.max_threads_per_sm / (warps * 32);
  const int regs_per_warp = (d.kernel_regs * 32 + 255) / 256 * 256;
  const int by_regs = d.regs_per_sm / (regs_per_warp * warps);
  const std::size_t smem = (dynamic_smem + std::size_t(d.reserved_smem_per_block) + 127) / 128 * 128;
  const int by_smem = int(std::size_t(d.smem_per_sm) / smem);
  return std::max(0, std::min({d.max_blocks_per_sm, by_threads, by_regs, by_smem}));
}

}  // namespace emu
