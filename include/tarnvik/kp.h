// The kernel parameter block: how every device stage learns the run. Built on the host,
// finished on the device by mk_configure, copied into the constant c_kp before mk_kernel runs.
// Every offset is fixed; host and device share this one definition.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "inputs.h"

namespace mk {

using bf16 = uint16_t;  // bfloat16 bit pattern

// The weight record of one atom transformer (three layers each).
struct AtomW {
  const bf16* w_qg;
  const bf16* w_kv;
  const bf16* w_o;
  const bf16* w_in;
  const bf16* w_out;
  const float* adaln;
  const void* pair;
  const float* b_q;
  const float* qk_ln;
};
static_assert(sizeof(AtomW) == 72);

struct KP {
  // ---- scalars ----
  int32_t samples;
  int32_t tokens;
  int32_t atoms;
  int32_t atom_blocks;
  int32_t table_fault;  // set by mk_configure: the input index of an index table it refused, 0 if none
  int32_t steps;
  int32_t mode;
  int32_t max_tokens;
  int32_t max_atoms;
  int32_t max_atom_blocks;
  int32_t tokens_pad;
  int32_t slot_chunks;
  uint32_t seed_lo;
  uint32_t seed_hi;
  int32_t single_dim;
  int32_t token_blocks;
  int32_t w22_rows;
  int32_t w44_rows;
  int32_t atom_window;
  int32_t pair_dim;
  int32_t pair_full;
  int32_t flags;
  float norm_eps;
  float atom_norm_eps;
  int32_t pair_logit_blocks;
  int32_t tok_attn_322;
  float sigma;
  int32_t stage_limit;
  // ---- weights ----
  const float* noise_levels;
  const float* single_inputs;
  const float* fourier_freq;
  const float* fourier_phase;
  const float* noise_ln_gamma;
  const float* noise_ln_beta;
  const float* noise_proj;
  const float* cond_ln_g0;  // cond_ln_g0, cond_ln_g1, cond_ln_b0, cond_ln_b1 are indexed by transition
  const float* cond_ln_g1;
  const float* cond_ln_b0;
  const float* cond_ln_b1;
  const bf16* cond_up0;
  const bf16* cond_up1;
  const bf16* cond_down0;
  const bf16* cond_down1;
  const bf16* mods_proj;
  const bf16* gates_proj;
  const bf16* single_proj;
  const bf16* tok_qkvg;
  const bf16* tok_o;
  const bf16* tok_up;
  const bf16* tok_down;
  const bf16* pair_feats;
  const bf16* tok_to_atom;
  const bf16* agg_proj;
  const bf16* pair_logit_w;
  const bf16* pair_addend;
  const float* mods_bias;
  const float* gates_bias;
  const float* tok_q_bias;
  const float* token_mask;
  const float* single_proj_bias;
  const float* tok_to_atom_bias;
  const float* cond_final_ln;
  const float* pair_stats;
  const float* pair_logit_bias;
  const float* pair_logit_wsum;
  const float* tok_qk_ln;
  AtomW enc;
  AtomW dec;
  const float* pos_proj;
  const float* atom_feat;
  const float* atom_mask;
  const float* window_key_mask;
  const float* slot_mask;
  const float* agg_weights;
  const float* out_proj;
  const float* out_bias;
  const float* atom_rope;
  const float* chiral_proj;
  const float* chiral_target;
  const float* sampler_params;
  const int32_t* window_atoms;
  const int32_t* atom_slot;
  const int32_t* slot_atom;
  const int32_t* chiral_quads;
  const int32_t* chiral_start;
  const int32_t* chiral_entries;
  // ---- work buffers ----
  float* pos;
  float* xn;
  float* out_buf;  // buffer OUT (`out` below is the caller's output)
  float* grad;
  float* cen;
  float* kab;
  float* ntv;
  float* sc;
  float* se;
  float* qa;
  float* skip;
  float* act;
  float* tb;
  float* upd;
  bf16* sct;
  bf16* scln0;
  bf16* scbf;
  bf16* sch;
  bf16* mods;
  bf16* ao;
  bf16* abf;
  bf16* aqg;
  bf16* akv;
  bf16* tx;
  bf16* tx2;
  bf16* qkvg;
  bf16* to;
  bf16* tc;
  bf16* plg;
  // ---- tail ----
  struct Gemm* gemm_table;
  float* out;
  int32_t out_tokens;
  int32_t quads;               // chirality quadruples (chiral_target) and entries (chiral_entries):
  int32_t chiral_entry_count;  // the bounds of the chirality index tables
  int32_t reserved1;
};

#define MK_KP_AT(field, offset) static_assert(offsetof(KP, field) == (offset), "KP." #field)
MK_KP_AT(samples, 0);
MK_KP_AT(tokens, 4);
MK_KP_AT(atoms, 8);
MK_KP_AT(atom_blocks, 12);
MK_KP_AT(table_fault, 16);
MK_KP_AT(steps, 20);
MK_KP_AT(mode, 24);
MK_KP_AT(max_tokens, 28);
MK_KP_AT(max_atoms, 32);
MK_KP_AT(max_atom_blocks, 36);
MK_KP_AT(tokens_pad, 40);
MK_KP_AT(slot_chunks, 44);
MK_KP_AT(seed_lo, 48);
MK_KP_AT(seed_hi, 52);
MK_KP_AT(single_dim, 56);
MK_KP_AT(token_blocks, 60);
MK_KP_AT(w22_rows, 64);
MK_KP_AT(w44_rows, 68);
MK_KP_AT(atom_window, 72);
MK_KP_AT(pair_dim, 76);
MK_KP_AT(pair_full, 80);
MK_KP_AT(flags, 84);
MK_KP_AT(norm_eps, 88);
MK_KP_AT(atom_norm_eps, 92);
MK_KP_AT(pair_logit_blocks, 96);
MK_KP_AT(tok_attn_322, 100);
MK_KP_AT(sigma, 104);
MK_KP_AT(stage_limit, 108);
MK_KP_AT(noise_levels, 112);
MK_KP_AT(single_inputs, 120);
MK_KP_AT(fourier_freq, 128);
MK_KP_AT(fourier_phase, 136);
MK_KP_AT(noise_ln_gamma, 144);
MK_KP_AT(noise_ln_beta, 152);
MK_KP_AT(noise_proj, 160);
MK_KP_AT(cond_ln_g0, 168);
MK_KP_AT(cond_ln_g1, 176);
MK_KP_AT(cond_ln_b0, 184);
MK_KP_AT(cond_ln_b1, 192);
MK_KP_AT(cond_up0, 200);
MK_KP_AT(cond_up1, 208);
MK_KP_AT(cond_down0, 216);
MK_KP_AT(cond_down1, 224);
MK_KP_AT(mods_proj, 232);
MK_KP_AT(gates_proj, 240);
MK_KP_AT(single_proj, 248);
MK_KP_AT(tok_qkvg, 256);
MK_KP_AT(tok_o, 264);
MK_KP_AT(tok_up, 272);
MK_KP_AT(tok_down, 280);
MK_KP_AT(pair_feats, 288);
MK_KP_AT(tok_to_atom, 296);
MK_KP_AT(agg_proj, 304);
MK_KP_AT(pair_logit_w, 312);
MK_KP_AT(pair_addend, 320);
MK_KP_AT(mods_bias, 328);
MK_KP_AT(gates_bias, 336);
MK_KP_AT(tok_q_bias, 344);
MK_KP_AT(token_mask, 352);
MK_KP_AT(single_proj_bias, 360);
MK_KP_AT(tok_to_atom_bias, 368);
MK_KP_AT(cond_final_ln, 376);
MK_KP_AT(pair_stats, 384);
MK_KP_AT(pair_logit_bias, 392);
MK_KP_AT(pair_logit_wsum, 400);
MK_KP_AT(tok_qk_ln, 408);
MK_KP_AT(enc, 416);
MK_KP_AT(enc.pair, 464);
MK_KP_AT(dec, 488);
MK_KP_AT(dec.pair, 536);
MK_KP_AT(pos_proj, 560);
MK_KP_AT(atom_feat, 568);
MK_KP_AT(atom_mask, 576);
MK_KP_AT(window_key_mask, 584);
MK_KP_AT(slot_mask, 592);
MK_KP_AT(agg_weights, 600);
MK_KP_AT(out_proj, 608);
MK_KP_AT(out_bias, 616);
MK_KP_AT(atom_rope, 624);
MK_KP_AT(chiral_proj, 632);
MK_KP_AT(chiral_target, 640);
MK_KP_AT(sampler_params, 648);
MK_KP_AT(window_atoms, 656);
MK_KP_AT(atom_slot, 664);
MK_KP_AT(slot_atom, 672);
MK_KP_AT(chiral_quads, 680);
MK_KP_AT(chiral_start, 688);
MK_KP_AT(chiral_entries, 696);
MK_KP_AT(pos, 704);
MK_KP_AT(xn, 712);
MK_KP_AT(out_buf, 720);
MK_KP_AT(grad, 728);
MK_KP_AT(cen, 736);
MK_KP_AT(kab, 744);
MK_KP_AT(ntv, 752);
MK_KP_AT(sc, 760);
MK_KP_AT(se, 768);
MK_KP_AT(qa, 776);
MK_KP_AT(skip, 784);
MK_KP_AT(act, 792);
MK_KP_AT(tb, 800);
MK_KP_AT(upd, 808);
MK_KP_AT(sct, 816);
MK_KP_AT(scln0, 824);
MK_KP_AT(scbf, 832);
MK_KP_AT(sch, 840);
MK_KP_AT(mods, 848);
MK_KP_AT(ao, 856);
MK_KP_AT(abf, 864);
MK_KP_AT(aqg, 872);
MK_KP_AT(akv, 880);
MK_KP_AT(tx, 888);
MK_KP_AT(tx2, 896);
MK_KP_AT(qkvg, 904);
MK_KP_AT(to, 912);
MK_KP_AT(tc, 920);
MK_KP_AT(plg, 928);
MK_KP_AT(gemm_table, 936);
MK_KP_AT(out, 944);
MK_KP_AT(out_tokens, 952);
MK_KP_AT(quads, 956);
MK_KP_AT(chiral_entry_count, 960);
#undef MK_KP_AT
static_assert(sizeof(KP) == 968, "KP is 968 bytes");

// Where input i (upload order) lives in KP: the field inputs.def names for it.
constexpr std::size_t kInputField[kInputs] = {
#define MK_INPUT(index, name, dtype, shape, required, field, meaning) offsetof(KP, field),
#include "inputs.def"
};

// Each field's pointer type agrees with its input's element type (the pair biases are untyped).
template <class P>
constexpr bool field_holds(Dtype t) {
  return std::is_same_v<P, const void*> || (t == Dtype::F32 && std::is_same_v<P, const float*>) ||
         (t == Dtype::BF16 && std::is_same_v<P, const bf16*>) || (t == Dtype::I32 && std::is_same_v<P, const int32_t*>);
}
#define MK_INPUT(index, name, dtype, shape, required, field, meaning)                              \
  static_assert(field_holds<decltype(std::declval<const KP&>().field)>(Dtype::dtype), "KP." #field \
                " carries input " #index " (" #name ")");
#include "inputs.def"

}  // namespace mk
