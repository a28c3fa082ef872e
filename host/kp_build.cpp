#include "kp_build.h"

#include <cstring>

namespace mk {
namespace {

// Where weight i (upload order) and buffer i (table order) live in KP.
constexpr std::size_t kWeightField[kWeights] = {
    offsetof(KP, noise_levels),     offsetof(KP, single_inputs),   offsetof(KP, fourier_freq),
    offsetof(KP, fourier_phase),    offsetof(KP, noise_ln_gamma),  offsetof(KP, noise_proj),
    offsetof(KP, cond_ln_g0),       offsetof(KP, cond_ln_b0),      offsetof(KP, cond_up0),
    offsetof(KP, cond_down0),       offsetof(KP, cond_ln_g1),      offsetof(KP, cond_ln_b1),
    offsetof(KP, cond_up1),         offsetof(KP, cond_down1),      offsetof(KP, mods_proj),
    offsetof(KP, mods_bias),        offsetof(KP, gates_proj),      offsetof(KP, gates_bias),
    offsetof(KP, single_proj),      offsetof(KP, tok_qkvg),        offsetof(KP, tok_q_bias),
    offsetof(KP, tok_o),            offsetof(KP, tok_up),          offsetof(KP, tok_down),
    offsetof(KP, pair_feats),       offsetof(KP, token_mask),      offsetof(KP, tok_to_atom),
    offsetof(KP, pos_proj),         offsetof(KP, atom_feat),       offsetof(KP, atom_mask),
    offsetof(KP, window_key_mask),  offsetof(KP, window_atoms),    offsetof(KP, atom_slot),
    offsetof(KP, slot_atom),        offsetof(KP, slot_mask),       offsetof(KP, agg_weights),
    offsetof(KP, agg_proj),         offsetof(KP, out_proj),        offsetof(KP, enc.adaln),
    offsetof(KP, enc.pair),         offsetof(KP, enc.w_qg),        offsetof(KP, enc.b_q),
    offsetof(KP, enc.w_kv),         offsetof(KP, enc.w_o),         offsetof(KP, enc.w_in),
    offsetof(KP, enc.w_out),        offsetof(KP, dec.adaln),       offsetof(KP, dec.pair),
    offsetof(KP, dec.w_qg),         offsetof(KP, dec.b_q),         offsetof(KP, dec.w_kv),
    offsetof(KP, dec.w_o),          offsetof(KP, dec.w_in),        offsetof(KP, dec.w_out),
    offsetof(KP, noise_ln_beta),    offsetof(KP, single_proj_bias), offsetof(KP, tok_to_atom_bias),
    offsetof(KP, out_bias),         offsetof(KP, cond_final_ln),   offsetof(KP, atom_rope),
    offsetof(KP, pair_stats),       offsetof(KP, pair_logit_w),    offsetof(KP, pair_logit_bias),
    offsetof(KP, pair_logit_wsum),  offsetof(KP, pair_addend),     offsetof(KP, tok_qk_ln),
    offsetof(KP, enc.qk_ln),        offsetof(KP, dec.qk_ln),       offsetof(KP, chiral_proj),
    offsetof(KP, chiral_quads),     offsetof(KP, chiral_target),   offsetof(KP, chiral_start),
    offsetof(KP, chiral_entries),   offsetof(KP, sampler_params),
};
static_assert(sizeof(kWeightField) / sizeof(kWeightField[0]) == kWeights);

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
  for (int i = 0; i < kWeights; ++i) put_pointer(kp, kWeightField[i], weights[i]);
  for (int i = 0; i < kBuffers; ++i) put_pointer(kp, kBufferField[i], workspace + l.buf_offset[i]);
  kp.out = out;
  kp.out_tokens = l.tokens;
}

}  // namespace mk
