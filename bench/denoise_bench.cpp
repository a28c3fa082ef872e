// One single-evaluation run (mode 1) of a small model, timed whole and stage by stage: the time of
// stage k is the difference between runs stopped after k and after k - 1 barriers. Each stage is
// listed with the kind its barrier passes, so the table is also the list of what a run with
// stage_limit = k has done; the times are then summed per kind.
// Usage: denoise_bench [tokens] [atom_blocks] [token_blocks] [single_dim] [pair_dim] [flags]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "stage_kinds.h"
#include "synthetic_model.h"
#include "tarnvik/kp.h"
#include "tarnvik/mk.h"

namespace {

double run_seconds(int stage_limit, const std::vector<float>& xn) {
  float ms = 0;
  const auto t0 = std::chrono::steady_clock::now();
  if (mk_run(1, 0, stage_limit, 1, xn.data(), &ms, 3.0f) != 0) {
    std::fprintf(stderr, "mk_run: %s\n", mk_error_message());
    std::exit(1);
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The fastest of three runs: the stage times are differences of two of these.
double best_seconds(int stage_limit, const std::vector<float>& xn) {
  double best = run_seconds(stage_limit, xn);
  for (int i = 0; i < 2; ++i) best = std::min(best, run_seconds(stage_limit, xn));
  return best;
}

struct Stage {
  mk::Kind kind;
  std::string what;
};

// The stages of one evaluation in the order the kernel passes their barriers, with the kind each
// barrier names (mk_kernel, denoise, atom_block and token_block).
std::vector<Stage> stages(int L, bool resident, bool parallel) {
  using mk::Kind;
  std::vector<Stage> s;
  if (resident) s.push_back({Kind::T_OUT, "pair logits"});
  s.push_back({Kind::ATOM_INIT, "noise embedding + atom_init"});
  auto atom_layers = [&](const std::string& who) {
    for (int r = 0; r < 3; ++r) {
      const std::string layer = who + " " + std::to_string(r);
      s.push_back({Kind::A_QKV, layer + " projection"});
      s.push_back({Kind::A_ATTN, layer + " attention"});
      s.push_back({Kind::A_W2, layer + " transition"});
    }
  };
  atom_layers("encoder");
  s.push_back({Kind::AGG, "aggregation"});
  const Stage seq[] = {{Kind::T_ADALN, "adaln"},   {Kind::T_QKVG, "qkvg"},   {Kind::QKN, "qk norm"},
                       {Kind::T_ATTN, "attention"}, {Kind::T_O, "out proj"},  {Kind::T_ADALN, "adaln 2"},
                       {Kind::T_GLU, "glu up"},     {Kind::T_W2, "down"}};
  const Stage par[] = {{Kind::T_ADALN, "adaln"},
                       {Kind::T_QKVG, "qkvg + glu up"},
                       {Kind::QKN, "qk norm"},
                       {Kind::T_ATTN, "down + attention"},
                       {Kind::T_O, "out proj"}};
  const std::span<const Stage> block = parallel ? std::span<const Stage>(par) : std::span<const Stage>(seq);
  for (int l = 0; l < L; ++l)
    for (const Stage& st : block) s.push_back({st.kind, "token " + std::to_string(l) + " " + st.what});
  s.push_back({Kind::T_OUT, "final norm"});
  s.push_back({Kind::T_OUT, "token to atom"});
  s.push_back({Kind::DEC_GLUE, "decoder init"});
  atom_layers("decoder");
  s.push_back({Kind::POS, "denoised output"});
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  SyntheticDims d = synthetic_dims_default();
  d.samples = 1;
  d.tokens = argc > 1 ? std::atoi(argv[1]) : 16;
  d.atom_blocks = argc > 2 ? std::atoi(argv[2]) : 4;
  d.token_blocks = argc > 3 ? std::atoi(argv[3]) : 1;
  d.single_dim = argc > 4 ? std::atoi(argv[4]) : 384;
  d.pair_dim = argc > 5 ? std::atoi(argv[5]) : 64;
  d.flags = argc > 6 ? std::atoi(argv[6]) : 0;
  d.w44_rows = (d.flags & mk::FLAG_GLU3) ? 768 : 512;  // the atom transition's rows follow its factor count
  d.steps = 1;

  size_t bytes[74];
  std::vector<std::vector<unsigned char>> data(74);
  const void* weights[74];
  synthetic_weight_bytes(&d, bytes);
  for (int i = 0; i < 74; ++i) {
    data[i].resize(bytes[i]);
    synthetic_fill(&d, i, data[i].data(), bytes[i]);
    weights[i] = bytes[i] ? data[i].data() : nullptr;
  }
  if (mk_setup(d.samples, d.tokens, 0, d.atom_blocks, d.steps, weights, bytes) != 0) {
    std::fprintf(stderr, "mk_setup: %s\n", mk_error_message());
    return 1;
  }
  std::vector<float> xn(size_t(d.samples) * 24 * d.tokens * 3);
  for (size_t i = 0; i < xn.size(); ++i) xn[i] = float(int(i * 7919 % 61) - 30);

  std::vector<double> whole;
  for (int i = 0; i < 3; ++i) whole.push_back(run_seconds(0, xn));
  std::sort(whole.begin(), whole.end());
  std::printf("denoiser evaluation: samples %d, tokens %d, atom blocks %d, token blocks %d, single_dim %d, pair_dim %d, "
              "flags %d, %d CTAs\n",
              d.samples, d.tokens, d.atom_blocks, d.token_blocks, d.single_dim, d.pair_dim, d.flags, mk_set_grid(0));
  std::printf("whole run (set-up excluded): median %.3f s of 3 (min %.3f, max %.3f)\n", whole[1], whole[0], whole[2]);

  // The pair logits are resident for every model this program builds on the modelled device.
  const auto list = stages(d.token_blocks, true, d.flags & mk::FLAG_PARALLEL);
  std::printf("%3s %-9s %-32s %9s   (fastest of three runs to each stage, differenced)\n", "k", "kind", "stage",
              "seconds");
  double per_kind[mk::kKinds] = {};
  int count[mk::kKinds] = {};
  double before = 0;
  for (size_t k = 1; k <= list.size(); ++k) {
    const Stage& st = list[k - 1];
    const double t = best_seconds(int(k), xn);
    std::printf("%3zu %-9s %-32s %9.3f%s\n", k, mk::kind_name(st.kind), st.what.c_str(), t - before,
                k == 1 ? "  (with launch and configuration)" : "");
    per_kind[int(st.kind)] += t - before;
    ++count[int(st.kind)];
    before = t;
  }
  std::printf("\n%-9s %6s %9s  %s\n", "kind", "stages", "seconds", "what");
  for (int k = 0; k < mk::kKinds; ++k)
    if (count[k])
      std::printf("%-9s %6d %9.3f  %s\n", mk::kKindNames[k], count[k], per_kind[k], mk::kKindWhat[k]);
  mk_teardown();
  return 0;
}
