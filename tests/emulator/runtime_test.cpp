// The emulated CUDA runtime: what the library's host code relies on, and the failures it must see.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "kernels.h"
#include "test_launch.h"

namespace {

using test::launch;
using test::Shape;

TEST(Memory, AllocationsAreAlignedAndCopiesStayInside) {
  void* a = nullptr;
  void* b = nullptr;
  ASSERT_EQ(cudaMalloc(&a, 1000), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&b, 3), cudaSuccess);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 256, 0u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % 256, 0u);
  char host[1001] = {};
  EXPECT_EQ(cudaMemcpy(a, host, 1000, cudaMemcpyHostToDevice), cudaSuccess);
  EXPECT_EQ(cudaMemcpy(host, static_cast<char*>(a) + 1, 1000, cudaMemcpyDeviceToHost), cudaErrorInvalidValue)
      << "a copy that runs past the allocation";
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "reading the last error clears it";
  EXPECT_EQ(cudaMemset(b, 0, 4), cudaErrorInvalidValue);
  EXPECT_EQ(cudaPeekAtLastError(), cudaErrorInvalidValue);
  EXPECT_EQ(cudaPeekAtLastError(), cudaErrorInvalidValue) << "peeking does not clear";
  cudaGetLastError();
  EXPECT_EQ(cudaFree(a), cudaSuccess);
  EXPECT_EQ(cudaFree(b), cudaSuccess);
  EXPECT_EQ(cudaFree(nullptr), cudaSuccess);
  EXPECT_EQ(cudaFree(a), cudaErrorInvalidValue) << "double free";
  cudaGetLastError();
}

TEST(Memory, RegisteredHostRangesAreDeviceMemoryUntilUnregistered) {
  alignas(16) char host[256] = {};
  char src[64] = {1, 2, 3};
  EXPECT_EQ(cudaMemcpy(host + 8, src, 64, cudaMemcpyHostToDevice), cudaErrorInvalidValue) << "not registered yet";
  cudaGetLastError();
  ASSERT_EQ(cudaHostRegister(host + 8, 128, cudaHostRegisterDefault), cudaSuccess);
  EXPECT_EQ(cudaMemcpy(host + 8, src, 64, cudaMemcpyHostToDevice), cudaSuccess);
  EXPECT_EQ(host[9], 2);
  EXPECT_EQ(cudaMemset(host + 72, 0, 64), cudaSuccess) << "up to the end of the range";
  EXPECT_EQ(cudaMemset(host + 72, 0, 65), cudaErrorInvalidValue) << "one byte past it";
  EXPECT_EQ(cudaMemset(host, 0, 16), cudaErrorInvalidValue) << "before it";
  EXPECT_EQ(cudaHostRegister(host + 100, 8, 0), cudaErrorHostMemoryAlreadyRegistered) << "an overlap";
  EXPECT_EQ(cudaHostRegister(host, 8, 0), cudaSuccess) << "a neighbour that ends where the range starts";
  EXPECT_EQ(cudaFree(host + 8), cudaErrorInvalidValue) << "registered memory is not an allocation";
  EXPECT_EQ(cudaHostRegister(host + 200, 0, 0), cudaErrorInvalidValue);
  EXPECT_EQ(cudaHostUnregister(host + 8), cudaSuccess);
  EXPECT_EQ(cudaHostUnregister(host), cudaSuccess);
  EXPECT_EQ(cudaMemcpy(host + 8, src, 1, cudaMemcpyHostToDevice), cudaErrorInvalidValue);
  EXPECT_EQ(cudaHostUnregister(host + 8), cudaErrorHostMemoryNotRegistered);
  EXPECT_STREQ(cudaGetErrorString(cudaGetLastError()), "pointer does not correspond to a registered memory region");

  void* d = nullptr;
  ASSERT_EQ(cudaMalloc(&d, 64), cudaSuccess);
  EXPECT_EQ(cudaHostRegister(d, 64, 0), cudaErrorInvalidValue) << "device memory is not host memory";
  cudaGetLastError();
  cudaFree(d);
}

TEST(Memory, GlobalMemoryOfTheModelledDeviceRunsOut) {
  cudaDeviceProp p;
  ASSERT_EQ(cudaGetDeviceProperties(&p, 0), cudaSuccess);
  EXPECT_EQ(p.totalGlobalMem, std::size_t(40) << 30);
  void* x = nullptr;
  EXPECT_EQ(cudaMalloc(&x, p.totalGlobalMem + 1), cudaErrorMemoryAllocation);
  EXPECT_EQ(x, nullptr);
  EXPECT_STREQ(cudaGetErrorString(cudaGetLastError()), "out of memory");
}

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

TEST(Launch, UnknownKernelAndBadShapesAreRejected) {
  int dummy = 0;
  void* args[] = {&dummy};
  EXPECT_EQ(cudaLaunchKernel(&dummy, dim3(1), dim3(128), args, 0, nullptr), cudaErrorInvalidDeviceFunction);
  EXPECT_EQ(launch(k_trap, Shape{0, 128}), cudaErrorInvalidConfiguration);
  EXPECT_EQ(launch(k_trap, Shape{1, 2048}), cudaErrorInvalidConfiguration);
  cudaGetLastError();
}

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

TEST(Errors, StringsOfTheRealRuntime) {
  EXPECT_STREQ(cudaGetErrorString(cudaSuccess), "no error");
  EXPECT_STREQ(cudaGetErrorString(cudaErrorInvalidValue), "invalid argument");
  EXPECT_STREQ(cudaGetErrorString(cudaErrorNoKernelImageForDevice),
               "no kernel image is available for execution on the device");
  EXPECT_STREQ(cudaGetErrorString(cudaErrorLaunchFailure), "unspecified launch failure");
  EXPECT_STREQ(cudaGetErrorString(static_cast<cudaError_t>(12345)), "unrecognized error code");
}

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

}  // namespace
