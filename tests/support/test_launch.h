// Launches a kernel from a test with typed arguments, through the real runtime entry points.
#pragma once

#include <cuda_runtime_api.h>

#include <cstddef>
#include <tuple>
#include <utility>

namespace test {

struct Shape {
  unsigned grid = 1;
  unsigned block = 128;
  std::size_t smem = 0;
  bool cooperative = false;
};

template <class... P, class... A>
cudaError_t launch(void (*kernel)(P...), Shape s, A&&... a) {
  static_assert(sizeof...(P) == sizeof...(A), "argument count");
  std::tuple<std::remove_cvref_t<P>...> values{std::forward<A>(a)...};
  return std::apply(
      [&](auto&... v) {
        void* args[] = {static_cast<void*>(&v)..., nullptr};
        const void* fn = reinterpret_cast<const void*>(kernel);
        return s.cooperative ? cudaLaunchCooperativeKernel(fn, dim3(s.grid), dim3(s.block), args, s.smem, nullptr)
                             : cudaLaunchKernel(fn, dim3(s.grid), dim3(s.block), args, s.smem, nullptr);
      },
      values);
}

// A device buffer that frees itself.
template <class T>
struct DeviceBuffer {
  T* p = nullptr;
  std::size_t n = 0;
  explicit DeviceBuffer(std::size_t count) : n(count) { cudaMalloc(reinterpret_cast<void**>(&p), count * sizeof(T)); }
  DeviceBuffer(const DeviceBuffer&) = delete;
  DeviceBuffer& operator=(const DeviceBuffer&) = delete;
  ~DeviceBuffer() { cudaFree(p); }
  template <class V>
  void upload(const V& host) {
    cudaMemcpy(p, host.data(), host.size() * sizeof(T), cudaMemcpyHostToDevice);
  }
  template <class V>
  void download(V& host) const {
    host.resize(n);
    cudaMemcpy(host.data(), p, n * sizeof(T), cudaMemcpyDeviceToHost);
  }
};

}  // namespace test
