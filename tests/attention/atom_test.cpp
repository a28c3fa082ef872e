// Atom local attention: gathered windows, pair bias, mask term and gates against a host reference.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "atom_attention.h"
#include "atom_kernels.h"
#include "bf16.h"
#include "numerics.cuh"
#include "program.h"
#include "tarnvik/kp.h"
#include "test_launch.h"

namespace {

using mk::bf16;

struct Case {
  const char* name;
  int window, samples, blocks, planned_blocks, blk;
  bool decoder;
};

// N = 128 on fewer atom blocks than planned (the pair table and the window tables keep their
// planned shape); N = 192 with the decoder's record.
const Case kCases[] = {
    {"N128", 128, 2, 3, 4, 1, false},
    {"N192", 192, 3, 2, 2, 2, true},
};

constexpr int kSlack = 128;         // rows after each buffer, as the workspace plan leaves them
constexpr bf16 kUnwritten = 0x7FAB;  // an AO bit pattern the stage never produces

// A hand-made attention stage: random windows with about one slot in ten empty and one in four
// masked (k_n = 0). Block 0 has two padding queries (a_i = 0) and masked slots both real and
// empty; in block 1 the masked slots are exactly the empty ones. Two window indices lie at or
// beyond the run's atoms: they name no atom of the sample.
struct AtomRig {
  Case c;
  int atoms, rows;
  mk::KP kp{};
  std::vector<bf16> aqg, akv;
  std::vector<int32_t> window;
  std::vector<float> key_mask, atom_mask, pair;

  explicit AtomRig(const Case& cs) : c(cs), atoms(32 * cs.blocks), rows(cs.samples * atoms) {
    const int n = c.window;
    std::mt19937 gen(1234 + n);
    auto uni = [&](float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(gen); };
    aqg.resize(std::size_t(rows + kSlack) * 256);
    akv.resize(aqg.size());
    for (std::size_t r = 0; r < aqg.size() / 256; ++r)
      for (int col = 0; col < 256; ++col) {
        aqg[256 * r + col] = mk::to_bf16(col < 128 ? uni(-1, 1) : uni(0, 1));
        akv[256 * r + col] = mk::to_bf16(uni(-1, 1));
      }
    window.resize(std::size_t(c.planned_blocks) * n);
    key_mask.resize(window.size());
    for (std::size_t s = 0; s < window.size(); ++s) {
      const float u = uni(0, 1);
      window[s] = u < 0.1f ? -1 : int32_t(uni(0, 1) * atoms) % atoms;
      key_mask[s] = uni(0, 1) < 0.25f ? 0.0f : 1.0f;
    }
    window[3] = atoms + 7;       // the next sample's rows
    for (int s = 0; s < n; ++s)  // block 1: masked slots are exactly the empty ones
      window[n + s] = key_mask[n + s] == 0.0f ? -1 : (window[n + s] < 0 ? 5 : window[n + s]);
    window[n + 17] = 1 << 24;  // far beyond AKV
    key_mask[n + 17] = 0.0f;
    atom_mask.assign(32 * std::size_t(c.planned_blocks), 1.0f);
    for (int i : {3, 20, 32 + 5, 32 + 30}) atom_mask[i] = 0.0f;
    pair.resize(std::size_t(3) * c.planned_blocks * 4 * 2 * (n / 16) * 256);
    for (float& p : pair) p = uni(-3, 3);

    kp.samples = c.samples;
    kp.atom_blocks = c.blocks;
    kp.max_atom_blocks = c.planned_blocks;
    kp.atoms = atoms;
    kp.max_atoms = 32 * c.planned_blocks;
    kp.atom_window = n;
    kp.aqg = upload(aqg);
    kp.akv = upload(akv);
    kp.ao = upload(std::vector<bf16>(std::size_t(rows + kSlack) * 128, kUnwritten));
    kp.window_atoms = upload(window);
    kp.window_key_mask = upload(key_mask);
    kp.atom_mask = upload(atom_mask);
    (c.decoder ? kp.dec : kp.enc).pair = upload(pair);
    (c.decoder ? kp.enc : kp.dec).pair = nullptr;  // the other record is never read
  }
  AtomRig(const AtomRig&) = delete;
  AtomRig& operator=(const AtomRig&) = delete;
  ~AtomRig() {
    for (void* p : owned_) cudaFree(p);
  }

  template <class T>
  T* upload(const std::vector<T>& host) {
    void* p = nullptr;
    cudaMalloc(&p, host.size() * sizeof(T));
    cudaMemcpy(p, host.data(), host.size() * sizeof(T), cudaMemcpyHostToDevice);
    owned_.push_back(p);
    return static_cast<T*>(p);
  }

  // AO (with its slack rows) after the stage on `ctas` CTAs.
  std::vector<bf16> run(unsigned ctas, int dealt = 0) {
    cudaMemcpy(kp.ao, std::vector<bf16>(std::size_t(rows + kSlack) * 128, kUnwritten).data(),
               std::size_t(rows + kSlack) * 128 * sizeof(bf16), cudaMemcpyHostToDevice);
    cudaMemcpyToSymbol(mk::device_program().kp_symbol, &kp, sizeof kp, 0, cudaMemcpyHostToDevice);
    EXPECT_EQ(test::launch(k_atom_attention, test::Shape{ctas, 128, 49152, false}, int(c.decoder), c.blk, dealt),
              cudaSuccess);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    std::vector<bf16> ao(std::size_t(rows + kSlack) * 128);
    cudaMemcpy(ao.data(), kp.ao, ao.size() * sizeof(bf16), cudaMemcpyDeviceToHost);
    return ao;
  }

  float q_of(int row, int h, int d) const { return mk::from_bf16(aqg[256 * std::size_t(row) + 32 * h + d]); }
  float g_of(int row, int h, int d) const { return mk::from_bf16(aqg[256 * std::size_t(row) + 128 + 32 * h + d]); }
  // K (part 0) or V (part 1) of head h at slot s of a block, zero for a slot naming no atom.
  float kv_of(int b, int slot, int part, int h, int d) const {
    const int x = window[slot];
    if (x < 0 || x >= atoms) return 0.0f;
    return mk::from_bf16(akv[256 * (std::size_t(b) * atoms + x) + 128 * part + 32 * h + d]);
  }
  float pair_of(int q, int h, int i, int n) const {
    const std::size_t block = ((std::size_t(c.blk) * c.planned_blocks + q) * 4 + h) * 2 + i / 16;
    return pair[(block * (c.window / 16) + n / 16) * 256 + test::pair_fragment_offset(i, n)];
  }

  // Head h of query i (0..31) of block q, sample b: probabilities rounded to bf16 before they
  // weigh V, the output when stored.
  std::vector<float> reference(int b, int q, int i, int h) const {
    const int n = c.window, row = b * atoms + 32 * q + i;
    std::vector<float> qv(32), gv(32), k(32 * std::size_t(n)), v(k.size()), bias(n);
    for (int d = 0; d < 32; ++d) qv[d] = q_of(row, h, d), gv[d] = g_of(row, h, d);
    for (int s = 0; s < n; ++s) {
      bias[s] = pair_of(q, h, i, s);
      for (int d = 0; d < 32; ++d) k[32 * s + d] = kv_of(b, q * n + s, 0, h, d), v[32 * s + d] = kv_of(b, q * n + s, 1, h, d);
    }
    const test::AtomQuery in{qv.data(), gv.data(), k.data(), v.data(), bias.data(), &key_mask[std::size_t(q) * n],
                             atom_mask[32 * q + i], n};
    const std::vector<double> o = test::atom_attention_row(in, true);
    std::vector<float> out(32);
    for (int d = 0; d < 32; ++d) out[d] = test::round_bf16(o[d]);
    return out;
  }

  float ao_of(const std::vector<bf16>& ao, int b, int q, int i, int h, int d) const {
    return mk::from_bf16(ao[128 * (std::size_t(b) * atoms + 32 * q + i) + 32 * h + d]);
  }

 private:
  std::vector<void*> owned_;
};

class AtomAttention : public ::testing::TestWithParam<Case> {};

TEST_P(AtomAttention, GatedOutputOfEveryRowMatchesTheReference) {
  const Case& c = GetParam();
  AtomRig t(c);
  const std::vector<bf16> ao = t.run(3);
  for (int b = 0; b < c.samples; ++b)
    for (int q = 0; q < c.blocks; ++q)
      for (int i = 0; i < 32; ++i)
        for (int h = 0; h < 4; ++h) {
          const std::vector<float> want = t.reference(b, q, i, h);
          for (int d = 0; d < 32; ++d) {
            // Probabilities round to bf16 against the running maximum here, against the final
            // one in the reference: up to 2^-8 of |V| apart, plus one bf16 step of the output.
            const float got = t.ao_of(ao, b, q, i, h, d);
            ASSERT_NEAR(got, want[d], 4e-3 + 8e-3 * std::fabs(want[d]))
                << "sample " << b << " block " << q << " query " << i << " head " << h << " dim " << d;
          }
        }
  for (std::size_t e = std::size_t(t.rows) * 128; e < ao.size(); ++e)
    ASSERT_EQ(ao[e], kUnwritten) << "AO written past the last row, element " << e;
}

// A padding query (a_i = 0) adds 1e9 to the logit of every masked slot (k_n = 0), so all its
// weight goes to those slots, equally: empty ones among them still count, with a zero value.
// A real query (a_i = 1) has no mask term at all.
TEST(AtomAttentionMask, MaskTermSteersPaddingQueriesOnlyAndEmptySlotsKeepIt) {
  const Case& c = kCases[0];
  AtomRig t(c);
  const std::vector<bf16> ao = t.run(2);
  const int n = c.window;
  for (int b = 0; b < c.samples; ++b)
    for (int h = 0; h < 4; ++h) {
      for (int i : {3, 20}) {  // block 0: the mean of V over the masked slots, real or empty
        int count = 0;
        for (int s = 0; s < n; ++s) count += t.key_mask[s] == 0.0f;
        for (int d = 0; d < 32; ++d) {
          double v = 0;
          for (int s = 0; s < n; ++s)
            if (t.key_mask[s] == 0.0f) v += t.kv_of(b, s, 1, h, d);
          const float want = float(test::round_bf16(v / count * t.g_of(b * t.atoms + i, h, d)));
          ASSERT_NEAR(t.ao_of(ao, b, 0, i, h, d), want, 1e-6 + std::fabs(want) / 128) << "query " << i << " dim " << d;
        }
      }
      for (int i : {5, 30})  // block 1: every masked slot is empty
        for (int d = 0; d < 32; ++d) ASSERT_EQ(t.ao_of(ao, b, 1, i, h, d), 0.0f) << "query " << i << " dim " << d;
    }

  for (float& k : t.key_mask) k = 1.0f - k;
  t.kp.window_key_mask = t.upload(t.key_mask);
  const std::vector<bf16> flipped = t.run(2);
  for (int b = 0; b < c.samples; ++b)
    for (int q = 0; q < c.blocks; ++q)
      for (int i = 0; i < 32; ++i) {
        if (t.atom_mask[32 * q + i] != 1.0f) continue;
        const std::size_t row = 128 * (std::size_t(b) * t.atoms + 32 * q + i);
        for (int e = 0; e < 128; ++e)
          ASSERT_EQ(flipped[row + e], ao[row + e]) << "key factors moved real query " << i << " of block " << q;
      }
}

TEST_P(AtomAttention, OutputBitsDoNotDependOnTheCtaCount) {
  AtomRig t(GetParam());
  const std::vector<bf16> one = t.run(1);
  for (auto [ctas, dealt] : {std::pair{4u, 3}, std::pair{7u, 0}})
    EXPECT_TRUE(t.run(ctas, dealt) == one) << ctas << " CTAs";
}

std::string case_name(const ::testing::TestParamInfo<Case>& p) { return p.param.name; }
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

INSTANTIATE_TEST_SUITE_P(Windows, AtomAttention, ::testing::ValuesIn(kCases), case_name);

}  // namespace
