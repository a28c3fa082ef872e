// The GEMM self-test: one bf16 GEMM through any tile code, outside the megakernel, so a host
// program can compare each tile function with its own reference.
#include <cuda_runtime_api.h>

#include <climits>
#include <cstdint>
#include <memory>
#include <new>

#include "errors.h"
#include "block_shape.h"
#include "export.h"
#include "gemm/run.cuh"
#include "gemm/table.cuh"

using namespace mk;

__global__ void __launch_bounds__(kCtaThreads) mk_gemm_test_kernel(Gemm g) { run_gemm(g, gpu::cta(), gpu::ctas()); }
MK_EXPOSE_KERNEL(mk_gemm_test_kernel);

MK_EXPORT int mk_gemm_test(const uint16_t* a, const uint16_t* b, float* c, int M, int N, int K, int tile) {
  cudaGetLastError();  // a failure of an earlier call is not this test's
  if (!a || !b || !c) return reject("mk_gemm_test: null operand");
  if (M <= 0 || N <= 0 || K <= 0 || K % 32)
    return reject("mk_gemm_test: M (%d) and N (%d) must be positive and K (%d) a positive multiple of 32", M, N, K);
  if (tile != TILE_64x64 && tile != TILE_64x128 && tile != TILE_128x128 && tile != TILE_128x96 && tile != TILE_96x96)
    tile = TILE_64x64;
  const TileShape ts = tile_shape(tile);
  // The kernel counts rows, columns and tiles in int: a tile past the last row or column must
  // still be addressable, and the tiles must be countable.
  constexpr int kMaxExtent = INT_MAX - 128;
  const uint64_t tiles = uint64_t(ceil_div<int64_t>(M, ts.bm)) * uint64_t(ceil_div<int64_t>(N, ts.bn));
  if (M > kMaxExtent || N > kMaxExtent || tiles > uint64_t(INT_MAX))
    return reject("mk_gemm_test: M (%d) and N (%d) must be at most %d and need fewer than 2^31 tiles", M, N, kMaxExtent);
  // A is read up to the next tile row and B up to the next tile column: the zero rows past M
  // and N are the slack the tiles read without bounds checks. B is padded to a multiple of 128
  // rows, and further for the 96-wide tiles when N is not a multiple of 96.
  const size_t a_rows = size_t(M) + 128;
  // The epilogue writes groups of four columns, so C' rows are padded to a multiple of 4; the
  // padding is dropped on the way back (a result of N = 1 would otherwise overrun C').
  const size_t ldc = (size_t(N) + 3) / 4 * 4;
  size_t b_rows = (size_t(N) + 127) / 128 * 128;
  const size_t b_tile_rows = (size_t(N) + size_t(ts.bn) - 1) / size_t(ts.bn) * size_t(ts.bn);
  if (b_tile_rows > b_rows) b_rows = b_tile_rows;
  // Element counts stay far below 2^64 (both factors are below 2^32), so byte sizes cannot wrap.
  const size_t a_bytes = a_rows * size_t(K) * 2, b_bytes = b_rows * size_t(K) * 2, c_bytes = size_t(M) * ldc * 4;
  bf16 *da = nullptr, *db = nullptr;
  float* dc = nullptr;
  std::unique_ptr<float[]> padded;
  auto release = [&] {
    cudaFree(da);
    cudaFree(db);
    cudaFree(dc);
  };
  auto failed = [&](const char* what, cudaError_t e) {
    release();
    cudaGetLastError();
    return reject("mk_gemm_test: %s: %s", what, cudaGetErrorString(e));
  };
  if (cudaError_t e = cudaMalloc(reinterpret_cast<void**>(&da), a_bytes)) return failed("allocating A", e);
  if (cudaError_t e = cudaMalloc(reinterpret_cast<void**>(&db), b_bytes)) return failed("allocating B", e);
  if (cudaError_t e = cudaMalloc(reinterpret_cast<void**>(&dc), c_bytes)) return failed("allocating C", e);
  if (ldc != size_t(N)) {
    padded.reset(new (std::nothrow) float[size_t(M) * ldc]);
    if (!padded) return failed("allocating the host copy of C", cudaErrorMemoryAllocation);
  }
  cudaMemset(da, 0, a_bytes);
  cudaMemset(db, 0, b_bytes);
  cudaMemcpy(da, a, size_t(M) * size_t(K) * 2, cudaMemcpyHostToDevice);
  cudaMemcpy(db, b, size_t(N) * size_t(K) * 2, cudaMemcpyHostToDevice);

  // The table's factory: DIRECT rows, and no bias for the F32 epilogue to add.
  Gemm g = gemm(da, K, db, dc, int(ldc), M, N, K, EPI_F32);
  g.tile = tile;
  const void* kernel = reinterpret_cast<const void*>(&mk_gemm_test_kernel);
  cudaFuncSetAttribute(kernel, cudaFuncAttributeMaxDynamicSharedMemorySize, kSmemBytes);
  void* args[] = {&g};
  cudaLaunchKernel(kernel, dim3(unsigned(tiles)), dim3(kCtaThreads), args, kSmemBytes, nullptr);
  if (!padded) {
    cudaMemcpy(c, dc, size_t(M) * size_t(N) * 4, cudaMemcpyDeviceToHost);
  } else {
    cudaMemcpy(padded.get(), dc, c_bytes, cudaMemcpyDeviceToHost);
    for (size_t r = 0; r < size_t(M); ++r)
      for (size_t j = 0; j < size_t(N); ++j) c[r * size_t(N) + j] = padded[r * ldc + j];
  }
  const cudaError_t e = cudaGetLastError();
  release();
  return e == cudaSuccess ? 0 : reject("mk_gemm_test: %s", cudaGetErrorString(e));
}
