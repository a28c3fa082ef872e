// The GEMM table of one run: a descriptor for every dense projection of the token network and
// each pair-logit chunk, with the tile shape that finishes in the fewest waves on this grid.
#pragma once

#include "block_shape.h"
#include "gemm/tile_shape.cuh"
#include "platform.cuh"
#include "tarnvik/gemm.h"
#include "tarnvik/kp.h"

namespace mk {

// Wave-cost tile choice: waves x tile area / efficiency; ties keep the earlier candidate.
MK_HOST_DEVICE int choose_tile(const Gemm& g, int grid) {
  const int glu = g.epi == EPI_GLU ? g.glu : 0;
  auto waves = [grid](int items) { return float(ceil_div(items, grid)); };
  auto fits = [glu](int width) { return glu == 0 || width % glu == 0; };
  float best = 3.4e38f;
  TileCode choice = TILE_64x64;
  if (g.n % 128 == 0 && fits(128)) {
    const float cost = waves(ceil_div(g.m, 128) * (g.n / 128)) * 16384.0f;
    if (cost < best) choice = TILE_128x128, best = cost;
  }
  if (g.n % 96 == 0 && g.rows == ROWS_DIRECT && fits(96)) {
    float cost = waves(ceil_div(g.m, 128) * (g.n / 96)) * 12288.0f / 0.95f;
    if (cost < best) choice = TILE_128x96, best = cost;
    cost = waves(ceil_div(g.m, 96) * (g.n / 96)) * 9216.0f / 0.9f;
    if (cost < best) choice = TILE_96x96, best = cost;
  }
  if (g.n % 64 == 0 && fits(64)) {
    const float cost = waves(ceil_div(g.m, 64) * (g.n / 64)) * 4096.0f / 0.55f;
    if (cost < best) choice = TILE_64x64, best = cost;
  }
  return choice;
}

// A descriptor with the table's defaults: DIRECT rows, every column biased and unactivated,
// period 1.
MK_HOST_DEVICE Gemm gemm(const bf16* a, int lda, const bf16* b, void* c, int ldc, int m, int n, int k, int epi) {
  Gemm g{};
  g.a = a;
  g.lda = lda;
  g.b = b;
  g.c = c;
  g.ldc = ldc;
  g.m = m;
  g.n = n;
  g.k = k;
  g.epi = epi;
  g.rows = ROWS_DIRECT;
  g.sig_from = n;
  g.bias_n = n;
  g.period = 1;
  return g;
}

// Fills the table for the run described by kp (whose sizes are already this run's): the fixed
// entries, four per token block, one per pair-logit chunk, then the tile of all but the chunks.
MK_HOST_DEVICE void build_gemms(const KP& kp, GemmTable& table, int grid) {
  Gemm* e = table.e;
  const int S = kp.samples, T = kp.tokens, C = kp.atom_blocks, cs = kp.single_dim, cz = kp.pair_dim;
  const int L = kp.token_blocks, F = kp.w22_rows, P = kp.tokens_pad, nPL = kp.pair_logit_blocks;
  const bool linear_mods = kp.flags & FLAG_LINEAR_MODS;
  const bf16* mods_a = linear_mods ? kp.scbf : kp.scln0;

  Gemm& up0 = e[GEMM_COND_UP0];
  up0 = gemm(kp.sct, cs, kp.cond_up0, kp.sch, 2 * cs, T, 4 * cs, cs, EPI_GLU);
  up0.glu = 64;
  e[GEMM_COND_UP1] = up0;
  e[GEMM_COND_UP1].b = kp.cond_up1;
  Gemm& down0 = e[GEMM_COND_DOWN0];
  down0 = gemm(kp.sch, 2 * cs, kp.cond_down0, kp.sc, cs, T, cs, 2 * cs, EPI_ACCUM);
  e[GEMM_COND_DOWN1] = down0;
  e[GEMM_COND_DOWN1].b = kp.cond_down1;

  Gemm& mods = e[GEMM_MODS];
  mods = gemm(mods_a, cs, kp.mods_proj, kp.mods, 0, T, 3072 * L, cs, EPI_PLANES);
  mods.bias = kp.mods_bias;
  mods.planes = 4;
  mods.plane0 = 0;
  mods.sig_mask = linear_mods ? 0u : 0b101u;
  mods.period = T;
  Gemm& gates = e[GEMM_GATES];
  gates = gemm(kp.scbf, cs, kp.gates_proj, kp.mods, 0, T, 1536 * L, cs, EPI_PLANES);
  gates.bias = kp.gates_bias;
  gates.planes = 2;
  gates.plane0 = 4;
  gates.sig_mask = 0b110000u;
  gates.period = T;
  Gemm& single = e[GEMM_SINGLE_TO_TOKEN];
  single = gemm(mods_a, cs, kp.single_proj, kp.se, 768, T, 768, cs, EPI_F32);
  single.bias = kp.single_proj_bias;

  Gemm& agg = e[GEMM_AGGREGATE];
  agg = gemm(kp.abf, 128, kp.agg_proj, kp.act, 768, 32 * S * T, 768, 128, EPI_SLOT_MEAN);
  agg.rows = ROWS_GATHER;
  agg.gidx = kp.slot_atom;
  agg.gstride = 32 * C;
  agg.period = T;
  agg.scale = kp.agg_weights;
  agg.resid = kp.se;
  Gemm& to_atom = e[GEMM_TOKEN_TO_ATOM];
  to_atom = gemm(kp.tx, 768, kp.tok_to_atom, kp.tb, 128, S * T, 128, 768, EPI_F32);
  to_atom.bias = kp.tok_to_atom_bias;

  const bf16* up_a = (kp.flags & FLAG_PARALLEL) ? kp.tx2 : kp.tx;
  for (int l = 0; l < L; ++l) {
    const int64_t plane = int64_t(6 * l) * T * 768;
    Gemm& qkvg = e[gemm_block_entry(l, BLOCK_QKVG)];
    qkvg = gemm(kp.tx, 768, kp.tok_qkvg + int64_t(l) * 3072 * 768, kp.qkvg, 3072, S * T, 3072, 768, EPI_STORE_ACT);
    qkvg.bias = kp.tok_q_bias + 768 * l;
    qkvg.bias_n = 768;
    qkvg.sig_from = 2304;
    Gemm& o = e[gemm_block_entry(l, BLOCK_O)];
    o = gemm(kp.to, 768, kp.tok_o + int64_t(l) * 768 * 768, kp.act, 768, S * T, 768, 768, EPI_GATED);
    o.gate = kp.mods + plane + int64_t(4) * T * 768;
    o.period = T;
    Gemm& up = e[gemm_block_entry(l, BLOCK_UP)];
    up = gemm(up_a, 768, kp.tok_up + int64_t(l) * F * 768, kp.tc, 1536, S * T, F, 768, EPI_GLU);
    up.glu = F / 48;
    Gemm& down = e[gemm_block_entry(l, BLOCK_DOWN)];
    down = gemm(kp.tc, 1536, kp.tok_down + int64_t(l) * 768 * 1536, kp.act, 768, S * T, 768, 1536, EPI_GATED);
    down.gate = kp.mods + plane + int64_t(5) * T * 768;
    down.scale = kp.token_mask;
    down.period = T;
  }

  for (int q = 0; q * nPL < L; ++q) {
    const int first = 16 * q * nPL, nb = nPL < L - q * nPL ? nPL : L - q * nPL;
    Gemm& g = e[gemm_pair_logit_entry(q)];
    g = gemm(kp.pair_feats, cz, kp.pair_logit_w + int64_t(first) * cz, kp.plg, 0, P * P, 16 * nb, cz, EPI_PAIR_LOGITS);
    g.rows = ROWS_PAIR;
    g.tile = TILE_128x128;
    g.period = T;
    g.pdim = P;
    g.prow = kp.max_tokens;
    g.stats = kp.pair_stats;
    g.wsum = kp.pair_logit_wsum + first;
    g.wbias = kp.pair_logit_bias + first;
    g.kmask = kp.token_mask;
    g.pbias = kp.pair_full ? kp.pair_addend : nullptr;
  }

  // Entries of blocks beyond L are never written or run, so only written entries are tiled.
  for (int i = 0; i < gemm_block_entry(L, BLOCK_QKVG); ++i)
    if (e[i].a) e[i].tile = choose_tile(e[i], grid);
}

}  // namespace mk
