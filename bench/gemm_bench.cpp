// Emulated (or GPU) throughput of each tile code through mk_gemm_test at the token network's
// widest projection shape. Prints multiply-accumulates per second, copies included.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "tarnvik/mk.h"

int main(int argc, char** argv) {
  const int M = argc > 1 ? std::atoi(argv[1]) : 128, N = argc > 2 ? std::atoi(argv[2]) : 3072,
            K = argc > 3 ? std::atoi(argv[3]) : 768;
  std::vector<uint16_t> a(size_t(M) * K), b(size_t(N) * K);
  for (size_t i = 0; i < a.size(); ++i) a[i] = uint16_t(0x3C00 + i % 61);
  for (size_t i = 0; i < b.size(); ++i) b[i] = uint16_t(0x3C00 + i % 53);
  std::vector<float> c(size_t(M) * N);
  for (int tile : {64, 128, 256, 296, 396}) {
    const auto t0 = std::chrono::steady_clock::now();
    const int status = mk_gemm_test(a.data(), b.data(), c.data(), M, N, K, tile);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (status) {
      std::fprintf(stderr, "tile %d: %s\n", tile, mk_error_message());
      return 1;
    }
    std::printf("tile %3d  M %d N %d K %d: %7.3f s, %6.3f GMAC/s\n", tile, M, N, K, s, double(M) * N * K / s * 1e-9);
  }
  return 0;
}
