#include "plan.h"

#include <cuda_runtime_api.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tarnvik/gemm.h"
#include "tarnvik/kp.h"

namespace mk {

const char* const kBufferNames[kBuffers] = {"POS",  "XN",  "OUT",  "GRAD", "CEN", "KAB", "NTV", "SC",  "SCT", "SCLN0",
                                            "SCBF", "SCH", "MODS", "SE",   "QA",  "SKIP", "AO", "ABF", "AQG", "AKV",
                                            "ACT",  "TX",  "TX2",  "QKVG", "TO",  "TC",  "TB",  "UPD", "PLG"};

uint64_t pair_logit_budget() {
  // Atomic because plans may run on several threads at once (XLA runs one per device).
  static std::atomic<uint64_t> budget{0};
  uint64_t b = budget.load(std::memory_order_acquire);
  if (b == 0) {
    if (const char* mb = std::getenv("MK_PL_BUDGET_MB")) {
      b = uint64_t(std::strtol(mb, nullptr, 10)) << 20;
    } else {
      int device = 0;
      cudaDeviceProp prop{};
      cudaGetDevice(&device);
      cudaGetDeviceProperties(&prop, device);
      b = prop.totalGlobalMem / 4;
    }
    budget.store(b, std::memory_order_release);
  }
  return b;
}

namespace {

// Width quotients are unsigned 64-bit divisions keeping the low 32 bits.
int32_t quotient(std::size_t bytes, int64_t divisor) {
  return int32_t(uint32_t(uint64_t(bytes) / uint64_t(divisor)));
}

struct BufferShape {
  uint64_t row_bytes;
  uint64_t rows;
};

BufferShape buffer_shape(int i, const Layout& l) {
  const uint64_t S = uint64_t(l.samples), N = uint64_t(l.tokens), C = uint64_t(l.atom_blocks);
  const uint64_t cs = uint64_t(int64_t(l.single_dim)), L = uint64_t(int64_t(l.token_blocks));
  const uint64_t chunks = S * slot_chunks(N);
  const uint64_t atom_rows = 32 * S * C, token_rows = S * N, slots = 24 * S * N;
  switch (i) {
    case POS: case XN: case OUT: return {12, slots};
    case GRAD: return {12, (l.flags & (FLAG_SECOND_ORDER | FLAG_REALIGN)) ? slots : 0};
    case CEN: return {16, chunks};
    case KAB: return {64, chunks};
    case NTV: return {4 * cs, 1};
    case SC: return {4 * cs, N};
    case SCT: case SCLN0: case SCBF: return {2 * cs, N};
    case SCH: return {4 * cs, N};
    case MODS: return {1536, 6 * L * N};
    case SE: return {3072, N};
    case QA: case SKIP: return {512, atom_rows};
    case AO: case ABF: return {256, atom_rows};
    case AQG: case AKV: return {512, atom_rows};
    case ACT: return {3072, token_rows};
    case TX: return {1536, token_rows};
    case TX2: return {1536, (l.flags & FLAG_PARALLEL) ? token_rows : 0};
    case QKVG: return {6144, token_rows};
    case TO: return {1536, token_rows};
    case TC: return {3072, token_rows};
    case TB: return {512, token_rows};
    case UPD: return {12, atom_rows};
    default: return {0, 0};
  }
}

thread_local char why[256];  // MkSample checks on XLA's threads side by side

const char* reject(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
const char* reject(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(why, sizeof why, fmt, ap);
  va_end(ap);
  return why;
}

}  // namespace

void plan_layout(Layout& out, int samples, int tokens, int atom_blocks, int steps, int flags,
                 const std::size_t* wb) {
  Layout l;
  std::memset(&l, 0, sizeof l);
  l.samples = samples;
  l.tokens = tokens;
  l.atom_blocks = atom_blocks;
  l.steps = steps;
  l.flags = flags;
  l.single_dim = quotient(wb[1], 4 * int64_t(tokens));
  l.token_blocks = quotient(wb[19], 4718592);
  l.w22_rows = quotient(wb[22], 1536 * int64_t(l.token_blocks));
  l.w44_rows = quotient(wb[44], 768);
  l.atom_window = quotient(wb[31], 4 * int64_t(atom_blocks));
  l.pair_dim = quotient(wb[61], 32 * int64_t(l.token_blocks));
  l.pair_full = uint64_t(wb[64]) == 2 * uint64_t(int64_t(tokens)) * uint64_t(int64_t(tokens)) ? 1 : 0;
  l.quads = quotient(wb[70], 4);
  l.entries = quotient(wb[72], 4);

  const uint64_t P = padded_tokens(uint64_t(tokens));
  const uint64_t block_bytes = 32 * P * P, budget = pair_logit_budget();
  uint64_t blocks = block_bytes > budget ? 1 : budget / block_bytes;
  if (blocks > uint64_t(uint32_t(l.token_blocks))) blocks = uint64_t(uint32_t(l.token_blocks));
  l.pair_logit_blocks = int32_t(blocks);

  uint64_t at = kBuffersBegin;
  for (int i = 0; i < PLG; ++i) {
    const BufferShape s = buffer_shape(i, l);
    l.buf_offset[i] = at;
    l.buf_bytes[i] = s.row_bytes * s.rows;
    at = (at + l.buf_bytes[i] + kRowPad * s.row_bytes + 255) / 256 * 256;
  }
  l.gemm_table_offset = kGemmTableOffset;
  l.buffers_begin = kBuffersBegin;
  l.buffers_end = at;
  l.buf_offset[PLG] = at;
  l.buf_bytes[PLG] = 16 * P * P * 2 * uint64_t(l.pair_logit_blocks);
  l.workspace_bytes = at + l.buf_bytes[PLG];
  l.smem_bytes = kSmemBytes;
  out = l;
}

namespace {

// The dimensions the weight sizes imply, by the planner's division rules, in full 64-bit width
// (the plan keeps their low 32 bits only once they are checked).
ModelDims implied_dims(uint64_t N, uint64_t C, uint64_t T, const std::size_t* wb) {
  ModelDims d{};
  d.tokens = N;
  d.atom_blocks = C;
  d.steps = T;
  d.single_dim = wb[1] / (4 * N);
  d.token_blocks = wb[19] / 4718592;
  const uint64_t L = d.token_blocks ? d.token_blocks : 1;
  d.w22_rows = wb[22] / (1536 * L);
  d.atom_window = wb[31] / (4 * C);
  d.w44_rows = wb[44] / 768;
  d.pair_dim = wb[61] / (32 * L);
  d.quads = wb[70] / 4;
  d.entries = wb[72] / 4;
  return d;
}

// "float32 [3, 2, 128]"
const char* shape_text(int i, const ModelDims& d, char (&out)[160]) {
  const InputShape s = input_shape(i, d);
  int at = std::snprintf(out, sizeof out, "%s [", dtype_name(kInputInfo[i].dtype));
  for (int a = 0; a < s.rank && at < int(sizeof out); ++a)
    at += std::snprintf(out + at, sizeof out - size_t(at), a ? ", %llu" : "%llu", (unsigned long long)s.extent[a]);
  if (at < int(sizeof out)) std::snprintf(out + at, sizeof out - size_t(at), "]");
  return out;
}

}  // namespace

const char* check_plan_inputs(int samples, int tokens, int atom_blocks, int steps, int flags,
                              const std::size_t* wb) {
  if (samples <= 0 || tokens <= 0 || atom_blocks <= 0)
    return reject("samples (%d), tokens (%d) and atom_blocks (%d) must be positive", samples, tokens, atom_blocks);
  if (steps < 0) return reject("steps (%d) must not be negative", steps);
  if (flags & ~kKnownFlags)
    return reject("flags 0x%x hold unknown bits 0x%x (known: 0x%x)", unsigned(flags), unsigned(flags & ~kKnownFlags),
                  unsigned(kKnownFlags));
  if (!wb) return reject("no weight sizes");
  const uint64_t S = uint64_t(samples), N = uint64_t(tokens), C = uint64_t(atom_blocks);
  // Device code indexes elements with 32-bit integers; the largest buffers must stay below that.
  if (S * N * 3072 >= (1ull << 31) || S * 32 * C * 256 >= (1ull << 31) || N * N * 16 >= (1ull << 31))
    return reject("samples %d, tokens %d and atom_blocks %d exceed the 32-bit element range of the buffers",
                  samples, tokens, atom_blocks);

  // The widths, each against what its kernels hold.
  const ModelDims d = implied_dims(N, C, uint64_t(steps), wb);
  auto width = [&](int input, const char* dim, uint64_t value, const char* rule) {
    return reject("weight %d (%s) of %zu bytes gives %s %llu; %s", input, kInputInfo[input].name, wb[input], dim,
                  (unsigned long long)value, rule);
  };
  if (d.token_blocks == 0 || d.token_blocks > kMaxTokenBlocks || wb[19] % 4718592)
    return width(19, "token_blocks", d.token_blocks, "the GEMM table holds 1 to 24 whole blocks");
  if (d.single_dim == 0 || d.single_dim % 128 || d.single_dim > 768)
    return width(1, "single_dim", d.single_dim, "the per-token norms hold a multiple of 128, at most 768");
  if (d.w22_rows != 3072 && d.w22_rows != 4608)
    return width(22, "w22_rows", d.w22_rows, "token transitions have 3072 (two factors) or 4608 (three)");
  const uint64_t w44 = (flags & FLAG_GLU3) ? 768 : 512;
  if (d.w44_rows != w44)
    return width(44, "w44_rows", d.w44_rows,
                 (flags & FLAG_GLU3) ? "FLAG_GLU3 atom transitions read 768 rows per layer"
                                     : "atom transitions without FLAG_GLU3 read 512 rows per layer");
  if (d.atom_window != 128 && d.atom_window != 192)
    return width(31, "atom_window", d.atom_window, "atom attention runs windows of 128 or 192 keys");
  if (d.pair_dim == 0 || d.pair_dim % 32 || d.pair_dim > INT32_MAX)
    return width(61, "pair_dim", d.pair_dim, "the pair-logit GEMMs reduce a positive multiple of 32");
  if ((flags & FLAG_CHIRAL) && d.quads > (INT32_MAX >> 2))
    return width(70, "quads", d.quads, "entries quad * 4 + role must fit 32 bits");
  if ((flags & FLAG_CHIRAL) && d.entries > INT32_MAX)
    return width(72, "entries", d.entries, "row starts must fit 32 bits");

  // Every input the kernels read, at its shape.
  char shape[160];
  for (int i = 0; i < kInputs; ++i) {
    if (!input_read(i, flags)) continue;
    const uint64_t need = input_bytes(i, d), have = uint64_t(wb[i]);
    if (kInputInfo[i].required == OPTIONAL) {
      if (have != 0 && have != need)
        return reject("weight %d (%s) holds %zu bytes; it must be empty or exactly %s (%llu bytes)", i,
                      kInputInfo[i].name, wb[i], shape_text(i, d, shape), (unsigned long long)need);
    } else if (have < need) {
      return reject("weight %d (%s) holds %zu bytes; %s needs %llu", i, kInputInfo[i].name, wb[i],
                    shape_text(i, d, shape), (unsigned long long)need);
    }
  }
  return nullptr;
}

IndexSources index_sources(const Layout& l, const void* const* w) {
  auto table = [w](int i) { return w ? static_cast<const int32_t*>(w[i]) : nullptr; };
  return {table(31), table(32), table(33), table(69), table(71), table(72),
          l.tokens,  l.atom_blocks, l.atom_window, l.quads, l.entries, l.flags};
}

namespace {

const char* fault_text(const Layout& l, int input, int64_t position, int32_t value) {
  IndexTable t[kIndexTables];
  const int n = index_tables(index_sources(l, nullptr), t);
  for (int k = 0; k < n; ++k) {
    if (t[k].input != input) continue;
    char valid[96];
    if (t[k].hi < t[k].lo && t[k].lo != kNoneBelow)
      std::snprintf(valid, sizeof valid, "there are no valid values");
    else if (t[k].lo == kNoneBelow)
      std::snprintf(valid, sizeof valid, "valid values are at most %d (negative: none)", t[k].hi);
    else
      std::snprintf(valid, sizeof valid, "valid values are %d to %d%s", t[k].lo, t[k].hi,
                    t[k].ascending ? ", none below the value before it" : "");
    return reject("weight %d (%s) holds %d at position %lld; %s", input, kInputInfo[input].name, value,
                  (long long)position, valid);
  }
  return reject("weight %d (%s) holds %d at position %lld", input, kInputInfo[unsigned(input) % kInputs].name, value,
                (long long)position);
}

}  // namespace

const char* check_index_values(const Layout& l, const void* const* host_weights) {
  IndexTable t[kIndexTables];
  const int n = index_tables(index_sources(l, host_weights), t);
  for (int k = 0; k < n; ++k) {
    int32_t before = t[k].lo;
    for (int64_t p = 0; p < t[k].count; ++p) {
      int32_t v;
      std::memcpy(&v, t[k].values + p, sizeof v);  // host tables need not be aligned
      if (!index_valid(t[k], v, before)) return fault_text(l, t[k].input, p, v);
      before = v;
    }
  }
  return nullptr;
}

const char* describe_table_fault(const Layout& l, const TableFault& f) {
  return fault_text(l, f.input, f.position, f.value);
}

}  // namespace mk
