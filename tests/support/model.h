// A synthetic model for the tests: the 74 weight tensors of examples/synthetic_model.h, owned.
#pragma once

#include <cstddef>
#include <vector>

#include "synthetic_model.h"

namespace test {

using Dims = SyntheticDims;

struct Model {
  Dims d;
  std::vector<std::vector<unsigned char>> data;
  std::vector<size_t> bytes;
  std::vector<const void*> pointers;

  Model() : Model(synthetic_dims_default()) {}
  explicit Model(const Dims& dims) : d(dims), data(74), bytes(74), pointers(74) {
    size_t shape[74];
    synthetic_weight_bytes(&d, shape);
    for (int i = 0; i < 74; ++i) {
      bytes[i] = shape[i];
      data[i].resize(shape[i]);
      synthetic_fill(&d, i, data[i].data(), shape[i]);
      pointers[i] = data[i].data();
    }
  }

  const void* const* host_weights() const { return pointers.data(); }
  const size_t* weight_bytes() const { return bytes.data(); }
};

}  // namespace test
