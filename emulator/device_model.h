// The device the emulated runtime reports: an sm_80-class GPU with a small SM count, so that
// grids sized by occupancy stay small enough to emulate. MK_EMU_SMS and MK_EMU_GLOBAL_MB change
// the SM count and global memory.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdlib>

namespace emu {

struct DeviceModel {
  const char* name = "tarnvik emulated sm_80";
  int major = 8, minor = 0;
  int sm_count = 4;
  std::size_t global_memory = std::size_t(40) << 30;
  int max_threads_per_block = 1024;
  int max_threads_per_sm = 2048;
  int max_blocks_per_sm = 32;
  int regs_per_sm = 65536;
  int smem_per_sm = 164 << 10;
  int max_smem_per_block_optin = 163 << 10;
  int default_smem_per_block = 48 << 10;
  int reserved_smem_per_block = 1 << 10;
  int cooperative_launch = 1;
  // Registers per thread assumed for every kernel (the emulator cannot know the real count);
  // a compiled megakernel sits near this figure.
  int kernel_regs = 128;
};

inline const DeviceModel& device() {
  static const DeviceModel m = [] {
    DeviceModel d;
    if (const char* v = std::getenv("MK_EMU_SMS"); v && std::atoi(v) > 0) d.sm_count = std::atoi(v);
    if (const char* v = std::getenv("MK_EMU_GLOBAL_MB"); v && std::atoll(v) > 0)
      d.global_memory = std::size_t(std::atoll(v)) << 20;
    return d;
  }();
  return m;
}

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
