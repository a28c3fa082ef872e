// One single-evaluation run (mode 1) of a small model, timed whole and stage by stage: the time of
// stage k is the difference between runs stopped after k and after k - 1 barriers.
// Usage: denoise_bench [tokens] [atom_blocks] [token_blocks] [single_dim] [pair_dim] [flags]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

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

// The stage names of one evaluation, in order, as the kernel passes its barriers.
std::vector<std::string> stage_names(int L, bool resident, bool parallel) {
  std::vector<std::string> s;
  if (resident) s.push_back("pair logits");
  s.push_back("noise embedding + atom_init");
  auto atom_layers = [&](const char* who) {
    for (int r = 0; r < 3; ++r)
      for (const char* st : {"projection", "attention", "transition"}) s.push_back(std::string(who) + " " + std::to_string(r) + " " + st);
  };
  atom_layers("encoder");
  s.push_back("aggregation");
  for (int l = 0; l < L; ++l) {
    const char* seq[] = {"adaln", "qkvg", "qk norm", "attention", "out proj", "adaln 2", "glu up", "down"};
    const char* par[] = {"adaln", "qkvg + glu up", "qk norm", "down + attention", "out proj"};
    for (int i = 0; i < (parallel ? 5 : 8); ++i) s.push_back("token " + std::to_string(l) + " " + (parallel ? par[i] : seq[i]));
  }
  s.push_back("final norm");
  s.push_back("token to atom");
  s.push_back("decoder init");
  atom_layers("decoder");
  s.push_back("denoised output");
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
  const auto names = stage_names(d.token_blocks, true, d.flags & mk::FLAG_PARALLEL);
  std::printf("%-32s %9s   (fastest of three runs to each stage, differenced)\n", "stage", "seconds");
  double before = best_seconds(1, xn);
  std::printf("%-32s %9.3f  (with launch and configuration)\n", names[0].c_str(), before);
  for (size_t k = 2; k <= names.size(); ++k) {
    const double t = best_seconds(int(k), xn);
    std::printf("%-32s %9.3f\n", names[k - 1].c_str(), t - before);
    before = t;
  }
  mk_teardown();
  return 0;
}
