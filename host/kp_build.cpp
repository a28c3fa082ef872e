#include "kp_build.h"

#include <cstring>

namespace mk {
namespace {

// Where buffer i (table order) lives in KP; inputs live where kInputField says.
constexpr std::size_t kBufferField[kBuffers] = {
    offsetof(KP, pos),  offsetof(KP, xn),    offsetof(KP, out_buf), offsetof(KP, grad), offsetof(KP, cen),
    offsetof(KP, kab),  offsetof(KP, ntv),   offsetof(KP, sc),      offsetof(KP, sct),  offsetof(KP, scln0),
    offsetof(KP, scbf), offsetof(KP, sch),   offsetof(KP, mods),    offsetof(KP, se),   offsetof(KP, qa),
    offsetof(KP, skip), offsetof(KP, ao),    offsetof(KP, abf),     offsetof(KP, aqg),  offsetof(KP, akv),
    offsetof(KP, act),  offsetof(KP, tx),    offsetof(KP, tx2),     offsetof(KP, qkvg), offsetof(KP, to),
    offsetof(KP, tc),   offsetof(KP, tb),    offsetof(KP, upd),     offsetof(KP, plg),
};
static_assert(sizeof(kBufferField) / sizeof(kBufferField[0]) == kBuffers);

void put_pointer(KP& kp, std::size_t offset, const void* p) {
  std::memcpy(reinterpret_cast<char*>(&kp) + offset, &p, sizeof p);
}

}  // namespace

void build_kp(KP& kp, const Layout& l, const void* const* weights, char* workspace, float* out) {
  std::memset(&kp, 0, sizeof kp);
  kp.samples = l.samples;
  kp.tokens = l.tokens;
  kp.atoms = 32 * l.atom_blocks;
  kp.atom_blocks = l.atom_blocks;
  kp.steps = l.steps;
  kp.max_tokens = l.tokens;
  kp.max_atoms = 32 * l.atom_blocks;
  kp.max_atom_blocks = l.atom_blocks;
  kp.single_dim = l.single_dim;
  kp.token_blocks = l.token_blocks;
  kp.w22_rows = l.w22_rows;
  kp.w44_rows = l.w44_rows;
  kp.atom_window = l.atom_window;
  kp.pair_dim = l.pair_dim;
  kp.pair_full = l.pair_full;
  kp.flags = l.flags;
  kp.norm_eps = (l.flags & FLAG_LINEAR_MODS) ? 0.1f : 1e-5f;
  kp.atom_norm_eps = (l.flags & FLAG_RMS) ? 0x1p-23f : kp.norm_eps;
  for (int i = 0; i < kWeights; ++i) put_pointer(kp, kInputField[i], weights[i]);
  for (int i = 0; i < kBuffers; ++i) put_pointer(kp, kBufferField[i], workspace + l.buf_offset[i]);
  kp.out = out;
  kp.out_tokens = l.tokens;
  kp.quads = l.quads;
  kp.chiral_entry_count = l.entries;
}

}  // namespace mk
