// A hand-made run for the coordinate stages: a parameter block over device buffers that the test
// fills, published to c_kp before every launch of the probe kernel.
#pragma once

#include <cuda_runtime_api.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <type_traits>
#include <vector>

#include "program.h"
#include "stage_kernels.h"
#include "tarnvik/kp.h"
#include "test_launch.h"

namespace test {

// A quiet NaN with a payload no stage computes: slot buffers end in a tail of it, so a stage that
// reads past the last sample poisons its result and one that writes there is seen.
inline float marker() {
  constexpr uint32_t bits = 0x7FC0DEADu;
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}
inline bool is_marker(float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, 4);
  return bits == 0x7FC0DEADu;
}

inline std::vector<float> uniform(std::size_t n, float lo, float hi, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(lo, hi);
  std::vector<float> v(n);
  for (float& x : v) x = dist(gen);
  return v;
}

class Rig {
 public:
  static constexpr std::size_t kTail = 3 * 1024;
  mk::KP kp{};

  // Every slot real and every slot with atoms < slots mapped to the atom of the same index;
  // schedule {100, 80, 40, 0}; sampler parameters {0.8, 1, 1.003, 1.5, -, 0.3}.
  Rig(int samples, int tokens, int atom_blocks) {
    kp.samples = samples;
    kp.tokens = kp.max_tokens = kp.out_tokens = tokens;
    kp.atom_blocks = kp.max_atom_blocks = atom_blocks;
    kp.atoms = kp.max_atoms = 32 * atom_blocks;
    kp.slot_chunks = (24 * tokens + 1023) / 1024;
    kp.seed_lo = 0x2468ACE0u;
    kp.seed_hi = 0x13579BDFu;
    const int slots = 24 * tokens, atoms = kp.atoms;
    std::vector<int32_t> slot_atom(slots), atom_slot(atoms);
    for (int i = 0; i < slots; ++i) slot_atom[i] = i < atoms ? i : -1;
    for (int a = 0; a < atoms; ++a) atom_slot[a] = a < slots ? a : -1;
    kp.slot_atom = upload(slot_atom);
    kp.atom_slot = upload(atom_slot);
    kp.slot_mask = upload(std::vector<float>(slots, 1.0f));
    kp.atom_mask = upload(std::vector<float>(atoms, 1.0f));
    kp.noise_levels = upload(std::vector<float>{100.0f, 80.0f, 40.0f, 0.0f});
    kp.sampler_params = upload(std::vector<float>{0.8f, 1.0f, 1.003f, 1.5f, 0.0f, 0.3f});
    kp.pos = upload(std::vector<float>(triples()), kTail);
    kp.xn = upload(std::vector<float>(triples()), kTail);
    kp.grad = upload(std::vector<float>(triples()), kTail);
    kp.upd = upload(std::vector<float>(3 * std::size_t(samples) * atoms));
    kp.cen = upload(std::vector<float>(4 * std::size_t(samples) * kp.slot_chunks));
    kp.kab = upload(std::vector<float>(16 * std::size_t(samples) * kp.slot_chunks));
    kp.qa = upload(std::vector<float>(128 * std::size_t(samples) * atoms));
  }
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;
  ~Rig() {
    for (void* p : owned_) cudaFree(p);
  }

  int slots() const { return 24 * kp.tokens; }
  std::size_t triples() const { return 3 * std::size_t(kp.samples) * slots(); }

  // A device copy of `host` followed by `tail` marker floats (for float buffers).
  template <class T>
  T* upload(const std::vector<T>& host, std::size_t tail = 0) {
    std::vector<T> all(host);
    if constexpr (std::is_same_v<T, float>) all.resize(host.size() + tail, marker());
    void* p = nullptr;
    cudaMalloc(&p, std::max<std::size_t>(all.size(), 1) * sizeof(T));
    cudaMemcpy(p, all.data(), all.size() * sizeof(T), cudaMemcpyHostToDevice);
    owned_.push_back(p);
    return static_cast<T*>(p);
  }
  template <class T>
  std::vector<T> download(const T* p, std::size_t n) const {
    std::vector<T> v(n);
    cudaMemcpy(v.data(), p, n * sizeof(T), cudaMemcpyDeviceToHost);
    return v;
  }

  cudaError_t run(SamplerStage stage, unsigned ctas, int step = 0, UpdateKind kind = UpdateKind::EULER,
                  float sigma = 0.0f, int dealt = 0) {
    cudaMemcpyToSymbol(mk::device_program().kp_symbol, &kp, sizeof kp, 0, cudaMemcpyHostToDevice);
    const cudaError_t e =
        launch(k_sampler_stage, Shape{ctas, 128, 49152, false}, int(stage), step, int(kind), sigma, dealt);
    cudaDeviceSynchronize();
    return e;
  }

 private:
  std::vector<void*> owned_;
};

}  // namespace test
