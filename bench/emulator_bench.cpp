// Cost of the emulator's building blocks: fiber switches (through CTA barriers), warp
// collectives, tensor-core MMA throughput and grid barriers. Prints one line per figure.
#include <chrono>
#include <cstdio>
#include <functional>

#include "emulator_kernels.h"
#include "test_launch.h"

namespace {

double seconds(const std::function<cudaError_t()>& run) {
  const auto t0 = std::chrono::steady_clock::now();
  if (run() != cudaSuccess) {
    std::fprintf(stderr, "launch failed: %s\n", cudaGetErrorString(cudaGetLastError()));
    return -1;
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main() {
  using test::launch;
  using test::Shape;
  unsigned* usink;
  float* fsink;
  cudaMalloc(reinterpret_cast<void**>(&usink), 4);
  cudaMalloc(reinterpret_cast<void**>(&fsink), 4);

  const int nbar = 20000;
  const double tb = seconds([&] { return launch(b_cta_barriers, Shape{1, 128}, nbar); });
  std::printf("CTA barrier (128 threads):      %8.2f us per barrier, %6.1f ns per fiber switch\n",
              tb / nbar * 1e6, tb / nbar / 128 * 1e9);

  const double tw = seconds([&] { return launch(b_warp_barriers, Shape{1, 128}, nbar); });
  std::printf("warp barrier:                   %8.2f us per warp\n", tw / nbar / 4 * 1e6);

  const int nshfl = 20000;
  const double ts = seconds([&] { return launch(b_shfl, Shape{1, 128}, nshfl, usink); });
  std::printf("shfl.sync:                      %8.2f us per warp shuffle\n", ts / nshfl / 4 * 1e6);

  const int nmma = 20000;
  const unsigned mma_ctas = 2;
  const double tm = seconds([&] { return launch(b_mma, Shape{mma_ctas, 128}, nmma, fsink); });
  const double macs = double(nmma) * 4 * mma_ctas * 16 * 8 * 16;
  std::printf("mma.sync m16n8k16 (2 CTAs):     %8.2f us per warp MMA, %6.3f GMAC/s\n",
              tm / (double(nmma) * 4 * mma_ctas) * 1e6 * 2, macs / tm * 1e-9);

  const int ngrid = 2000;
  const double tg = seconds([&] { return launch(b_grid_barriers, Shape{8, 128, 0, true}, ngrid); });
  std::printf("grid barrier (8 CTAs):          %8.2f us per barrier\n", tg / ngrid * 1e6);

  cudaFree(usink);
  cudaFree(fsink);
  return 0;
}
