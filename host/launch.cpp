#include "launch.h"

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <utility>

#include "program.h"

namespace mk {

cudaError_t launch_configure(const Layout& l, const int* run_params, char* workspace, int grid, cudaStream_t stream,
                             const KP& kp) {
  KP block = kp;
  std::size_t table = l.gemm_table_offset, begin = l.buffers_begin, end = l.buffers_end, plg = l.buf_bytes[PLG];
  void* args[] = {&block, &run_params, &workspace, &table, &begin, &end, &plg, &grid};
  return cudaLaunchKernel(device_program().configure, dim3(unsigned(grid)), dim3(kCtaThreads), args, 0, stream);
}

cudaError_t launch_kernel(const Layout& l, char* workspace, int grid, cudaStream_t stream) {
  const DeviceProgram p = device_program();
  if (const cudaError_t e =
          cudaMemcpyToSymbolAsync(p.kp_symbol, workspace, sizeof(KP), 0, cudaMemcpyDeviceToDevice, stream))
    return e;
  return cudaLaunchCooperativeKernel(p.kernel, dim3(unsigned(grid)), dim3(kCtaThreads), nullptr, l.smem_bytes, stream);
}

cudaError_t launch_run(const Layout& l, const int* run_params, char* workspace, int grid, cudaStream_t stream,
                       const KP& kp) {
  if (const cudaError_t e = launch_configure(l, run_params, workspace, grid, stream, kp)) return e;
  return launch_kernel(l, workspace, grid, stream);
}

namespace {

thread_local char why_text[256];

bool failed(const char** why, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
bool failed(const char** why, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(why_text, sizeof why_text, fmt, ap);
  va_end(ap);
  if (why) *why = why_text;
  return false;
}

struct GridEntry {
  int co_resident;  // occupancy × multiprocessors
  int ctas;         // the count launches use: co_resident, or MK_GRID as read on the miss
};

// By (device, dynamic shared bytes). Devices of one host may differ in SM count, so a count is
// only good for the device it was measured on. Only successes are stored.
std::mutex grid_mutex;
std::map<std::pair<int, uint64_t>, GridEntry> grid_cache;

// MK_GRID's count, or 0 when it is not a whole number from 1 to `limit`.
int env_grid(const char* text, int limit) {
  if (*text < '0' || *text > '9') return 0;  // no sign, no space
  char* end = nullptr;
  errno = 0;
  const long long n = std::strtoll(text, &end, 10);
  return errno == 0 && *end == '\0' && n >= 1 && n <= limit ? int(n) : 0;
}

// Looks the entry up, measuring the device on a miss. False with *why set on failure.
bool grid_entry(uint64_t smem, GridEntry& entry, const char** why) {
  int device = 0;
  if (const cudaError_t e = cudaGetDevice(&device)) {
    cudaGetLastError();
    return failed(why, "no current device: %s", cudaGetErrorString(e));
  }
  const std::pair<int, uint64_t> key{device, smem};
  {
    std::lock_guard<std::mutex> lock(grid_mutex);
    if (auto it = grid_cache.find(key); it != grid_cache.end()) {
      entry = it->second;
      return true;
    }
  }
  int sms = 0, per_sm = 0;
  const void* kernel = device_program().kernel;
  cudaError_t e = cudaDeviceGetAttribute(&sms, cudaDevAttrMultiProcessorCount, device);
  if (!e) e = cudaFuncSetAttribute(kernel, cudaFuncAttributeMaxDynamicSharedMemorySize, kSmemBytes);
  if (!e) e = cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags(&per_sm, kernel, kCtaThreads, smem, cudaOccupancyDefault);
  if (e) {
    cudaGetLastError();  // the failure is this call's, reported through why
    return failed(why, "the occupancy of device %d is unknown: %s", device, cudaGetErrorString(e));
  }
  entry.co_resident = per_sm * sms;
  if (entry.co_resident <= 0)
    return failed(why, "no CTA with %llu B of shared memory fits on device %d", (unsigned long long)smem, device);
  entry.ctas = entry.co_resident;
  if (const char* g = std::getenv("MK_GRID")) {
    entry.ctas = env_grid(g, entry.co_resident);
    if (!entry.ctas)
      return failed(why, "MK_GRID=\"%.40s\" is not a CTA count from 1 to %d (the CTAs that fit co-resident on device %d)",
                    g, entry.co_resident, device);
  }
  std::lock_guard<std::mutex> lock(grid_mutex);
  entry = grid_cache.emplace(key, entry).first->second;  // a concurrent miss may have stored it first
  return true;
}

}  // namespace

int grid_size_for(uint64_t smem, const char** why) {
  GridEntry entry;
  return grid_entry(smem, entry, why) ? entry.ctas : 0;
}

int co_resident_ctas(uint64_t smem, const char** why) {
  GridEntry entry;
  return grid_entry(smem, entry, why) ? entry.co_resident : 0;
}

DeviceScope::DeviceScope(int device) {
  int current = 0;
  status_ = cudaGetDevice(&current);
  if (status_ == cudaSuccess && current != device) {
    status_ = cudaSetDevice(device);
    if (status_ == cudaSuccess) previous_ = current;
  }
}

DeviceScope::~DeviceScope() {
  if (previous_ >= 0) cudaSetDevice(previous_);
}

std::mutex& device_launch_lock(int device) {
  // Devices beyond the table share a lock: that only orders more than it must.
  static std::mutex locks[64];
  return locks[unsigned(device) % 64];
}

}  // namespace mk
