// The atom transformer block: projection, attention and transition of one layer against a host
// reference of the formulas, stage by stage on a set-up synthetic model with random atom weights,
// then the whole layer through its grid barriers on two grid sizes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "atom_attention.h"
#include "atom_block_kernels.h"
#include "bf16.h"
#include "kp_build.h"
#include "model.h"
#include "numerics.cuh"
#include "program.h"
#include "state.h"
#include "tarnvik/kp.h"
#include "tarnvik/mk.h"
#include "test_launch.h"

namespace {

using mk::bf16;

// Values for the `tail` argument of both kernels. With TAIL_SKIP the test checks SKIP and ABF, and
// with TAIL_UPD it checks UPD; any buffer whose tail is not selected must still hold the NaN
// marker that reset() wrote.
constexpr int TAIL_NONE = 0, TAIL_SKIP = 1, TAIL_UPD = 2;  // MlpTail

// One parameterisation of the test. `planned_blocks` sizes the model's weights through dims(),
// while `blocks` is the count published in kp. The run therefore has samples × 32·blocks rows.
struct Case {
  const char* name;
  int flags, samples, planned_blocks, blocks;  // blocks < planned: a run smaller than the plan
  bool decoder;
  int layer, tail;
};

// Every flag of the block, alone or in the pairs that interact. 3 samples of one block give 96
// rows: the last projection item moves its warps 2 and 3 back onto rows 80-95, the last
// transition item leaves them idle.
const Case kCases[] = {
    {"plain", 0, 2, 3, 3, false, 0, TAIL_NONE},
    {"GLU3_KV_RENORM", mk::FLAG_GLU3 | mk::FLAG_KV_RENORM, 2, 3, 3, false, 2, TAIL_SKIP},
    {"RMS", mk::FLAG_RMS, 2, 3, 2, true, 2, TAIL_UPD},
    {"QK_LN_PARALLEL", mk::FLAG_QK_LN | mk::FLAG_PARALLEL, 3, 1, 1, false, 1, TAIL_UPD},
    {"QK_LN_RMS_GLU3", mk::FLAG_QK_LN | mk::FLAG_RMS | mk::FLAG_GLU3, 2, 2, 2, true, 1, TAIL_SKIP},
};

// Weight indices of an atom transformer record.
struct RecordWeights {
  // Each field is an index into model.data, and kEncoder or kDecoder is chosen by Case::decoder.
  int adaln, pair, w_qg, b_q, w_kv, w_o, w_in, w_out, qk_ln;
};
constexpr RecordWeights kEncoder{38, 39, 40, 41, 42, 43, 44, 45, 66};
constexpr RecordWeights kDecoder{46, 47, 48, 49, 50, 51, 52, 53, 67};
// Indices of the weights that encoder and decoder records share: masks, key window, UPD projection
// and bias, and the rope table.
constexpr int kAtomMask = 29, kKeyMask = 30, kWindow = 31, kOutProj = 37, kOutBias = 57, kRope = 59;

using test::round_bf16;
double sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }

// Two-pass norm, no affine; the mean is kept with `rms`.
std::vector<double> norm(const std::vector<double>& x, bool rms, double eps) {
  // With `rms` the mean stays 0, so var becomes the sum of squares. For x = {1, 3}, layer norm
  // gives mean 2, variance 1 and y ≈ {−1, 1}, while rms gives variance 5 and y ≈ {0.447, 1.342}.
  double mean = 0, var = 0;
  if (!rms) {
    for (double v : x) mean += v;
    mean /= double(x.size());
  }
  for (double v : x) var += (v - mean) * (v - mean);
  const double rstd = 1.0 / std::sqrt(var / double(x.size()) + eps);
  std::vector<double> y(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) y[i] = (x[i] - mean) * rstd;
  return y;
}

// Sets up one case's model with seeded random atom weights and owns its set-up. It launches the
// stage or block kernels and holds a host reference for each stage, computed per row from qa0 and
// from the device's own output of the previous stage.
class Block {
 public:
  Case c;
  test::Model model;
  mk::KP kp{};
  // `atoms` and `rows` count the run (32·blocks atoms per sample). `planned_atoms` is the stride
  // of the per-atom adaln and rope tables. `factors` is 3 with GLU3 and 2 otherwise.
  int atoms, rows, planned_atoms, factors;
  RecordWeights rw;
  // Input QA of the layer, rows × 128 floats. It is uploaded again on every reset() and also
  // serves as the reference input of projection and transition.
  std::vector<float> qa0;

  static test::Dims dims(const Case& c) {
    test::Dims d = synthetic_dims_default();
    d.samples = c.samples;
    d.tokens = 4;
    d.atom_blocks = c.planned_blocks;
    d.flags = c.flags;
    // Matches w_in's 256·factors rows per layer: 256·3 = 768 with GLU3, 256·2 = 512 without.
    d.w44_rows = (c.flags & mk::FLAG_GLU3) ? 768 : 512;
    return d;
  }

  explicit Block(const Case& cs)
      : c(cs), model(dims(cs)), atoms(32 * cs.blocks), rows(cs.samples * atoms), planned_atoms(32 * cs.planned_blocks),
        factors((cs.flags & mk::FLAG_GLU3) ? 3 : 2), rw(cs.decoder ? kDecoder : kEncoder) {
    // The seed depends only on the flags, so a case draws the same weights and input on every run.
    std::mt19937 gen(77 + cs.flags);
    auto uni = [&](double lo, double hi) { return float(std::uniform_real_distribution<double>(lo, hi)(gen)); };
    // Overwrites every element of weight i with the bf16 rounding of a uniform draw in ±s.
    auto fill_bf16 = [&](int i, double s) {
      for (bf16& v : weight<bf16>(i)) v = mk::to_bf16(uni(-s, s));
    };
    fill_bf16(rw.w_qg, 0.12);
    fill_bf16(rw.w_kv, 0.12);
    fill_bf16(rw.w_o, 0.12);
    fill_bf16(rw.w_in, 0.12);
    fill_bf16(rw.w_out, 0.08);
    auto ad = weight<float>(rw.adaln);
    for (std::size_t e = 0; e < ad.size(); ++e) {
      // Each atom's 1024 values are eight 128-wide planes. For e = 300, 300 / 128 = 2 selects
      // A_kv. Scales (even v below 6) fall in [0.5, 1.5], shifts (odd v) in ±0.3, and the gates (v
      // 6 and 7) in ±1.
      const int v = int(e % 1024) / 128;  // A_q B_q A_kv B_kv A_t B_t g_a g_t
      ad[e] = v == 6 || v == 7 ? uni(-1, 1) : v % 2 == 0 ? uni(0.5, 1.5) : uni(-0.3, 0.3);
    }
    for (float& v : weight<float>(rw.b_q)) v = uni(-0.5, 0.5);
    auto qk = weight<float>(rw.qk_ln);
    // The 128-wide blocks alternate gain (even) and bias (odd). qk_norm reads blocks 0–1 for Q and
    // 2–3 for K, at a layer stride of 512.
    for (std::size_t e = 0; e < qk.size(); ++e) qk[e] = (e / 128) % 2 == 0 ? uni(0.5, 1.5) : uni(-0.2, 0.2);
    for (float& v : weight<float>(rw.pair)) v = uni(-2, 2);
    auto rope = weight<float>(kRope);
    // Each planned atom gets 32 floats: 16 cosines followed by the 16 sines of the same angles, so
    // qk_norm rotates pair (i, 16+i) by angle i.
    for (int a = 0; a < planned_atoms; ++a)
      for (int i = 0; i < 16; ++i) {
        const float th = uni(-3.14, 3.14);
        rope[32 * a + i] = std::cos(th);
        rope[32 * a + 16 + i] = std::sin(th);
      }
    auto mask = weight<float>(kAtomMask);
    for (std::size_t a = 0; a < mask.size(); ++a) mask[a] = a % 13 == 5 ? 0.0f : 1.0f;  // padding atoms
    auto window = weight<int32_t>(kWindow);
    auto key_mask = weight<float>(kKeyMask);
    for (std::size_t s = 0; s < window.size(); ++s) {
      // About 10% of key slots get −1 (no key). The others get an atom of the run, never of the
      // plan; `% atoms` keeps the index below `atoms` even if the float draw rounds up to 1.
      window[s] = uni(0, 1) < 0.1f ? -1 : int32_t(uni(0, 1) * atoms) % atoms;
      key_mask[s] = uni(0, 1) < 0.25f ? 0.0f : 1.0f;
    }
    for (float& v : weight<float>(kOutProj)) v = uni(-0.3, 0.3);
    for (float& v : weight<float>(kOutBias)) v = uni(-1, 1);

    const test::Dims& d = model.d;
    // mk_setup uploads the host bytes, so every weight fill above has to come before this call.
    EXPECT_EQ(mk_setup(d.samples, d.tokens, 0, d.atom_blocks, d.steps, model.host_weights(), model.weight_bytes()), 0);
    mk::State& s = mk::state();
    mk::build_kp(kp, s.layout, const_cast<const void* const*>(s.weights.data()), s.workspace, nullptr);
    // Publishes the run's size over the planned one. In the RMS case that is 2 blocks of a 3-block
    // plan, which leaves unused adaln and rope rows past `atoms`.
    kp.atom_blocks = c.blocks;
    kp.atoms = atoms;
    qa0.resize(std::size_t(rows) * 128);
    for (float& v : qa0) v = uni(-2, 2);
  }
  // Copying is deleted, so mk_teardown runs exactly once per set-up.
  ~Block() { mk_teardown(); }
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;

  // A typed view of the model's bytes, filled before set-up uploads them.
  template <class T>
  struct View {
    T* p;
    std::size_t n;
    T* begin() const { return p; }
    T* end() const { return p + n; }
    T& operator[](std::size_t i) const { return p[i]; }
    std::size_t size() const { return n; }
  };
  template <class T>
  View<T> weight(int i) {
    // Views the host bytes of weight i as n = bytes / sizeof(T) elements. Writes reach the device
    // only through mk_setup's upload.
    return {reinterpret_cast<T*>(model.data[i].data()), model.data[i].size() / sizeof(T)};
  }
  template <class T>
  const T* w(int i) const {
    return reinterpret_cast<const T*>(model.data[i].data());
  }

  // Publishes the parameter block and restores the layer's input QA; tail buffers get markers.
  void reset() {
    // Stage 2 writes the new QA over kp.qa, so each run must restore the input before it starts.
    cudaMemcpy(kp.qa, qa0.data(), qa0.size() * 4, cudaMemcpyHostToDevice);
    // Float NaN markers go into SKIP and UPD so the test can tell a write made without its tail
    // from an untouched buffer.
    const std::vector<float> nan(std::size_t(rows) * 128, std::nanf(""));
    cudaMemcpy(kp.skip, nan.data(), nan.size() * 4, cudaMemcpyHostToDevice);
    cudaMemcpy(kp.upd, nan.data(), std::size_t(rows) * 3 * 4, cudaMemcpyHostToDevice);
    cudaMemcpy(kp.abf, nan.data(), std::size_t(rows) * 128 * 2, cudaMemcpyHostToDevice);
    // Published last, so the kernels see kp together with the buffers it points at.
    cudaMemcpyToSymbol(mk::device_program().kp_symbol, &kp, sizeof kp, 0, cudaMemcpyHostToDevice);
  }
  void stage(int which, unsigned ctas) {
    // Runs one stage on `ctas` CTAs of 128 threads, passing 1 as `dealt`. The synchronise makes
    // kernel failures surface here.
    EXPECT_EQ(test::launch(k_atom_stage, test::Shape{ctas, 128, 49152, false}, int(c.decoder), c.layer, which, c.tail, 1),
              cudaSuccess);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  }
  void block(unsigned ctas) {
    // The whole layer as one cooperative launch, as its grid barriers require.
    EXPECT_EQ(test::launch(k_atom_block, test::Shape{ctas, 128, 49152, true}, int(c.decoder), c.layer, c.tail),
              cudaSuccess);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  }
  template <class T>
  std::vector<T> get(const T* p, std::size_t n) const {
    std::vector<T> v(n);
    cudaMemcpy(v.data(), p, n * sizeof(T), cudaMemcpyDeviceToHost);
    return v;
  }
  // Everything a layer writes, as bytes.
  std::vector<unsigned char> outputs() const {
    std::vector<unsigned char> all;
    auto add = [&](const void* p, std::size_t bytes) {
      const std::size_t at = all.size();
      all.resize(at + bytes);
      cudaMemcpy(all.data() + at, p, bytes, cudaMemcpyDeviceToHost);
    };
    add(kp.qa, std::size_t(rows) * 512);
    add(kp.aqg, std::size_t(rows) * 512);
    add(kp.akv, std::size_t(rows) * 512);
    add(kp.ao, std::size_t(rows) * 256);
    add(kp.skip, std::size_t(rows) * 512);
    add(kp.abf, std::size_t(rows) * 256);
    add(kp.upd, std::size_t(rows) * 12);
    return all;
  }

  // The stride is planned_atoms rather than atoms. With layer 2, 96 planned atoms and a = 5, atom
  // 5's planes start at float (192 + 5)·1024.
  const float* adaln(int a) const { return w<float>(rw.adaln) + (std::size_t(c.layer) * planned_atoms + a) * 1024; }
  // The layer stride 32768 is 256 outputs × 128 inputs, with row o and column k.
  double wq(int rec, int o, int k) const { return mk::from_bf16(w<bf16>(rec)[std::size_t(c.layer) * 32768 + o * 128 + k]); }

  // ---- reference ---------------------------------------------------------------------------

  // Query/key normalisation of a 128-wide projection; `which` 0 for Q, 2 for K.
  void qk_norm(std::vector<double>& x, int a, int which) const {
    // QK_LN takes precedence, so QK_LN_RMS_GLU3 takes only this branch. With neither flag the
    // projection is left unchanged.
    if (c.flags & mk::FLAG_QK_LN) {
      const float* g = w<float>(rw.qk_ln) + c.layer * 512 + which * 128;
      x = norm(x, false, 1e-5);
      for (int k = 0; k < 128; ++k) x[k] = x[k] * g[k] + g[128 + k];
    } else if (c.flags & mk::FLAG_RMS) {
      const float* rope = w<float>(kRope) + 32 * a;
      for (int h = 0; h < 4; ++h) {
        double ss = 0;
        for (int k = 0; k < 32; ++k) ss += x[32 * h + k] * x[32 * h + k];
        // Each 32-wide head is RMS-normalised with eps 2^-23 and then rotated: lo' = cos·lo −
        // sin·hi, hi' = sin·lo + cos·hi.
        const double inv = 1.0 / std::sqrt(ss / 32 + 0x1p-23);
        for (int k = 0; k < 32; ++k) x[32 * h + k] *= inv;
        for (int i = 0; i < 16; ++i) {
          const double lo = x[32 * h + i], hi = x[32 * h + 16 + i];
          x[32 * h + i] = rope[i] * lo - rope[16 + i] * hi;
          x[32 * h + 16 + i] = rope[16 + i] * lo + rope[i] * hi;
        }
      }
    }
  }

  // AQG and AKV of row r.
  void projection(int r, std::vector<double>& qg, std::vector<double>& kv) const {
    // Rows run sample by sample. With atoms = 64, row 70 is atom 6 of sample 1.
    const int a = r % atoms;
    const float* ad = adaln(a);
    const bool rms = c.flags & mk::FLAG_RMS;
    const std::vector<double> xh = norm({qa0.begin() + 128 * r, qa0.begin() + 128 * (r + 1)}, rms, kp.atom_norm_eps);
    std::vector<double> aq(128), akv(128), z(128);
    for (int k = 0; k < 128; ++k) {
      // aq is rounded to bf16 here; akv is rounded only after the optional renorm, because with
      // KV_RENORM it is rebuilt from the rounded aq.
      aq[k] = round_bf16(xh[k] * ad[k] + ad[128 + k]);
      akv[k] = xh[k] * ad[256 + k] + ad[384 + k];
    }
    if (c.flags & mk::FLAG_KV_RENORM) {
      z = norm(aq, rms, kp.atom_norm_eps);
      for (int k = 0; k < 128; ++k) akv[k] = z[k] * ad[256 + k] + ad[384 + k];
    }
    for (double& v : akv) v = round_bf16(v);
    qg.assign(256, 0);
    kv.assign(256, 0);
    // Columns 0–127 are Q or K and 128–255 are gate or V, which is how attention() reads them.
    for (int o = 0; o < 256; ++o)
      for (int k = 0; k < 128; ++k) {
        qg[o] += aq[k] * wq(rw.w_qg, o, k);
        kv[o] += akv[k] * wq(rw.w_kv, o, k);
      }
    std::vector<double> q(qg.begin(), qg.begin() + 128), key(kv.begin(), kv.begin() + 128);
    // Only Q gets the bias, and it is added before qk_norm. The gate goes through a sigmoid and V
    // stays linear.
    for (int o = 0; o < 128; ++o) q[o] += w<float>(rw.b_q)[c.layer * 128 + o];
    qk_norm(q, a, 0);
    qk_norm(key, a, 2);
    for (int o = 0; o < 128; ++o) {
      qg[o] = q[o];
      kv[o] = key[o];
      qg[128 + o] = sigmoid(qg[128 + o]);
    }
  }

  // AO of row r, head h, from the stage's AQG and AKV: a plain softmax over the window.
  std::vector<double> attention(const std::vector<bf16>& aqg, const std::vector<bf16>& akv, int r, int h) const {
    // qb is the query block of 32 atoms and qi the position within it. The block has n = 128 key
    // slots, and its window row maps each slot to an atom.
    const int b = r / atoms, i = r % atoms, qb = i / 32, qi = i % 32, n = 128;
    const int32_t* window = w<int32_t>(kWindow) + qb * n;
    std::vector<float> q(32), gate(32), k(32 * n), v(32 * n), pair(n);
    for (int d = 0; d < 32; ++d) {
      q[d] = mk::from_bf16(aqg[256 * std::size_t(r) + 32 * h + d]);
      gate[d] = mk::from_bf16(aqg[256 * std::size_t(r) + 128 + 32 * h + d]);
    }
    for (int s = 0; s < n; ++s) {
      // The pair bias is stored as 16×16 fragments of 256 floats, grouped by layer, planned block,
      // head and query half (qi / 16), with n / 16 = 8 key groups per group.
      const std::size_t blk = ((std::size_t(c.layer) * c.planned_blocks + qb) * 4 + h) * 2 + qi / 16;
      pair[s] = w<float>(rw.pair)[(blk * (n / 16) + s / 16) * 256 + test::pair_fragment_offset(qi, s)];
      // A slot of −1 leaves its k and v at zero.
      for (int d = 0; d < 32 && window[s] >= 0; ++d) {
        // Keys and values always come from the query's own sample b.
        const bf16* kv = &akv[256 * (std::size_t(b) * atoms + window[s]) + 32 * h + d];
        k[32 * s + d] = mk::from_bf16(kv[0]);
        v[32 * s + d] = mk::from_bf16(kv[128]);
      }
    }
    const test::AtomQuery in{q.data(), gate.data(), k.data(), v.data(), pair.data(), w<float>(kKeyMask) + qb * n,
                             w<float>(kAtomMask)[i], n};
    return test::atom_attention_row(in, false);
  }

  // QA after the transition, and UPD, for row r from the stage's AO.
  std::vector<double> transition(const std::vector<bf16>& ao, int r, std::vector<double>& upd) const {
    const int a = r % atoms;
    const float* ad = adaln(a);
    std::vector<double> x(128), x1(128), u;
    for (int k = 0; k < 128; ++k) {
      double o = 0;
      for (int j = 0; j < 128; ++j)
        o += mk::from_bf16(ao[128 * std::size_t(r) + j]) *
             mk::from_bf16(w<bf16>(rw.w_o)[std::size_t(c.layer) * 16384 + k * 128 + j]);
      // x1 adds the AO·W_o output to the input, gated by g_a (plane 6, offset 768).
      x[k] = qa0[128 * std::size_t(r) + k];
      x1[k] = x[k] + ad[768 + k] * o;
    }
    // With PARALLEL the transition normalises the layer input x rather than x1.
    u = norm((c.flags & mk::FLAG_PARALLEL) ? x : x1, c.flags & mk::FLAG_RMS, kp.atom_norm_eps);
    std::vector<double> in(128);
    for (int k = 0; k < 128; ++k) {
      const float y = float(u[k] * ad[512 + k] + ad[640 + k]);
      const double hi = round_bf16(y);
      // Splits y into a high and a low bf16 whose sum carries nearly float precision. For y = 1 +
      // 2^-9, hi = 1 and the exact remainder 2^-9 is the low part.
      in[k] = hi + round_bf16(y - float(hi));
    }
    const bf16* w_in = w<bf16>(rw.w_in) + std::size_t(c.layer) * 256 * factors * 128;
    const bf16* w_out = w<bf16>(rw.w_out) + std::size_t(c.layer) * 32768;
    std::vector<double> v(256);
    for (int hu = 0; hu < 256; ++hu) {
      double hp[3] = {0, 0, 0};
      for (int f = 0; f < factors; ++f)
        for (int k = 0; k < 128; ++k)
          hp[f] += in[k] * mk::from_bf16(w_in[std::size_t(32 * factors * (hu / 32) + 32 * f + hu % 32) * 128 + k]);
      // silu(hp0)·hp1, times hp2 with GLU3, rounded to bf16.
      v[hu] = round_bf16(hp[0] * sigmoid(hp[0]) * hp[1] * (factors == 3 ? hp[2] : 1.0));
    }
    // A padding atom (mask 0) gets no transition increment, and its UPD input y is all zero.
    const double m = w<float>(kAtomMask)[a];
    std::vector<double> out(128);
    for (int k = 0; k < 128; ++k) {
      double acc = 0;
      for (int hu = 0; hu < 256; ++hu) acc += v[hu] * mk::from_bf16(w_out[k * 256 + hu]);
      out[k] = x1[k] + m * ad[896 + k] * acc;
    }
    std::vector<double> y(128);
    for (int k = 0; k < 128; ++k) y[k] = m * out[k];
    // UPD is a plain layer norm (eps 1e-5, no affine) of the masked output, followed by a 3-wide
    // projection plus bias.
    const std::vector<double> yh = norm(y, false, 1e-5);
    upd.assign(3, 0);
    for (int d = 0; d < 3; ++d) {
      for (int k = 0; k < 128; ++k) upd[d] += yh[k] * w<float>(kOutProj)[128 * d + k];
      upd[d] += w<float>(kOutBias)[d];
    }
    return out;
  }

};

// A bf16 value within one rounding step of the reference, with room for operand roundings that
// fall the other way on the device (float sums against the reference's doubles).
::testing::AssertionResult bf16_near(bf16 got, double want, double abs, const char* what, int r, int col) {
  const double g = mk::from_bf16(got);
  // The relative term is 2^-7·|want|. For want = 1 and abs = 6e-3, any g within 0.0138 of 1
  // passes.
  if (std::fabs(g - want) <= abs + 0x1p-7 * std::fabs(want)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << what << " row " << r << " column " << col << ": " << g << ", want " << want;
}

class AtomBlock : public ::testing::TestWithParam<Case> {};

// Each stage's reference reads the device output of the previous stage, so errors do not compound.
// The staged result then serves as the bit pattern that the whole layer must reproduce.
TEST_P(AtomBlock, StagesMatchTheReferenceAndTheLayerIsGridIndependent) {
  const Case& c = GetParam();
  Block t(c);
  t.reset();

  t.stage(0, 3);
  const std::vector<bf16> aqg = t.get(t.kp.aqg, std::size_t(t.rows) * 256), akv = t.get(t.kp.akv, aqg.size());
  for (int r = 0; r < t.rows; ++r) {
    std::vector<double> qg, kv;
    t.projection(r, qg, kv);
    for (int o = 0; o < 256; ++o) {
      // Bounds are absolute plus relative, so large projections get proportional slack.
      ASSERT_TRUE(bf16_near(aqg[256 * std::size_t(r) + o], qg[o], 6e-3, "AQG", r, o));
      ASSERT_TRUE(bf16_near(akv[256 * std::size_t(r) + o], kv[o], 6e-3, "AKV", r, o));
    }
  }

  t.stage(1, 3);
  const std::vector<bf16> ao = t.get(t.kp.ao, std::size_t(t.rows) * 128);
  for (int r = 0; r < t.rows; ++r)
    for (int h = 0; h < 4; ++h) {
      const std::vector<double> want = t.attention(aqg, akv, r, h);
      for (int d = 0; d < 32; ++d)
        ASSERT_TRUE(bf16_near(ao[128 * std::size_t(r) + 32 * h + d], want[d], 4e-3, "AO", r, 32 * h + d));
    }

  t.stage(2, 3);
  const std::vector<float> qa = t.get(t.kp.qa, std::size_t(t.rows) * 128), skip = t.get(t.kp.skip, qa.size());
  const std::vector<bf16> abf = t.get(t.kp.abf, qa.size());
  const std::vector<float> upd = t.get(t.kp.upd, std::size_t(t.rows) * 3);
  for (int r = 0; r < t.rows; ++r) {
    std::vector<double> u;
    const std::vector<double> want = t.transition(ao, r, u);
    const float m = t.w<float>(kAtomMask)[r % t.atoms];
    for (int k = 0; k < 128; ++k) {
      const std::size_t e = 128 * std::size_t(r) + k;
      ASSERT_NEAR(qa[e], want[k], 2e-3 + 1e-3 * std::fabs(want[k])) << "QA row " << r << " column " << k;
      if (c.tail == TAIL_SKIP) {
        // The exact equality requires SKIP to be precisely m·QA as a float, with no other
        // rounding.
        ASSERT_EQ(skip[e], m * qa[e]) << "SKIP is the masked new QA, row " << r;
        ASSERT_EQ(abf[e], mk::to_bf16(m * qa[e])) << "ABF row " << r;
      }
    }
    for (int d = 0; d < 3; ++d) {
      if (c.tail == TAIL_UPD) {
        ASSERT_NEAR(upd[3 * r + d], u[d], 3e-3 + 1e-3 * std::fabs(u[d])) << "UPD row " << r << " component " << d;
      } else {
        // Without TAIL_UPD, the NaN marker from reset() must survive in every component.
        ASSERT_TRUE(std::isnan(upd[3 * r + d])) << "UPD written without its tail, row " << r;
      }
    }
    if (c.tail != TAIL_SKIP) {
      // Only the first element of each row's SKIP is checked for the marker.
      ASSERT_TRUE(std::isnan(skip[128 * std::size_t(r)])) << "SKIP written without its tail";
    }
  }

  // The whole layer, grid barriers included, gives the same bits on any grid.
  const std::vector<unsigned char> staged = t.outputs();
  // reset() restores QA and the markers, so each grid size starts from the state the stages saw.
  // The comparison covers the intermediate buffers too.
  for (unsigned ctas : {1u, 4u}) {
    SCOPED_TRACE(ctas);
    t.reset();
    t.block(ctas);
    EXPECT_TRUE(t.outputs() == staged) << "atom_block on " << ctas << " CTAs differs from the stages on 3";
  }
}

std::string case_name(const ::testing::TestParamInfo<Case>& p) { return p.param.name; }
// Makes gtest messages show a case by its name rather than by its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

INSTANTIATE_TEST_SUITE_P(Flags, AtomBlock, ::testing::ValuesIn(kCases), case_name);

}  // namespace
