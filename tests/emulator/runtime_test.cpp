// The emulated CUDA runtime: what the library's host code relies on, and the failures it must see.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "kernels.h"
#include "test_launch.h"

namespace {

using test::DeviceBuffer;
using test::launch;
using test::Shape;

// Even the 3-byte allocation starts on a 256-byte boundary, but bounds follow the requested size,
// so a 4-byte memset into it fails.
TEST(Memory, AllocationsAreAlignedAndCopiesStayInside) {
  void* a = nullptr;
  void* b = nullptr;
  ASSERT_EQ(cudaMalloc(&a, 1000), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&b, 3), cudaSuccess);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 256, 0u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % 256, 0u);
  char host[1001] = {};
  EXPECT_EQ(cudaMemcpy(a, host, 1000, cudaMemcpyHostToDevice), cudaSuccess);
  // Starting one byte in, 1000 bytes end at byte 1001 of a 1000-byte allocation. The host array
  // has 1001 bytes, so only the device side is out of range.
  EXPECT_EQ(cudaMemcpy(host, static_cast<char*>(a) + 1, 1000, cudaMemcpyDeviceToHost), cudaErrorInvalidValue)
      << "a copy that runs past the allocation";
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "reading the last error clears it";
  EXPECT_EQ(cudaMemset(b, 0, 4), cudaErrorInvalidValue);
  EXPECT_EQ(cudaPeekAtLastError(), cudaErrorInvalidValue);
  EXPECT_EQ(cudaPeekAtLastError(), cudaErrorInvalidValue) << "peeking does not clear";
  // Clears the error left by the memset so it does not reach the next test.
  cudaGetLastError();
  EXPECT_EQ(cudaFree(a), cudaSuccess);
  EXPECT_EQ(cudaFree(b), cudaSuccess);
  EXPECT_EQ(cudaFree(nullptr), cudaSuccess);
  EXPECT_EQ(cudaFree(a), cudaErrorInvalidValue) << "double free";
  cudaGetLastError();
}

// The registered range runs from host+8 up to host+136 and is half-open. A 64-byte memset at 72
// ends exactly at 136 and is allowed, 65 bytes is not, and a neighbour covering bytes 0 to 8 may
// be registered beside it.
TEST(Memory, RegisteredHostRangesAreDeviceMemoryUntilUnregistered) {
  alignas(16) char host[256] = {};
  char src[64] = {1, 2, 3};
  EXPECT_EQ(cudaMemcpy(host + 8, src, 64, cudaMemcpyHostToDevice), cudaErrorInvalidValue) << "not registered yet";
  cudaGetLastError();
  ASSERT_EQ(cudaHostRegister(host + 8, 128, cudaHostRegisterDefault), cudaSuccess);
  EXPECT_EQ(cudaMemcpy(host + 8, src, 64, cudaMemcpyHostToDevice), cudaSuccess);
  // src[1] lands at host+9.
  EXPECT_EQ(host[9], 2);
  EXPECT_EQ(cudaMemset(host + 72, 0, 64), cudaSuccess) << "up to the end of the range";
  EXPECT_EQ(cudaMemset(host + 72, 0, 65), cudaErrorInvalidValue) << "one byte past it";
  EXPECT_EQ(cudaMemset(host, 0, 16), cudaErrorInvalidValue) << "before it";
  // host+100 to host+108 lies inside the first range.
  EXPECT_EQ(cudaHostRegister(host + 100, 8, 0), cudaErrorHostMemoryAlreadyRegistered) << "an overlap";
  EXPECT_EQ(cudaHostRegister(host, 8, 0), cudaSuccess) << "a neighbour that ends where the range starts";
  EXPECT_EQ(cudaFree(host + 8), cudaErrorInvalidValue) << "registered memory is not an allocation";
  EXPECT_EQ(cudaHostRegister(host + 200, 0, 0), cudaErrorInvalidValue);
  // Unregistering takes the base address each range was registered with.
  EXPECT_EQ(cudaHostUnregister(host + 8), cudaSuccess);
  EXPECT_EQ(cudaHostUnregister(host), cudaSuccess);
  EXPECT_EQ(cudaMemcpy(host + 8, src, 1, cudaMemcpyHostToDevice), cudaErrorInvalidValue);
  EXPECT_EQ(cudaHostUnregister(host + 8), cudaErrorHostMemoryNotRegistered);
  // The string read here belongs to the preceding unregister, which was the last call to fail.
  EXPECT_STREQ(cudaGetErrorString(cudaGetLastError()), "pointer does not correspond to a registered memory region");

  void* d = nullptr;
  ASSERT_EQ(cudaMalloc(&d, 64), cudaSuccess);
  EXPECT_EQ(cudaHostRegister(d, 64, 0), cudaErrorInvalidValue) << "device memory is not host memory";
  cudaGetLastError();
  cudaFree(d);
}

// The modelled device reports 40 GiB (42949672960 bytes). One byte more fails and leaves the
// output pointer null.
TEST(Memory, GlobalMemoryOfTheModelledDeviceRunsOut) {
  cudaDeviceProp p;
  ASSERT_EQ(cudaGetDeviceProperties(&p, 0), cudaSuccess);
  EXPECT_EQ(p.totalGlobalMem, std::size_t(40) << 30);
  void* x = nullptr;
  EXPECT_EQ(cudaMalloc(&x, p.totalGlobalMem + 1), cudaErrorMemoryAllocation);
  EXPECT_EQ(x, nullptr);
  EXPECT_STREQ(cudaGetErrorString(cudaGetLastError()), "out of memory");
}

// Device 0 models 4 SMs, supports cooperative launch and allows 163 KB (166912 bytes) of opt-in
// shared memory per block.
TEST(Device, AttributesOfTheModelledSm80) {
  int d = -1, sms = 0, coop = 0, optin = 0;
  ASSERT_EQ(cudaGetDevice(&d), cudaSuccess);
  EXPECT_EQ(d, 0);
  cudaDeviceGetAttribute(&sms, cudaDevAttrMultiProcessorCount, 0);
  cudaDeviceGetAttribute(&coop, cudaDevAttrCooperativeLaunch, 0);
  cudaDeviceGetAttribute(&optin, cudaDevAttrMaxSharedMemoryPerBlockOptin, 0);
  EXPECT_EQ(sms, 4);
  EXPECT_EQ(coop, 1);
  EXPECT_EQ(optin, 163 * 1024);
}

// Without the attribute the limit is 49152 bytes, so 128 bytes more is refused. The attribute
// itself is capped at the 163 KB opt-in, so 164 KB fails, while 65536 is accepted and then
// launches.
TEST(Launch, DynamicSharedMemoryAboveDefaultNeedsTheAttribute) {
  const void* fn = reinterpret_cast<const void*>(k_barrier_exchange);
  int* out = nullptr;
  cudaMalloc(reinterpret_cast<void**>(&out), 128 * sizeof(int));
  EXPECT_EQ(launch(k_barrier_exchange, Shape{1, 128, 49152 + 128}, 0, out), cudaErrorInvalidValue);
  cudaGetLastError();
  EXPECT_EQ(cudaFuncSetAttribute(fn, cudaFuncAttributeMaxDynamicSharedMemorySize, 164 * 1024), cudaErrorInvalidValue)
      << "above the opt-in limit";
  cudaGetLastError();
  ASSERT_EQ(cudaFuncSetAttribute(fn, cudaFuncAttributeMaxDynamicSharedMemorySize, 65536), cudaSuccess);
  EXPECT_EQ(launch(k_barrier_exchange, Shape{1, 128, 65536}, 0, out), cudaSuccess);
  cudaFree(out);
}

// Three 48 KB CTAs fit per SM and device 0 has 4 SMs, so 12 CTAs can be resident together: 12
// launches and 13 is refused. The buffers are sized for the 13-CTA grid of 128 threads each.
TEST(Launch, CooperativeGridMustBeCoResident) {
  const void* fn = reinterpret_cast<const void*>(k_grid_relay);
  int per_sm = 0;
  ASSERT_EQ(cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags(&per_sm, fn, 128, 49152, 0), cudaSuccess);
  EXPECT_EQ(per_sm, 3) << "(48 KB + 1 KB reserved) per CTA in 164 KB";
  ASSERT_EQ(cudaFuncSetAttribute(fn, cudaFuncAttributeMaxDynamicSharedMemorySize, 49152), cudaSuccess);
  unsigned *value, *seen, *errors;
  cudaMalloc(reinterpret_cast<void**>(&value), 4);
  cudaMalloc(reinterpret_cast<void**>(&seen), 13 * 128 * 4);
  cudaMalloc(reinterpret_cast<void**>(&errors), 13 * 4);
  cudaMemset(value, 0, 4);
  cudaMemset(errors, 0, 13 * 4);
  EXPECT_EQ(launch(k_grid_relay, Shape{13, 128, 49152, true}, 1, value, seen, errors),
            cudaErrorCooperativeLaunchTooLarge);
  EXPECT_STREQ(cudaGetErrorString(cudaGetLastError()), "too many blocks in cooperative launch");
  EXPECT_EQ(launch(k_grid_relay, Shape{12, 128, 49152, true}, 1, value, seen, errors), cudaSuccess);
  cudaFree(value);
  cudaFree(seen);
  cudaFree(errors);
}

// A pointer to an ordinary int is not a registered kernel. A grid of 0 CTAs and a 2048-thread CTA,
// above the 1024 threads a block may have, are bad configurations.
TEST(Launch, UnknownKernelAndBadShapesAreRejected) {
  int dummy = 0;
  void* args[] = {&dummy};
  EXPECT_EQ(cudaLaunchKernel(&dummy, dim3(1), dim3(128), args, 0, nullptr), cudaErrorInvalidDeviceFunction);
  EXPECT_EQ(launch(k_trap, Shape{0, 128}), cudaErrorInvalidConfiguration);
  EXPECT_EQ(launch(k_trap, Shape{1, 2048}), cudaErrorInvalidConfiguration);
  cudaGetLastError();
}

// Elapsed time on events that were never recorded is a bad handle, not a bad value. After both are
// recorded and b has completed, only a null result pointer is refused.
TEST(Events, ElapsedTimeNeedsARecordedPairAndAResultPointer) {
  cudaEvent_t a, b;
  ASSERT_EQ(cudaEventCreate(&a), cudaSuccess);
  ASSERT_EQ(cudaEventCreate(&b), cudaSuccess);
  float ms = -1;
  EXPECT_EQ(cudaEventElapsedTime(&ms, a, b), cudaErrorInvalidResourceHandle);
  cudaEventRecord(a, nullptr);
  cudaEventRecord(b, nullptr);
  cudaEventSynchronize(b);
  EXPECT_EQ(cudaEventElapsedTime(nullptr, a, b), cudaErrorInvalidValue);
  EXPECT_EQ(cudaEventElapsedTime(&ms, a, b), cudaSuccess);
  EXPECT_GE(ms, 0.0f);
  cudaEventDestroy(a);
  cudaEventDestroy(b);
  cudaGetLastError();
}

// Codes without a string of their own, such as 12345, map to "unrecognized error code".
TEST(Errors, StringsOfTheRealRuntime) {
  EXPECT_STREQ(cudaGetErrorString(cudaSuccess), "no error");
  EXPECT_STREQ(cudaGetErrorString(cudaErrorInvalidValue), "invalid argument");
  EXPECT_STREQ(cudaGetErrorString(cudaErrorNoKernelImageForDevice),
               "no kernel image is available for execution on the device");
  EXPECT_STREQ(cudaGetErrorString(cudaErrorLaunchFailure), "unspecified launch failure");
  EXPECT_STREQ(cudaGetErrorString(static_cast<cudaError_t>(12345)), "unrecognized error code");
}

// Runs in a child because the trap leaves the context failing for the rest of the process. The
// launch failure comes back from two reads of the last error in a row, and later calls such as
// cudaMalloc fail with it. The child exits 0 only when all three hold, and the empty pattern
// accepts any output.
TEST(Errors, ATrapFailsTheLaunchAndPoisonsTheContext) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const bool failed = launch(k_trap, Shape{2, 128}) == cudaErrorLaunchFailure;
        const bool sticky = cudaGetLastError() == cudaErrorLaunchFailure &&
                            cudaGetLastError() == cudaErrorLaunchFailure;
        void* p = nullptr;
        const bool later_calls_fail = cudaMalloc(&p, 16) == cudaErrorLaunchFailure;
        std::exit(failed && sticky && later_calls_fail ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// ---- several devices (the tests model two: MK_EMU_DEVICES=2, MK_EMU_SMS=4,2) ----------------------

// Makes a device current for a scope; back to device 0 after.
struct OnDevice {
  // Fatal assertions cannot be used in a constructor, hence EXPECT.
  explicit OnDevice(int d) { EXPECT_EQ(cudaSetDevice(d), cudaSuccess); }
  // Restores device 0, not whichever device was current before. Nesting one OnDevice inside
  // another therefore leaves device 0 current once the inner one ends.
  ~OnDevice() { cudaSetDevice(0); }
};

// The total is discarded, and free stays 0 if the query fails.
std::size_t free_bytes(int device) {
  OnDevice on(device);
  std::size_t free = 0, total = 0;
  cudaMemGetInfo(&free, &total);
  return free;
}

// The current device is per host thread: this thread is on device 1 while a new thread sees 0.
// Out-of-range ordinals 2 and -1 fail without changing it, and device 1 models 2 SMs against
// device 0's 4.
TEST(Devices, EachHostThreadChoosesItsDeviceAndEachDeviceItsSize) {
  int count = 0, d = -1;
  ASSERT_EQ(cudaGetDeviceCount(&count), cudaSuccess);
  ASSERT_EQ(count, 2) << "MK_EMU_DEVICES";
  OnDevice on(1);
  cudaGetDevice(&d);
  EXPECT_EQ(d, 1);
  std::thread([] {
    int t = -1;
    cudaGetDevice(&t);
    EXPECT_EQ(t, 0) << "a new thread starts on device 0";
  }).join();
  EXPECT_EQ(cudaSetDevice(2), cudaErrorInvalidDevice);
  EXPECT_EQ(cudaSetDevice(-1), cudaErrorInvalidDevice);
  EXPECT_STREQ(cudaGetErrorString(cudaGetLastError()), "invalid device ordinal");
  cudaGetDevice(&d);
  EXPECT_EQ(d, 1) << "a failed switch keeps the device";
  int sms[2] = {};
  // Attribute queries take the ordinal, so no device switch is needed.
  for (int i : {0, 1}) cudaDeviceGetAttribute(&sms[i], cudaDevAttrMultiProcessorCount, i);
  EXPECT_EQ(sms[0], 4);
  EXPECT_EQ(sms[1], 2);
  EXPECT_EQ(cudaDeviceGetAttribute(&sms[0], cudaDevAttrMultiProcessorCount, 2), cudaErrorInvalidDevice);
  cudaGetLastError();
}

// A 1 MiB (1048576-byte) allocation on device 1 lowers only device 1's free count. With device 0
// current, the pointer can still be copied into and freed, and the free returns the bytes to
// device 1.
TEST(Devices, MemoryIsCountedPerDeviceAndReachedFromAny) {
  const std::size_t before0 = free_bytes(0), before1 = free_bytes(1);
  void* p = nullptr;
  {
    OnDevice on(1);
    ASSERT_EQ(cudaMalloc(&p, 1 << 20), cudaSuccess);
  }
  EXPECT_EQ(free_bytes(1), before1 - (1 << 20));
  EXPECT_EQ(free_bytes(0), before0);
  const char host[4] = {1, 2, 3, 4};
  EXPECT_EQ(cudaMemcpy(p, host, 4, cudaMemcpyHostToDevice), cudaSuccess) << "unified addressing";
  EXPECT_EQ(cudaFree(p), cudaSuccess) << "from device 0";
  EXPECT_EQ(free_bytes(1), before1);
}

// Device 1 has 2 SMs, so at 3 CTAs per SM only 6 fit together. A 12-CTA grid is refused there even
// though device 0 takes it.
TEST(Devices, CooperativeGridsFitTheirOwnDevice) {
  const void* fn = reinterpret_cast<const void*>(k_grid_relay);
  DeviceBuffer<unsigned> value(1), seen(12 * 128), errors(12);
  // The attribute belongs to each device separately, so it is set once per device.
  for (int d : {0, 1}) {
    OnDevice on(d);
    ASSERT_EQ(cudaFuncSetAttribute(fn, cudaFuncAttributeMaxDynamicSharedMemorySize, 49152), cudaSuccess)
        << "an attribute of each device's module";
  }
  OnDevice on(1);
  EXPECT_EQ(launch(k_grid_relay, Shape{12, 128, 49152, true}, 1, value.p, seen.p, errors.p),
            cudaErrorCooperativeLaunchTooLarge)
      << "3 CTAs per SM on 2 SMs";
  cudaGetLastError();
  EXPECT_EQ(launch(k_grid_relay, Shape{6, 128, 49152, true}, 1, value.p, seen.p, errors.p), cudaSuccess);
}

// Each device keeps its own copy of the constant block, starting at zero.
TEST(Devices, ConstantMemoryIsPerDevice) {
  const uint32_t zero[4] = {}, first[4] = {1, 2, 3, 4}, second[4] = {5, 6, 7, 8};
  // Launches the reader on the given device and returns the four words it saw.
  const auto read = [](int device) {
    OnDevice on(device);
    DeviceBuffer<uint32_t> out(4);
    EXPECT_EQ(launch(k_read_constant, Shape{1, 32}, out.p), cudaSuccess);
    std::vector<uint32_t> got;
    out.download(got);
    return got;
  };
  const auto value = [](const uint32_t (&v)[4]) { return std::vector<uint32_t>(v, v + 4); };
  {
    OnDevice on(0);
    ASSERT_EQ(cudaMemcpyToSymbol(c_block_symbol(), first, sizeof first, 0, cudaMemcpyHostToDevice), cudaSuccess);
  }
  EXPECT_EQ(read(1), value(zero)) << "device 1 holds the module's value: a copy on device 0 does not reach it";
  {
    OnDevice on(1);
    // second+2 holds 7 and 8. Copying 8 bytes at offset 8 fills only words 2 and 3, giving {0, 0,
    // 7, 8} on device 1.
    ASSERT_EQ(cudaMemcpyToSymbol(c_block_symbol(), second + 2, 8, 8, cudaMemcpyHostToDevice), cudaSuccess);
  }
  EXPECT_EQ(read(0), value(first));
  EXPECT_EQ(read(1), (std::vector<uint32_t>{0, 0, 7, 8})) << "an offset copy keeps the rest";
  // Reading device 0 again shows that the copy on device 1 left it at {1, 2, 3, 4}.
  EXPECT_EQ(read(0), value(first));
}

// stream1 and event1 are made on device 1. While device 0 is current, that stream is a bad handle
// for a launch or an event record, and events of two different devices cannot be timed against
// each other.
TEST(Devices, StreamsAndEventsBelongToTheirDevice) {
  cudaStream_t stream1;
  cudaEvent_t event0, event1;
  cudaEventCreate(&event0);
  {
    OnDevice on(1);
    cudaStreamCreate(&stream1);
    cudaEventCreate(&event1);
  }
  int* out = nullptr;
  cudaMalloc(reinterpret_cast<void**>(&out), 128 * sizeof(int));
  int warp_only = 0;
  // Argument order of k_barrier_exchange: the int first, then the output pointer.
  void* args[] = {&warp_only, &out};
  EXPECT_EQ(cudaLaunchKernel(reinterpret_cast<const void*>(k_barrier_exchange), dim3(1), dim3(128), args, 0, stream1),
            cudaErrorInvalidResourceHandle)
      << "a kernel goes to the current device";
  EXPECT_EQ(cudaEventRecord(event0, stream1), cudaErrorInvalidResourceHandle);
  EXPECT_EQ(cudaEventRecord(event0, nullptr), cudaSuccess);
  {
    OnDevice on(1);
    EXPECT_EQ(cudaEventRecord(event1, stream1), cudaSuccess);
  }
  float ms = 0;
  EXPECT_EQ(cudaEventElapsedTime(&ms, event0, event1), cudaErrorInvalidResourceHandle);
  cudaGetLastError();
  cudaFree(out);
  cudaEventDestroy(event0);
  cudaEventDestroy(event1);
  cudaStreamDestroy(stream1);
}

// The trap on device 1 makes its later calls fail, yet device 0 stays usable. After the switch,
// one read returns the thread's pending error and the next returns success.
TEST(Devices, AStickyErrorPoisonsOnlyItsDevice) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        cudaSetDevice(1);
        const bool failed = launch(k_trap, Shape{2, 128}) == cudaErrorLaunchFailure;
        void* p = nullptr;
        const bool poisoned = cudaMalloc(&p, 16) == cudaErrorLaunchFailure;
        cudaSetDevice(0);
        cudaGetLastError();  // the thread's last error, from device 1
        const bool other_fine = cudaGetLastError() == cudaSuccess && cudaMalloc(&p, 16) == cudaSuccess;
        std::exit(failed && poisoned && other_fine ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// What a missing lock around copy and launch lets happen: on a GPU both kernels would read the
// second thread's block.
void copy_overwritten_by_another_thread_then_launch() {
  // The second thread starts on device 0 and overwrites the whole block after this thread's copy.
  // It is joined before the launch, so the overwrite has happened by the time the launch runs.
  const uint32_t mine[4] = {1, 2, 3, 4}, theirs[4] = {5, 6, 7, 8};
  DeviceBuffer<uint32_t> out(4);
  cudaMemcpyToSymbol(c_block_symbol(), mine, sizeof mine, 0, cudaMemcpyHostToDevice);
  std::thread([&] { cudaMemcpyToSymbol(c_block_symbol(), theirs, sizeof theirs, 0, cudaMemcpyHostToDevice); }).join();
  launch(k_read_constant, Shape{1, 32}, out.p);
}

TEST(Devices, ConstantMemoryOverwrittenBetweenAThreadsCopyAndItsLaunchAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(copy_overwritten_by_another_thread_then_launch(),
               "device 0's constant memory that this thread wrote was overwritten by another thread before this launch");
}

// A plain cudaMemcpy into another device's memory succeeds, as the memory-counting test shows. A
// symbol copy whose source lies on device 1 while device 0 is current stops the process instead.
TEST(Devices, AParameterBlockCopiedFromAnotherDevicesMemoryAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        void* p = nullptr;
        cudaSetDevice(1);
        cudaMalloc(&p, 16);
        cudaSetDevice(0);
        cudaMemcpyToSymbol(c_block_symbol(), p, 16, 0, cudaMemcpyDeviceToDevice);
      },
      "memory of another device than the current device 0");
}

}  // namespace
