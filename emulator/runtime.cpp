// The CUDA runtime calls the library uses, on the CPU. Declarations come from the toolkit's own
// cuda_runtime_api.h, so every signature, enum and error code is the real one. Device memory is
// host memory; work runs synchronously, which is one valid order of every stream. Several devices
// (device_model.h) share one address space; each has its own memory budget, kernel attributes,
// constant memory and sticky error, and the current device is per host thread. Grids run one at
// a time across the process.
#include <cuda_runtime_api.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "device_model.h"
#include "runtime.h"
#include "simt.h"

namespace emu {
namespace {

struct Allocation {
  std::size_t bytes;
  int device;  // the device whose memory it is (allocating device, or the one a host range was registered on)
};

struct EventRecord {
  int device;
  bool recorded = false;
  std::chrono::steady_clock::time_point at;
};

struct StreamRecord {
  int device;
};

// What one device owns: its share of the address space, its kernel attributes, its copy of every
// constant symbol, and the sticky error of its context.
struct DeviceState {
  std::size_t allocated = 0;  // bytes
  std::unordered_map<const void*, int> max_dynamic_smem;
  // This device's bytes of every constant symbol a copy has written, on any device: a module is
  // loaded once per device, so each device has its own constant memory.
  std::unordered_map<const void*, std::vector<unsigned char>> constants;
  unsigned long long constant_writes = 0;  // copies into this device's constant memory so far
  std::atomic<int> sticky{cudaSuccess};
  std::atomic<unsigned long long> launches{0};
};

struct Runtime {
  std::mutex mutex;  // guards the tables below (not `sticky` and `launches`, which are atomic)
  // One address space for every device (unified addressing): allocations and registered host
  // ranges by start address, each with its device.
  std::map<uintptr_t, Allocation> allocations;
  std::map<uintptr_t, Allocation> registered;
  // The image each constant symbol had before the first copy into it (the module's initial
  // value), as far as any copy has reached; a device that never wrote those bytes sees these.
  std::unordered_map<const void*, std::vector<unsigned char>> initial_constants;
  DeviceState devices[kMaxDevices];
  // One grid runs at a time in the whole process: a launch installs its device's constant memory
  // into the shared symbols and runs the grid to completion under this lock.
  std::mutex launch_mutex;
};

// Never destroyed: device memory outlives static destruction until the process ends, as on a GPU.
Runtime& rt() {
  static Runtime& r = *new Runtime;
  return r;
}

thread_local cudaError_t last_error = cudaSuccess;
thread_local int current_device = 0;  // cudaSetDevice is per host thread
// Per device, the device's constant_writes count just after this thread's latest copy into its
// constant memory, if the thread has not launched there since; 0 otherwise.
thread_local unsigned long long own_constant_write[kMaxDevices] = {};

DeviceState& current() { return rt().devices[current_device]; }
const DeviceModel& model() { return devices()[std::size_t(current_device)]; }

bool is_sticky(cudaError_t e) {
  return e == cudaErrorIllegalAddress || e == cudaErrorLaunchTimeout || e == cudaErrorAssert ||
         (e >= cudaErrorHardwareStackError && e <= cudaErrorLaunchFailure);
}

cudaError_t sticky() { return cudaError_t(current().sticky.load()); }

// Every call goes through here: a sticky error poisons the current device's context for good.
cudaError_t result(cudaError_t e) {
  if (const cudaError_t s = sticky()) e = s;
  if (e != cudaSuccess) {
    if (is_sticky(e)) current().sticky.store(e);
    last_error = e;
  }
  return e;
}

// The range that holds [a, a + n) whole, or null.
const Allocation* containing(const std::map<uintptr_t, Allocation>& ranges, uintptr_t a, std::size_t n) {
  auto it = ranges.upper_bound(a);
  if (it == ranges.begin()) return nullptr;
  --it;
  const bool in = a - it->first <= it->second.bytes && n <= it->second.bytes - (a - it->first);
  return in ? &it->second : nullptr;
}

bool overlaps(const std::map<uintptr_t, Allocation>& ranges, uintptr_t a, std::size_t n) {
  auto it = ranges.lower_bound(a + n);
  if (it == ranges.begin()) return false;
  --it;
  return it->first + it->second.bytes > a;
}

constexpr int kAnyDevice = -1;

// [p, p + n) must lie inside one device allocation or one registered host range, of `device`
// unless it is kAnyDevice.
bool inside_allocation(const void* p, std::size_t n, int device = kAnyDevice) {
  Runtime& r = rt();
  std::lock_guard<std::mutex> lock(r.mutex);
  const auto a = reinterpret_cast<uintptr_t>(p);
  const Allocation* in = containing(r.allocations, a, n);
  if (!in) in = containing(r.registered, a, n);
  return in && (device == kAnyDevice || in->device == device);
}

// Copies reach every device's memory, as with unified addressing.
bool copy_ends_valid(void* dst, const void* src, std::size_t n, cudaMemcpyKind kind) {
  switch (kind) {
    case cudaMemcpyHostToDevice: return inside_allocation(dst, n);
    case cudaMemcpyDeviceToHost: return inside_allocation(src, n);
    case cudaMemcpyDeviceToDevice: return inside_allocation(dst, n) && inside_allocation(src, n);
    case cudaMemcpyHostToHost:
    case cudaMemcpyDefault: return true;
  }
  return false;
}

int max_dynamic_smem(const void* fn) {
  Runtime& r = rt();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto& attrs = current().max_dynamic_smem;
  auto it = attrs.find(fn);
  return it == attrs.end() ? model().default_smem_per_block : it->second;
}

int occupancy(const void* fn, int block, std::size_t dynamic_smem) {
  const DeviceModel& d = model();
  if (block <= 0 || block > d.max_threads_per_block) return 0;
  if (dynamic_smem > std::size_t(max_dynamic_smem(fn))) return 0;
  return blocks_per_sm(d, block, dynamic_smem);
}

// The device's bytes of a symbol, at least `n` long: what it wrote, then the initial image.
// Caller holds the runtime mutex.
std::vector<unsigned char>& device_constant(DeviceState& d, const void* symbol, std::size_t n) {
  std::vector<unsigned char>& initial = rt().initial_constants[symbol];
  if (initial.size() < n) {
    // Bytes no copy has reached yet still hold the module's value: installs write only the
    // reached extent.
    const auto* live = static_cast<const unsigned char*>(symbol);
    initial.insert(initial.end(), live + initial.size(), live + n);
  }
  std::vector<unsigned char>& mine = d.constants[symbol];
  if (mine.size() < n) mine.insert(mine.end(), initial.begin() + std::ptrdiff_t(mine.size()), initial.begin() + std::ptrdiff_t(n));
  return mine;
}

// Makes the shared symbols hold the current device's constant memory. Caller holds the launch lock.
// A thread that wrote the device's constant memory and launches there expects its own bytes: if
// another thread wrote over them in between, two runs interleave on one device, and on a GPU the
// kernels of both would read one parameter block.
void install_constants(const char* kernel, unsigned long long own_write) {
  Runtime& r = rt();
  std::lock_guard<std::mutex> lock(r.mutex);
  if (own_write && own_write != current().constant_writes)
    fail("kernel %s: device %d's constant memory that this thread wrote was overwritten by another thread before "
         "this launch: runs on one device must take turns from the copy to the kernel's end",
         kernel, current_device);
  for (auto& [symbol, initial] : r.initial_constants) {
    const std::vector<unsigned char>& bytes = device_constant(current(), symbol, initial.size());
    std::memcpy(const_cast<void*>(symbol), bytes.data(), bytes.size());
  }
}

int stream_device(cudaStream_t s) {
  return s ? reinterpret_cast<const StreamRecord*>(s)->device : current_device;
}

cudaError_t launch(const void* fn, dim3 grid, dim3 block, void** args, std::size_t smem, bool cooperative,
                   cudaStream_t stream) {
  // Any launch, run or refused, ends what this thread's last copy into constant memory was for.
  const unsigned long long own_write = std::exchange(own_constant_write[current_device], 0);
  const Kernel* k = find_kernel(fn);
  if (!k) return cudaErrorInvalidDeviceFunction;
  // A kernel runs on the current device; a stream of another device cannot take it.
  if (stream_device(stream) != current_device) return cudaErrorInvalidResourceHandle;
  if (grid.y != 1 || grid.z != 1 || block.y != 1 || block.z != 1)
    fail("kernel %s: the emulator runs one-dimensional grids and blocks only", k->name);
  const DeviceModel& d = model();
  const unsigned threads = block.x;
  if (grid.x == 0 || threads == 0 || threads > unsigned(d.max_threads_per_block)) return cudaErrorInvalidConfiguration;
  if (smem > std::size_t(max_dynamic_smem(fn))) return cudaErrorInvalidValue;
  if (cooperative) {
    if (!d.cooperative_launch) return cudaErrorNotSupported;
    const long fit = long(occupancy(fn, int(threads), smem)) * d.sm_count;
    if (long(grid.x) > fit) return cudaErrorCooperativeLaunchTooLarge;
  }
  const Launch l{k, fn, args, grid.x, threads, smem, cooperative};
  std::lock_guard<std::mutex> one_grid(rt().launch_mutex);
  install_constants(k->name, own_write);
  current().launches.fetch_add(1);
  return run_grid(l) ? cudaSuccess : cudaErrorLaunchFailure;
}

// Where tests hold copies into constant memory: at the point between a run's configuration and
// its kernel, where another thread's call would come in between.
struct CopyGate {
  std::mutex mutex;
  std::condition_variable changed;
  bool held = false;
  int waiting = 0;
};

CopyGate& copy_gate() {
  static CopyGate& g = *new CopyGate;
  return g;
}

void pass_copy_gate() {
  CopyGate& g = copy_gate();
  std::unique_lock<std::mutex> lock(g.mutex);
  if (!g.held) return;
  ++g.waiting;
  g.changed.notify_all();
  g.changed.wait(lock, [&] { return !g.held; });
  --g.waiting;
}

}  // namespace

void hold_constant_copies(bool hold) {
  CopyGate& g = copy_gate();
  std::lock_guard<std::mutex> lock(g.mutex);
  g.held = hold;
  g.changed.notify_all();
}

int constant_copies_held() {
  CopyGate& g = copy_gate();
  std::lock_guard<std::mutex> lock(g.mutex);
  return g.waiting;
}

unsigned long long launch_count(int device) {
  return device >= 0 && device < device_count() ? rt().devices[device].launches.load() : 0;
}

}  // namespace emu

using namespace emu;

extern "C" {

cudaError_t cudaMalloc(void** p, size_t n) {
  if (!p) return result(cudaErrorInvalidValue);
  *p = nullptr;
  if (const cudaError_t s = sticky()) return result(s);
  if (n == 0) return cudaSuccess;
  Runtime& r = rt();
  std::lock_guard<std::mutex> lock(r.mutex);
  DeviceState& d = current();
  if (n > model().global_memory - d.allocated) return result(cudaErrorMemoryAllocation);
  // An exact-size block: a sanitizer then sees any access past the end of the allocation.
  void* q = nullptr;
  if (posix_memalign(&q, 256, n)) return result(cudaErrorMemoryAllocation);
  std::memset(q, 0xCD, n);  // device memory has no defined initial contents
  r.allocations[reinterpret_cast<uintptr_t>(q)] = Allocation{n, current_device};
  d.allocated += n;
  *p = q;
  return cudaSuccess;
}

// Any device's memory may be freed (unified addressing). Like the real call it waits for running
// work first, so a grid never loses memory under it.
cudaError_t cudaFree(void* p) {
  if (!p) return result(cudaSuccess);
  Runtime& r = rt();
  std::lock_guard<std::mutex> idle(r.launch_mutex);
  std::lock_guard<std::mutex> lock(r.mutex);
  auto it = r.allocations.find(reinterpret_cast<uintptr_t>(p));
  if (it == r.allocations.end()) return result(cudaErrorInvalidValue);
  r.devices[it->second.device].allocated -= it->second.bytes;
  r.allocations.erase(it);
  std::free(p);
  return result(cudaSuccess);
}

// Registered host memory is device memory of the current device to the runtime until it is
// unregistered: with unified addressing its device pointer is the host pointer.
cudaError_t cudaHostRegister(void* p, size_t n, unsigned int flags) {
  if (!p || n == 0 || (flags & ~0xFu)) return result(cudaErrorInvalidValue);
  Runtime& r = rt();
  std::lock_guard<std::mutex> lock(r.mutex);
  const auto a = reinterpret_cast<uintptr_t>(p);
  if (overlaps(r.allocations, a, n)) return result(cudaErrorInvalidValue);
  if (overlaps(r.registered, a, n)) return result(cudaErrorHostMemoryAlreadyRegistered);
  r.registered[a] = Allocation{n, current_device};
  return cudaSuccess;
}

cudaError_t cudaHostUnregister(void* p) {
  if (!p) return result(cudaErrorInvalidValue);
  Runtime& r = rt();
  std::lock_guard<std::mutex> lock(r.mutex);
  if (!r.registered.erase(reinterpret_cast<uintptr_t>(p))) return result(cudaErrorHostMemoryNotRegistered);
  return cudaSuccess;
}

cudaError_t cudaMemGetInfo(size_t* free_bytes, size_t* total) {
  if (!free_bytes || !total) return result(cudaErrorInvalidValue);
  std::lock_guard<std::mutex> lock(rt().mutex);
  *total = model().global_memory;
  *free_bytes = model().global_memory - current().allocated;
  return result(cudaSuccess);
}

cudaError_t cudaMemcpy(void* dst, const void* src, size_t n, cudaMemcpyKind kind) {
  if (const cudaError_t s = sticky()) return result(s);
  if (n == 0) return cudaSuccess;
  if (!dst || !src || !copy_ends_valid(dst, src, n, kind)) return result(cudaErrorInvalidValue);
  std::memmove(dst, src, n);
  return cudaSuccess;
}

cudaError_t cudaMemcpyAsync(void* dst, const void* src, size_t n, cudaMemcpyKind kind, cudaStream_t) {
  return cudaMemcpy(dst, src, n, kind);
}

cudaError_t cudaMemset(void* p, int value, size_t n) {
  if (const cudaError_t s = sticky()) return result(s);
  if (n == 0) return cudaSuccess;
  if (!inside_allocation(p, n)) return result(cudaErrorInvalidValue);
  std::memset(p, value, n);
  return cudaSuccess;
}

cudaError_t cudaMemsetAsync(void* p, int value, size_t n, cudaStream_t) { return cudaMemset(p, value, n); }

// Writes the current device's constant memory; its next launch sees it.
cudaError_t cudaMemcpyToSymbolAsync(const void* symbol, const void* src, size_t n, size_t offset,
                                    cudaMemcpyKind kind, cudaStream_t) {
  if (const cudaError_t s = sticky()) return result(s);
  if (!symbol || (n && !src)) return result(cudaErrorInvalidSymbol);
  if (kind != cudaMemcpyHostToDevice && kind != cudaMemcpyDeviceToDevice && kind != cudaMemcpyDefault)
    return result(cudaErrorInvalidMemcpyDirection);
  if (n == 0) return cudaSuccess;
  pass_copy_gate();
  if (kind == cudaMemcpyDeviceToDevice && !inside_allocation(src, n)) return result(cudaErrorInvalidValue);
  // There is no peer access here: a parameter block copied from another device's memory points a
  // kernel at memory it cannot reach, which a GPU punishes with an illegal address.
  if (kind == cudaMemcpyDeviceToDevice && !inside_allocation(src, n, current_device))
    fail("cudaMemcpyToSymbol: the source %p is memory of another device than the current device %d", src,
         current_device);
  Runtime& r = rt();
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    std::memcpy(device_constant(current(), symbol, offset + n).data() + offset, src, n);
    own_constant_write[current_device] = ++current().constant_writes;
  }
  // On a GPU the copy is asynchronous and the kernel follows later: give other host threads the
  // chance to come in between, as they would there.
  std::this_thread::yield();
  return cudaSuccess;
}

cudaError_t cudaMemcpyToSymbol(const void* symbol, const void* src, size_t n, size_t offset, cudaMemcpyKind kind) {
  return cudaMemcpyToSymbolAsync(symbol, src, n, offset, kind, nullptr);
}

cudaError_t cudaLaunchKernel(const void* fn, dim3 grid, dim3 block, void** args, size_t smem, cudaStream_t stream) {
  if (const cudaError_t s = sticky()) return result(s);
  return result(launch(fn, grid, block, args, smem, false, stream));
}

cudaError_t cudaLaunchCooperativeKernel(const void* fn, dim3 grid, dim3 block, void** args, size_t smem,
                                        cudaStream_t stream) {
  if (const cudaError_t s = sticky()) return result(s);
  return result(launch(fn, grid, block, args, smem, true, stream));
}

// Function attributes are per device, like the module that holds the function.
cudaError_t cudaFuncSetAttribute(const void* fn, cudaFuncAttribute attr, int value) {
  if (!find_kernel(fn)) return result(cudaErrorInvalidDeviceFunction);
  if (attr != cudaFuncAttributeMaxDynamicSharedMemorySize) return result(cudaSuccess);  // hints only
  if (value < 0 || value > model().max_smem_per_block_optin) return result(cudaErrorInvalidValue);
  std::lock_guard<std::mutex> lock(rt().mutex);
  current().max_dynamic_smem[fn] = value;
  return result(cudaSuccess);
}

cudaError_t cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags(int* n, const void* fn, int block,
                                                                   size_t smem, unsigned int) {
  if (!n) return result(cudaErrorInvalidValue);
  if (!find_kernel(fn)) return result(cudaErrorInvalidDeviceFunction);
  *n = occupancy(fn, block, smem);
  return result(cudaSuccess);
}

cudaError_t cudaOccupancyMaxActiveBlocksPerMultiprocessor(int* n, const void* fn, int block, size_t smem) {
  return cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags(n, fn, block, smem, 0);
}

cudaError_t cudaGetDeviceCount(int* count) {
  if (!count) return result(cudaErrorInvalidValue);
  *count = device_count();
  return result(cudaSuccess);
}

cudaError_t cudaGetDevice(int* d) {
  if (!d) return result(cudaErrorInvalidValue);
  *d = current_device;
  return result(cudaSuccess);
}

cudaError_t cudaSetDevice(int d) {
  if (d < 0 || d >= device_count()) return result(cudaErrorInvalidDevice);
  current_device = d;
  return result(cudaSuccess);
}

cudaError_t cudaDeviceGetAttribute(int* value, cudaDeviceAttr attr, int d) {
  if (!value) return result(cudaErrorInvalidValue);
  if (d < 0 || d >= device_count()) return result(cudaErrorInvalidDevice);
  const DeviceModel& m = devices()[std::size_t(d)];
  switch (attr) {
    case cudaDevAttrMultiProcessorCount: *value = m.sm_count; break;
    case cudaDevAttrCooperativeLaunch: *value = m.cooperative_launch; break;
    case cudaDevAttrMaxSharedMemoryPerBlockOptin: *value = m.max_smem_per_block_optin; break;
    case cudaDevAttrMaxSharedMemoryPerBlock: *value = m.default_smem_per_block; break;
    case cudaDevAttrMaxSharedMemoryPerMultiprocessor: *value = m.smem_per_sm; break;
    case cudaDevAttrMaxThreadsPerBlock: *value = m.max_threads_per_block; break;
    case cudaDevAttrMaxThreadsPerMultiProcessor: *value = m.max_threads_per_sm; break;
    case cudaDevAttrMaxBlocksPerMultiprocessor: *value = m.max_blocks_per_sm; break;
    case cudaDevAttrMaxRegistersPerBlock:
    case cudaDevAttrMaxRegistersPerMultiprocessor: *value = m.regs_per_sm; break;
    case cudaDevAttrWarpSize: *value = 32; break;
    case cudaDevAttrComputeCapabilityMajor: *value = m.major; break;
    case cudaDevAttrComputeCapabilityMinor: *value = m.minor; break;
    case cudaDevAttrMaxGridDimX: *value = 0x7FFFFFFF; break;
    default: return result(cudaErrorInvalidValue);
  }
  return result(cudaSuccess);
}

cudaError_t cudaGetDeviceProperties(cudaDeviceProp* p, int d) {
  if (!p) return result(cudaErrorInvalidValue);
  if (d < 0 || d >= device_count()) return result(cudaErrorInvalidDevice);
  const DeviceModel& m = devices()[std::size_t(d)];
  std::memset(p, 0, sizeof *p);
  std::snprintf(p->name, sizeof p->name, "%s", m.name);
  p->totalGlobalMem = m.global_memory;
  p->sharedMemPerBlock = std::size_t(m.default_smem_per_block);
  p->sharedMemPerBlockOptin = std::size_t(m.max_smem_per_block_optin);
  p->sharedMemPerMultiprocessor = std::size_t(m.smem_per_sm);
  p->regsPerBlock = m.regs_per_sm;
  p->regsPerMultiprocessor = m.regs_per_sm;
  p->warpSize = 32;
  p->maxThreadsPerBlock = m.max_threads_per_block;
  p->maxThreadsPerMultiProcessor = m.max_threads_per_sm;
  p->maxBlocksPerMultiProcessor = m.max_blocks_per_sm;
  p->maxThreadsDim[0] = p->maxThreadsDim[1] = m.max_threads_per_block;
  p->maxThreadsDim[2] = 64;
  p->maxGridSize[0] = 0x7FFFFFFF;
  p->maxGridSize[1] = p->maxGridSize[2] = 65535;
  p->major = m.major;
  p->minor = m.minor;
  p->multiProcessorCount = m.sm_count;
  p->cooperativeLaunch = m.cooperative_launch;
  p->unifiedAddressing = 1;
  return result(cudaSuccess);
}

// Events and streams belong to the device current when they are made; recording an event on a
// stream of another device, or timing two events of different devices, fails as on a GPU.
cudaError_t cudaEventCreate(cudaEvent_t* e) {
  if (!e) return result(cudaErrorInvalidValue);
  *e = reinterpret_cast<cudaEvent_t>(new EventRecord{current_device, false, {}});
  return result(cudaSuccess);
}

cudaError_t cudaEventCreateWithFlags(cudaEvent_t* e, unsigned int) { return cudaEventCreate(e); }

cudaError_t cudaEventRecord(cudaEvent_t e, cudaStream_t s) {
  if (!e) return result(cudaErrorInvalidResourceHandle);
  auto* r = reinterpret_cast<EventRecord*>(e);
  if (r->device != stream_device(s)) return result(cudaErrorInvalidResourceHandle);
  r->recorded = true;
  r->at = std::chrono::steady_clock::now();
  return result(cudaSuccess);
}

cudaError_t cudaEventSynchronize(cudaEvent_t e) {
  return result(e ? cudaSuccess : cudaErrorInvalidResourceHandle);
}

cudaError_t cudaEventElapsedTime(float* ms, cudaEvent_t a, cudaEvent_t b) {
  if (!ms) return result(cudaErrorInvalidValue);
  auto* ra = reinterpret_cast<EventRecord*>(a);
  auto* rb = reinterpret_cast<EventRecord*>(b);
  if (!ra || !rb || !ra->recorded || !rb->recorded || ra->device != rb->device)
    return result(cudaErrorInvalidResourceHandle);
  *ms = std::chrono::duration<float, std::milli>(rb->at - ra->at).count();
  return result(cudaSuccess);
}

cudaError_t cudaEventDestroy(cudaEvent_t e) {
  if (!e) return result(cudaErrorInvalidResourceHandle);
  delete reinterpret_cast<EventRecord*>(e);
  return result(cudaSuccess);
}

cudaError_t cudaStreamCreate(cudaStream_t* s) {
  if (!s) return result(cudaErrorInvalidValue);
  *s = reinterpret_cast<cudaStream_t>(new StreamRecord{current_device});  // work runs in issue order
  return result(cudaSuccess);
}

cudaError_t cudaStreamCreateWithFlags(cudaStream_t* s, unsigned int) { return cudaStreamCreate(s); }

cudaError_t cudaStreamDestroy(cudaStream_t s) {
  if (!s) return result(cudaErrorInvalidResourceHandle);
  delete reinterpret_cast<StreamRecord*>(s);
  return result(cudaSuccess);
}

cudaError_t cudaStreamSynchronize(cudaStream_t) { return result(cudaSuccess); }
cudaError_t cudaDeviceSynchronize(void) { return result(cudaSuccess); }

cudaError_t cudaGetLastError(void) {
  const cudaError_t e = sticky() ? sticky() : last_error;
  last_error = cudaSuccess;
  return e;
}

cudaError_t cudaPeekAtLastError(void) { return sticky() ? sticky() : last_error; }

const char* cudaGetErrorName(cudaError_t e) {
  switch (e) {
    case cudaSuccess: return "cudaSuccess";
    case cudaErrorInvalidValue: return "cudaErrorInvalidValue";
    case cudaErrorMemoryAllocation: return "cudaErrorMemoryAllocation";
    case cudaErrorInvalidConfiguration: return "cudaErrorInvalidConfiguration";
    case cudaErrorInvalidSymbol: return "cudaErrorInvalidSymbol";
    case cudaErrorInvalidMemcpyDirection: return "cudaErrorInvalidMemcpyDirection";
    case cudaErrorInvalidDeviceFunction: return "cudaErrorInvalidDeviceFunction";
    case cudaErrorInvalidDevice: return "cudaErrorInvalidDevice";
    case cudaErrorInvalidResourceHandle: return "cudaErrorInvalidResourceHandle";
    case cudaErrorNotSupported: return "cudaErrorNotSupported";
    case cudaErrorLaunchFailure: return "cudaErrorLaunchFailure";
    case cudaErrorCooperativeLaunchTooLarge: return "cudaErrorCooperativeLaunchTooLarge";
    case cudaErrorHostMemoryAlreadyRegistered: return "cudaErrorHostMemoryAlreadyRegistered";
    case cudaErrorHostMemoryNotRegistered: return "cudaErrorHostMemoryNotRegistered";
    default: return "cudaErrorUnknown";
  }
}

const char* cudaGetErrorString(cudaError_t e) {
  switch (e) {
    case cudaSuccess: return "no error";
    case cudaErrorInvalidValue: return "invalid argument";
    case cudaErrorMemoryAllocation: return "out of memory";
    case cudaErrorInvalidConfiguration: return "invalid configuration argument";
    case cudaErrorInvalidSymbol: return "invalid device symbol";
    case cudaErrorInvalidMemcpyDirection: return "invalid copy direction for memcpy";
    case cudaErrorInvalidDeviceFunction: return "invalid device function";
    case cudaErrorInvalidDevice: return "invalid device ordinal";
    case cudaErrorInvalidResourceHandle: return "invalid resource handle";
    case cudaErrorNotSupported: return "operation not supported";
    case cudaErrorNoKernelImageForDevice: return "no kernel image is available for execution on the device";
    case cudaErrorIllegalAddress: return "an illegal memory access was encountered";
    case cudaErrorLaunchFailure: return "unspecified launch failure";
    case cudaErrorCooperativeLaunchTooLarge: return "too many blocks in cooperative launch";
    case cudaErrorHostMemoryAlreadyRegistered: return "part or all of the requested memory range is already mapped";
    case cudaErrorHostMemoryNotRegistered: return "pointer does not correspond to a registered memory region";
    default: return "unrecognized error code";
  }
}

}  // extern "C"
