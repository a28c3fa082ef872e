// The model's inputs as host code sees them: name, element type, requirement and meaning of each
// of the 74 tensors, and their shapes evaluated for a set of model dimensions. One table,
// inputs.def, is the source of all of it.
#pragma once

#include <cstdint>

namespace mk {

// Feature bits of KP::flags.
#define MK_FLAG(name, value, meaning) constexpr int name = value;
#include "inputs.def"

constexpr int kKnownFlags = 0
#define MK_FLAG(name, value, meaning) | name
#include "inputs.def"
    ;

constexpr int kInputs = 74;

enum class Dtype : int32_t { F32, BF16, I32 };
constexpr uint64_t dtype_bytes(Dtype t) { return t == Dtype::BF16 ? 2 : 4; }
constexpr const char* dtype_name(Dtype t) { return t == Dtype::F32 ? "float32" : t == Dtype::BF16 ? "bf16" : "int32"; }

// An input is read always, only under a flag (`required` is that flag), or when present.
constexpr int ALWAYS = 0;
constexpr int OPTIONAL = -1;

struct InputInfo {
  int32_t index;
  const char* name;
  Dtype dtype;
  int32_t required;
  const char* meaning;
};

constexpr InputInfo kInputInfo[kInputs] = {
#define MK_INPUT(index, name, dtype, shape, required, field, meaning) {index, #name, Dtype::dtype, required, meaning},
#include "inputs.def"
};

constexpr bool inputs_in_upload_order() {
  for (int i = 0; i < kInputs; ++i)
    if (kInputInfo[i].index != i) return false;
  return true;
}
static_assert(inputs_in_upload_order(), "inputs.def lists the inputs by index, 0 to 73");

// Whether the kernels read input i under these flags (OPTIONAL ones: whenever present).
constexpr bool input_read(int i, int flags) {
  const int r = kInputInfo[i].required;
  return r == ALWAYS || r == OPTIONAL || (flags & r) != 0;
}

// The dimensions the shapes are stated in (see the MK_DIM list of inputs.def).
struct ModelDims {
  uint64_t tokens, atom_blocks, steps, single_dim, token_blocks, w22_rows, atom_window, w44_rows, pair_dim, quads,
      entries;
};

constexpr int kMaxRank = 7;

// Extents of an input, row-major. Products saturate, so absurd dimensions never wrap to a small size.
struct InputShape {
  int rank;
  uint64_t extent[kMaxRank];

  constexpr uint64_t elements() const {
    uint64_t n = 1;
    for (int a = 0; a < rank; ++a) n = n && extent[a] > UINT64_MAX / n ? UINT64_MAX : n * extent[a];
    return n;
  }
};

constexpr InputShape input_shape(int i, const ModelDims& d) {
  const uint64_t tokens = d.tokens, atom_blocks = d.atom_blocks, steps = d.steps, single_dim = d.single_dim;
  const uint64_t token_blocks = d.token_blocks, w22_rows = d.w22_rows, atom_window = d.atom_window;
  const uint64_t w44_rows = d.w44_rows, pair_dim = d.pair_dim, quads = d.quads, entries = d.entries;
#define MK_UNPAREN(...) __VA_ARGS__
  switch (i) {
#define MK_INPUT(index, name, dtype, shape, required, field, meaning) \
  case index: {                                                       \
    const uint64_t e[] = {MK_UNPAREN shape};                          \
    InputShape s{int(sizeof e / sizeof e[0]), {}};                         \
    for (int a = 0; a < s.rank; ++a) s.extent[a] = e[a];              \
    return s;                                                         \
  }
#include "inputs.def"
    default: return InputShape{0, {}};
  }
#undef MK_UNPAREN
}

// Bytes of input i at its full shape.
constexpr uint64_t input_bytes(int i, const ModelDims& d) {
  const uint64_t n = input_shape(i, d).elements(), b = dtype_bytes(kInputInfo[i].dtype);
  return n > UINT64_MAX / b ? UINT64_MAX : n * b;
}

}  // namespace mk
