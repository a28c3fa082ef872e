// Each emulated instruction against a definition that does not come from the emulator: CuTe's
// SM80/SM75 atom layouts for the tensor-core and matrix-load fragments, the CUDA shuffle
// semantics, and plain arithmetic for conversions.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <vector>

#include <cute/atom/copy_traits_sm75.hpp>
#include <cute/atom/mma_traits_sm80.hpp>

#include "isa.h"
#include "kernels.h"
#include "test_launch.h"

namespace {

using test::DeviceBuffer;
using test::launch;
using test::Shape;

// The host conversions go through the emulator's own isa functions, so references are built from
// exactly the bits the kernels receive.
uint16_t bf16(float f) { return emu::isa::f32_to_bf16(f); }
float f32(uint16_t h) { return emu::isa::bf16_to_f32(h); }

// Replaces one 16-bit half of a register and keeps the other: half 0 is the low half, half 1 the
// high one; e.g. reg 0x11112222, half 1, v 0xABCD gives 0xABCD2222.
void set_half(uint32_t& reg, int half, uint16_t v) {
  reg = half ? (reg & 0xFFFFu) | (uint32_t(v) << 16) : (reg & 0xFFFF0000u) | v;
}

// One warp-wide mma.sync on per-lane fragments (a: 4, b: 2, c: 4 registers per lane).
std::vector<float> run_mma(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b, const std::vector<float>& c) {
  // Sized for one warp: 32 lanes times 4 A registers is 128, times 2 B registers is 64, and times
  // 4 C or D floats is 128.
  DeviceBuffer<uint32_t> da(128), db(64);
  DeviceBuffer<float> dc(128), dd(128);
  da.upload(a);
  db.upload(b);
  dc.upload(c);
  EXPECT_EQ(launch(k_mma, Shape{1, 32}, da.p, db.p, dc.p, dd.p), cudaSuccess);
  std::vector<float> d;
  dd.download(d);
  return d;
}

// The layouts scatter each matrix element into its lane and register, so a wrong fragment mapping
// shows up as a misplaced sum, not as a rounding error.
TEST(Mma, MatchesCuteSm80FragmentLayouts) {
  using Traits = cute::MMA_Traits<cute::SM80_16x8x16_F32BF16BF16F32_TN>;
  const auto a_layout = typename Traits::ALayout{};  // (thread, value) -> m + 16k
  const auto b_layout = typename Traits::BLayout{};  // (thread, value) -> n + 8k
  const auto c_layout = typename Traits::CLayout{};  // (thread, value) -> m + 16n

  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(-4.0f, 4.0f);
  float A[16][16], B[16][8], C[16][8];
  // A and B are rounded through bf16 first so the host reference multiplies the same values the
  // device sees; C stays full float.
  for (auto& r : A) for (float& x : r) x = f32(bf16(u(rng)));
  for (auto& r : B) for (float& x : r) x = f32(bf16(u(rng)));
  for (auto& r : C) for (float& x : r) x = u(rng);

  std::vector<uint32_t> a(128), b(64);
  std::vector<float> c(128);
  for (int t = 0; t < 32; ++t) {
    for (int v = 0; v < 8; ++v) {
      const int i = a_layout(t, v);
      // Value v of lane t is register v/2, half v%2, and the A index decodes as m = i%16, k =
      // i/16; e.g. i = 37 is A[5][2].
      set_half(a[4 * t + v / 2], v % 2, bf16(A[i % 16][i / 16]));
    }
    for (int v = 0; v < 4; ++v) {
      const int i = b_layout(t, v);
      // B's index is n + 8k, so row k = i/8 and column n = i%8.
      set_half(b[2 * t + v / 2], v % 2, bf16(B[i / 8][i % 8]));
    }
    for (int v = 0; v < 4; ++v) {
      const int i = c_layout(t, v);
      c[4 * t + v] = C[i % 16][i / 16];
    }
  }
  const std::vector<float> d = run_mma(a, b, c);
  for (int t = 0; t < 32; ++t)
    for (int v = 0; v < 4; ++v) {
      // The sum is taken in double and rounded to float once, and the comparison is exact, so the
      // emulated accumulation must reach that same float.
      const int i = c_layout(t, v), m = i % 16, n = i / 16;
      double ref = C[m][n];
      for (int k = 0; k < 16; ++k) ref += double(A[m][k]) * double(B[k][n]);
      EXPECT_EQ(d[4 * t + v], float(ref)) << "lane " << t << " value " << v << " = D[" << m << "][" << n << "]";
    }
}

TEST(Mma, NaNAndInfinityFollowTheGpu) {
  // Every lane's A fragment is 1.0; lane 0's first B register carries NaN, so column 0 of D is
  // NaN (canonical), and an infinite C stays infinite where the products are finite.
  std::vector<uint32_t> a(128, emu::isa::pack_bf16x2(1.0f, 1.0f)), b(64, emu::isa::pack_bf16x2(1.0f, 1.0f));
  std::vector<float> c(128, 0.0f);
  b[0] = emu::isa::pack_bf16x2(NAN, 1.0f);
  c[4 * 5 + 1] = INFINITY;  // lane 5 (g = 1, t = 1): D[1][3]
  const std::vector<float> d = run_mma(a, b, c);
  EXPECT_EQ(std::bit_cast<uint32_t>(d[0]), 0x7FFFFFFFu);  // D[0][0]
  EXPECT_EQ(d[4 * 5 + 1], INFINITY);
  // Value 0 of lane 5 is D[1][2], which no NaN reaches: sixteen products of 1 times 1 plus a zero
  // C give 16.
  EXPECT_EQ(d[4 * 5 + 0], 16.0f);
}

// nmat is the .x count passed to the kernel and trans selects .trans.
struct LdsmCase {
  int nmat;
  bool trans;
};

template <class Traits>
void expect_ldmatrix_matches(const LdsmCase& cs) {
  // The reference tile is the concatenation of the lanes' 128-bit rows in SrcLayout order;
  // DstLayout says which reference bit lands in each destination bit of each lane.
  const auto src = typename Traits::SrcLayout{};
  const auto dst = typename Traits::DstLayout{};
  // The seed nmat·2 + trans differs for each of the six variants, so each sees different data.
  std::mt19937 rng(cs.nmat * 2 + cs.trans);
  // 32 rows of eight 16-bit values, one 16-byte ldmatrix row each.
  std::vector<uint16_t> rows(32 * 8);
  for (auto& x : rows) x = uint16_t(rng());
  std::vector<int> row_of_lane(32);
  // Since 13 is odd, (13l + 5) mod 32 maps lanes to distinct rows out of lane order (lane 0 reads
  // row 5, lane 1 row 18); lanes past 8·nmat get -1 and supply no row.
  for (int l = 0; l < 32; ++l) row_of_lane[l] = l < 8 * cs.nmat ? (l * 13 + 5) % 32 : -1;  // others ignored

  DeviceBuffer<uint16_t> drows(rows.size());
  DeviceBuffer<int> dmap(32);
  DeviceBuffer<uint32_t> dout(128);
  drows.upload(rows);
  dmap.upload(row_of_lane);
  // 512 bytes of shared memory hold the 32 rows of 16 bytes.
  ASSERT_EQ(launch(k_ldmatrix, Shape{1, 32, 512}, cs.nmat, int(cs.trans), drows.p, dmap.p, dout.p), cudaSuccess);
  std::vector<uint32_t> out;
  dout.download(out);

  // Bit `bit` of the 128-bit row that `lane` addressed: bit/16 picks the 16-bit element and bit%16
  // the bit in it.
  auto bit_of_lane_row = [&](int lane, int bit) {
    const uint16_t* r = &rows[8 * row_of_lane[lane]];
    return (r[bit / 16] >> (bit % 16)) & 1u;
  };
  std::map<int, std::pair<int, int>> source;  // reference bit -> (lane, bit); aliased lanes keep the lowest
  // Lanes run from highest to lowest, so when several lanes map to one reference bit the lowest
  // lane's entry is written last and kept.
  for (int t = int(cute::size<0>(src)) - 1; t >= 0; --t)
    for (int v = 0; v < int(cute::size<1>(src)); ++v) source[int(src(t, v))] = {t, v};
  for (int t = 0; t < 32; ++t)
    for (int v = 0; v < int(cute::size<1>(dst)); ++v) {
      // map::at throws for a destination bit that no source lane supplies, which fails the test.
      const auto [sl, sb] = source.at(int(dst(t, v)));
      // Each lane stores four 32-bit registers, so destination bit v is bit v%32 of register v/32.
      const uint32_t got = (out[4 * t + v / 32] >> (v % 32)) & 1u;
      ASSERT_EQ(got, bit_of_lane_row(sl, sb)) << "x" << cs.nmat << (cs.trans ? ".trans" : "") << " lane " << t
                                               << " bit " << v;
    }
}

// The three non-transposed variants use the U32 copy traits and the three transposed ones the U16
// traits, for 1, 2 and 4 matrices each.
TEST(Ldmatrix, MatchesCuteSm75CopyLayouts) {
  expect_ldmatrix_matches<cute::Copy_Traits<cute::SM75_U32x1_LDSM_N>>({1, false});
  expect_ldmatrix_matches<cute::Copy_Traits<cute::SM75_U32x2_LDSM_N>>({2, false});
  expect_ldmatrix_matches<cute::Copy_Traits<cute::SM75_U32x4_LDSM_N>>({4, false});
  expect_ldmatrix_matches<cute::Copy_Traits<cute::SM75_U16x2_LDSM_T>>({1, true});
  expect_ldmatrix_matches<cute::Copy_Traits<cute::SM75_U16x4_LDSM_T>>({2, true});
  expect_ldmatrix_matches<cute::Copy_Traits<cute::SM75_U16x8_LDSM_T>>({4, true});
}

// CUDA's shuffle semantics, written from the programming guide rather than from PTX.
uint32_t expected_shfl(ShflKind kind, int lane, int arg, int width) {
  // base is the first lane of the width-wide segment holding `lane`, and pos is its place in it;
  // e.g. lane 13 at width 8 has base 8, pos 5.
  const int base = lane / width * width, pos = lane % width;
  auto value = [](int l) { return 1000u + uint32_t(l); };
  switch (kind) {
    // arg is taken modulo the width, so arg 31 at width 8 reads lane base + 7.
    case ShflKind::idx: return value(base + arg % width);
    // Lanes whose position is below the offset keep their own value.
    case ShflKind::up: return pos >= arg ? value(lane - arg) : value(lane);
    case ShflKind::down: return pos + arg < width ? value(lane + arg) : value(lane);
    case ShflKind::xor_: {
      const int src = lane ^ arg;
      // Lane 2 at width 4 with arg 5 targets lane 7 in a later segment and keeps its own value;
      // lane 5 with arg 5 targets lane 0 and takes its value.
      return src / width > lane / width ? value(lane) : value(src);  // later segments give own value
    }
  }
  // Reached only for a value outside the four enumerators.
  return 0;
}

TEST(Shfl, EveryModeWidthAndOffset) {
  DeviceBuffer<uint32_t> out(32);
  std::vector<uint32_t> got;
  for (ShflKind kind : {ShflKind::xor_, ShflKind::idx, ShflKind::up, ShflKind::down})
    for (int width : {2, 4, 8, 16, 32})
      for (int arg : {0, 1, 3, 5, 16, 31}) {
        // up and down are only tried with offsets inside the width; xor and idx also get offsets
        // past it.
        if (kind != ShflKind::xor_ && kind != ShflKind::idx && arg >= width) continue;
        ASSERT_EQ(launch(k_shfl, Shape{1, 32}, kind, arg, width, out.p), cudaSuccess);
        out.download(got);
        for (int l = 0; l < 32; ++l)
          ASSERT_EQ(got[l], expected_shfl(kind, l, arg, width))
              << "kind " << int(kind) << " width " << width << " arg " << arg << " lane " << l;
      }
}

// With src-size n the first n of the 16 copied bytes come from the source and the rest are zero;
// the 0xEE prefill after byte 16 shows the copy wrote no further.
TEST(CpAsync, SourceSizeZeroFillsTheRest) {
  std::vector<unsigned char> src(16);
  for (int i = 0; i < 16; ++i) src[i] = static_cast<unsigned char>(i + 1);
  DeviceBuffer<unsigned char> dsrc(16), dout(32);
  dsrc.upload(src);
  std::vector<unsigned char> out;
  for (int src_bytes : {0, 4, 8, 12, 16}) {
    ASSERT_EQ(launch(k_cp_async_fill, Shape{1, 128, 64}, dsrc.p, src_bytes, dout.p), cudaSuccess);
    dout.download(out);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(out[i], i < src_bytes ? i + 1 : 0) << "src-size " << src_bytes;
    for (int i = 16; i < 32; ++i) EXPECT_EQ(out[i], 0xEE) << "bytes past cp-size are untouched";
  }
}

// With read_early 0 the kernel reads only after waiting, and the test expects all eight source
// words in out.
TEST(CpAsync, WaitGroupLandsOlderGroupsOnly) {
  std::vector<uint32_t> src(8);
  for (int i = 0; i < 8; ++i) src[i] = 0x100u + uint32_t(i);
  DeviceBuffer<uint32_t> dsrc(8), dout(8);
  dsrc.upload(src);
  ASSERT_EQ(launch(k_cp_async_groups, Shape{1, 128, 64}, dsrc.p, dout.p, 0), cudaSuccess);
  std::vector<uint32_t> out;
  dout.download(out);
  EXPECT_EQ(out, src);
}

TEST(Barriers, CtaAndWarpBarriersPublishSharedWrites) {
  DeviceBuffer<int> out(128);
  std::vector<int> got;
  for (int warp_only : {0, 1}) {
    ASSERT_EQ(launch(k_barrier_exchange, Shape{1, 128, 512}, warp_only, out.p), cudaSuccess);
    out.download(got);
    for (int t = 0; t < 128; ++t) {
      // Warp mode keeps the warp base (t & ~31) and takes the next lane modulo 32, so thread 31
      // reads thread 0; CTA mode wraps at 128, so thread 127 reads thread 0.
      const int from = warp_only ? (t & ~31) | ((t + 1) & 31) : (t + 1) % 128;
      // 7·from + 1 is the value thread `from` must have written before the barrier.
      EXPECT_EQ(got[t], 7 * from + 1) << "thread " << t;
    }
  }
}

class GridRelay : public ::testing::TestWithParam<unsigned> {};

TEST_P(GridRelay, ValuePassesThroughEveryBarrierInOrder) {
  const unsigned ctas = GetParam();
  constexpr int rounds = 20;
  DeviceBuffer<unsigned> value(1), seen(ctas * 128), errors(ctas);
  // Both counters start at zero because the kernel increments value each round and counts
  // mismatches in errors.
  cudaMemset(value.p, 0, sizeof(unsigned));
  cudaMemset(errors.p, 0, ctas * sizeof(unsigned));
  ASSERT_EQ(launch(k_grid_relay, Shape{ctas, 128, 0, true}, rounds, value.p, seen.p, errors.p), cudaSuccess);
  std::vector<unsigned> s, e;
  seen.download(s);
  errors.download(e);
  // After 20 rounds every thread of every CTA must see 20.
  for (unsigned x : s) ASSERT_EQ(x, unsigned(rounds));
  for (unsigned x : e) ASSERT_EQ(x, 0u);
}

INSTANTIATE_TEST_SUITE_P(Ctas, GridRelay, ::testing::Values(1u, 3u, 8u));

TEST(Numerics, ConversionsAndApproximateMath) {
  // NaNs with the GPU's pattern, x86's default one, a payload and a signalling one.
  const float nans[] = {std::bit_cast<float>(0x7FFFFFFFu), std::bit_cast<float>(0xFFC00000u),
                        std::bit_cast<float>(0x7FC00001u), std::bit_cast<float>(0xFF800001u)};
  // 1.00390625 has bits 0x3F808000, an exact tie with an even upper half, so it stays 0x3F80;
  // 1.01171875 has bits 0x3F818000, an odd upper half, so it rounds up to 0x3F82.
  const std::vector<float> in = {1.0f,    -2.5f,   3.14159265f, 1.00390625f /* tie: 1 + 2^-8 */, 1.01171875f,
                                 1e-40f,  -0.0f,   INFINITY,    -INFINITY,   nans[0], nans[1], nans[2], nans[3],
                                 -130.0f, 0x1p127f, 3.0e38f,    0.5f, 0x1.fffffep127f /* rounds to infinity */};
  const int n = int(in.size());
  DeviceBuffer<float> din(in.size()), ex2(in.size()), rcp(in.size()), div(in.size());
  DeviceBuffer<uint32_t> bf(in.size()), pack(in.size()), bits(in.size()), store(in.size());
  din.upload(in);
  ASSERT_EQ(launch(k_numerics, Shape{1, 128}, din.p, n, bf.p, pack.p, ex2.p, rcp.p, div.p, bits.p, store.p),
            cudaSuccess);
  std::vector<uint32_t> b, p, fb, st;
  std::vector<float> e, r, d;
  bf.download(b);
  pack.download(p);
  ex2.download(e);
  rcp.download(r);
  div.download(d);
  bits.download(fb);
  store.download(st);
  for (int i = 0; i < n; ++i) {
    const float x = in[i];
    // Round to nearest even by hand on the bit pattern's upper half.
    const uint32_t u = std::bit_cast<uint32_t>(x), lo = u & 0xFFFFu, hi = u >> 16;
    // Any NaN converts to 0x7FFF, whatever its sign or payload.
    const uint32_t rne = std::isnan(x) ? 0x7FFFu : (lo > 0x8000u || (lo == 0x8000u && (hi & 1u))) ? hi + 1 : hi;
    EXPECT_EQ(b[i], rne) << "bf16 of " << x;
    EXPECT_EQ(st[i], rne) << "the storage rounding agrees with cvt.rn.bf16.f32, NaN included: " << std::hex << u;
    EXPECT_EQ(fb[i], std::isnan(x) ? 0x7FFFFFFFu : u) << "arithmetic gives the GPU's one NaN: " << std::hex << u;
    EXPECT_EQ(p[i] & 0xFFFFu, b[i]) << "first value goes to the low half";
    // The expected high half is the low half with its sign bit flipped, the bf16 of -x.
    EXPECT_EQ(p[i] >> 16, std::isnan(x) ? 0x7FFFu : (b[i] ^ 0x8000u)) << "second value to the high half";
    if (std::isnan(x)) {
      EXPECT_TRUE(std::isnan(e[i]) && std::isnan(r[i]) && std::isnan(d[i]));
      continue;
    }
    const double ex = std::exp2(double(x));
    // -0.0 and 1e-40 fall under the 1e-37 bound and expect exp2 to give 1; -130 and -infinity give
    // results below 2^-126, which flush to 0.
    if (std::fabs(x) < 1e-37f || ex < double(0x1p-126f)) {
      EXPECT_EQ(e[i], x < 0 && ex < 0x1p-126 ? 0.0f : 1.0f) << "ftz on input and output, x = " << x;
    } else {
      // All other inputs must match exp2 in double rounded to float exactly, overflow to infinity
      // included.
      EXPECT_EQ(e[i], float(ex)) << x;
    }
    EXPECT_EQ(r[i], 1.0f / x) << x;
    // 0x1p127, 3.0e38 and 0x1.fffffep127 are above 2^126 and expect 0; other quotients need only
    // agree within four ULPs.
    if (std::fabs(x) > 0x1p126f && std::isfinite(x)) EXPECT_EQ(d[i], 0.0f) << "div.approx flushes for huge divisors";
    else EXPECT_FLOAT_EQ(d[i], 1.5f / x) << x;
  }
}

TEST(Constant, SymbolCopyReachesKernels) {
  const uint32_t block[4] = {11, 22, 33, 44};
  DeviceBuffer<uint32_t> staged(4), out(4);
  // The block goes to device memory first, so the symbol copy below is device to device on the
  // default stream.
  cudaMemcpy(staged.p, block, sizeof block, cudaMemcpyHostToDevice);
  ASSERT_EQ(cudaMemcpyToSymbolAsync(c_block_symbol(), staged.p, sizeof block, 0, cudaMemcpyDeviceToDevice, nullptr),
            cudaSuccess);
  ASSERT_EQ(launch(k_read_constant, Shape{1, 32}, out.p), cudaSuccess);
  std::vector<uint32_t> got;
  out.download(got);
  EXPECT_EQ(got, std::vector<uint32_t>(block, block + 4));
}

}  // namespace

#include "cute_kernels.h"

namespace {

TEST(CuteAtoms, TiledGemmThroughTheEmulatedAtoms) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<uint16_t> a(32 * 32), b(32 * 32);
  for (auto& x : a) x = bf16(u(rng));
  for (auto& x : b) x = bf16(u(rng));
  DeviceBuffer<uint16_t> da(a.size()), db(b.size());
  DeviceBuffer<float> dc(32 * 32);
  da.upload(a);
  db.upload(b);
  // 128 threads are the four warps of the 2x2 warp tiling, and 4096 bytes hold two 32x32 bf16
  // tiles of 2048 bytes.
  ASSERT_EQ(launch(k_cute_gemm, Shape{1, 128, 4096}, da.p, db.p, dc.p), cudaSuccess);
  std::vector<float> c;
  dc.download(c);
  for (int m = 0; m < 32; ++m)
    for (int n = 0; n < 32; ++n) {
      double ref = 0;
      // b is N x K row-major, so the reference computes C = A·Bᵀ by reading b[32n + k].
      for (int k = 0; k < 32; ++k) ref += double(f32(a[32 * m + k])) * double(f32(b[32 * n + k]));
      // The device accumulates in float, so the double reference is met within 1e-5, not bit for
      // bit.
      ASSERT_NEAR(c[32 * m + n], ref, 1e-5) << "C[" << m << "][" << n << "]";
    }
}

}  // namespace
