// A cuBLASLt stand-in for RuxFp8Contract on the CPU. It carries the real library's soname, so a
// test that loads it first has the handler find it in the process. It computes e4m3 x e4m3 -> bf16
// products (float32 accumulation) strictly from the descriptors it was given, refuses what it does
// not model, and keeps a log of every call for the tests to read:
//   standin_log(buf, cap)      the log so far, one line per call ("op key=value ...")
//   standin_reset()            clears the log
//   standin_set_fault(name)    none, create_fails, layout_fails, heuristic_fails, no_algorithm,
//                              matmul_fails; returns 0, or -1 for an unknown name
#include <cublasLt.h>

#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "isa.h"  // bf16 rounding as the GPU does it

// Gives the handle type a body. Its only state is an id, which is logged as H<id> and looked up in
// the handles map.
struct cublasLtContext {
  int id;
};

namespace {

// The injected failure. It stays in force until standin_set_fault changes it, and standin_reset
// does not clear it.
enum class Fault { none, create_fails, layout_fails, heuristic_fails, no_algorithm, matmul_fails };

// What a matmul descriptor has been told, kept in the ops map under the descriptor's address.
// Transposition stays N until it is set.
struct Op {
  int id;
  int compute, scale;
  int32_t transa = CUBLAS_OP_N, transb = CUBLAS_OP_N;
};

// A layout's recorded shape. Without attributes it has one batch, and with a zero stride every
// batch would read the same matrix.
struct Layout {
  int id;
  int type;
  uint64_t rows, cols;
  int64_t ld;
  int32_t batch = 1;
  int64_t stride = 0;
};

// Without a workspace attribute the preference allows none, so the heuristic then asks for 0
// bytes.
struct Preference {
  int id;
  uint64_t max_workspace = 0;
  uint32_t min_alignment[4] = {256, 256, 256, 256};  // A, B, C, D: the real library's defaults
};

// The one algorithm: it needs up to 1 KB of workspace, was chosen for one descriptor, and relies
// on every matrix being as aligned as the preference allowed (vector accesses of that width, as a
// real kernel chosen for it would make).
constexpr uint64_t kAlgoMagic = 0x5354414e44494eull;
// The heuristic asks for the smaller of this and the preference's limit: a 4096-byte limit gives
// 1024, and a 512-byte limit gives 512.
constexpr uint64_t kAlgoWorkspace = 1024;

// All state sits behind one mutex. Objects are keyed by the pointer handed out, and next_id is
// shared by handles, descriptors, layouts and preferences, so ids never repeat across kinds: H1,
// D2, L3 and so on.
struct Standin {
  std::mutex mutex;
  std::string log;
  int next_id = 1;
  Fault fault = Fault::none;
  std::map<const void*, Op> ops;
  std::map<const void*, Layout> layouts;
  std::map<const void*, Preference> preferences;
  std::map<const void*, int> handles;  // by handle: its id
};

// Allocated and never destroyed, so calls made while other static objects are torn down at exit
// still find live state.
Standin& st() {
  static Standin& s = *new Standin;
  return s;
}

// The format attribute lets the compiler check the arguments against the format string.
void note(Standin& s, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Callers hold the mutex. A line longer than 511 characters is cut short by vsnprintf.
void note(Standin& s, const char* fmt, ...) {
  char line[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  s.log += line;
  s.log += '\n';
}

// An attribute value as the integer it holds (4 or 8 bytes); false for any other size.
bool attribute_value(const void* buf, size_t size, int64_t& value) {
  if (!buf) return false;
  if (size == 4) {
    int32_t v;
    std::memcpy(&v, buf, 4);
    value = v;
    return true;
  }
  if (size == 8) {
    std::memcpy(&value, buf, 8);
    return true;
  }
  return false;
}

// Every setter: find the object, record the call, then let `apply` take or refuse the value.
template <typename Object, typename Apply>
cublasStatus_t set_attribute(std::map<const void*, Object> Standin::*objects, const void* handle, const char* op,
                             char tag, int attr, const void* buf, size_t size, Apply apply) {
  Standin& s = st();
  std::lock_guard<std::mutex> lock(s.mutex);
  auto it = (s.*objects).find(handle);
  int64_t v = 0;
  if (it == (s.*objects).end() || !attribute_value(buf, size, v)) return CUBLAS_STATUS_INVALID_VALUE;
  note(s, "%s %c%d attr=%d size=%zu value=%lld", op, tag, it->second.id, attr, size, (long long)v);
  return apply(it->second, v);
}

// The largest power of two up to 256 that divides the address.
uint32_t alignment_of(const void* p) {
  const auto a = reinterpret_cast<uintptr_t>(p);
  const uintptr_t lowest = a & (~a + 1);
  return a && lowest < 256 ? uint32_t(lowest) : 256;
}

// Decodes E4M3: a sign in bit 7, a 4-bit exponent with bias 7, and a 3-bit mantissa. Normal values
// are (8 + m) * 2^(e - 10), so 0x38 (e 7, m 0) is 1.0, while e 0 gives m * 2^-9. Only exponent 15
// with mantissa 7 is NaN, so 0x7E is 448 and there is no infinity.
float e4m3(uint8_t v) {
  const int e = (v >> 3) & 15, m = v & 7;
  float x;
  if (e == 15 && m == 7) x = NAN;
  else if (e == 0) x = std::ldexp(float(m), -9);
  else x = std::ldexp(float(8 + m), e - 10);
  return (v & 0x80) ? -x : x;
}

}  // namespace

extern "C" {

// With create_fails the call is logged without an id and nothing is allocated. Each handle's id is
// recorded so that the heuristic and matmul can refuse a pointer that was not created here.
cublasStatus_t cublasLtCreate(cublasLtHandle_t* handle) {
  Standin& s = st();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (!handle) return CUBLAS_STATUS_INVALID_VALUE;
  if (s.fault == Fault::create_fails) {
    note(s, "create");
    return CUBLAS_STATUS_NOT_INITIALIZED;
  }
  *handle = new cublasLtContext{s.next_id++};
  s.handles[*handle] = (*handle)->id;
  note(s, "create H%d", (*handle)->id);
  return CUBLAS_STATUS_SUCCESS;
}

// No fault applies here. The descriptor object itself is empty, and its state lives in the ops
// map.
cublasStatus_t cublasLtMatmulDescCreate(cublasLtMatmulDesc_t* desc, cublasComputeType_t compute,
                                        cudaDataType_t scale) {
  Standin& s = st();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (!desc) return CUBLAS_STATUS_INVALID_VALUE;
  *desc = new cublasLtMatmulDescOpaque_t{};
  const Op op{s.next_id++, int(compute), int(scale)};
  s.ops[*desc] = op;
  note(s, "desc_create D%d compute=%d scale=%d", op.id, op.compute, op.scale);
  return CUBLAS_STATUS_SUCCESS;
}

// The value is checked before the attribute. An unknown attribute with a value other than N or T
// therefore gives INVALID_VALUE rather than NOT_SUPPORTED, and the call is logged either way.
cublasStatus_t cublasLtMatmulDescSetAttribute(cublasLtMatmulDesc_t desc, cublasLtMatmulDescAttributes_t attr,
                                              const void* buf, size_t size) {
  return set_attribute(&Standin::ops, desc, "desc_set", 'D', attr, buf, size, [&](Op& op, int64_t v) {
    if (size != 4 || (v != CUBLAS_OP_N && v != CUBLAS_OP_T)) return CUBLAS_STATUS_INVALID_VALUE;
    if (attr == CUBLASLT_MATMUL_DESC_TRANSA) op.transa = int32_t(v);
    else if (attr == CUBLASLT_MATMUL_DESC_TRANSB) op.transb = int32_t(v);
    else return CUBLAS_STATUS_NOT_SUPPORTED;
    return CUBLAS_STATUS_SUCCESS;
  });
}

// The call is logged and an id used up before the fault and the leading-dimension checks, so a
// refused layout still appears in the log. Column-major storage needs ld to be at least rows: 16
// rows with ld 8 is refused. On failure *layout is left untouched.
cublasStatus_t cublasLtMatrixLayoutCreate(cublasLtMatrixLayout_t* layout, cudaDataType type, uint64_t rows,
                                          uint64_t cols, int64_t ld) {
  Standin& s = st();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (!layout) return CUBLAS_STATUS_INVALID_VALUE;
  const Layout l{s.next_id++, int(type), rows, cols, ld};
  note(s, "layout_create L%d type=%d rows=%llu cols=%llu ld=%lld", l.id, l.type, (unsigned long long)rows,
       (unsigned long long)cols, (long long)ld);
  if (s.fault == Fault::layout_fails) return CUBLAS_STATUS_ALLOC_FAILED;
  if (ld < int64_t(rows) || ld < 1) return CUBLAS_STATUS_INVALID_VALUE;
  *layout = new cublasLtMatrixLayoutOpaque_t{};
  s.layouts[*layout] = l;
  return CUBLAS_STATUS_SUCCESS;
}

cublasStatus_t cublasLtMatrixLayoutSetAttribute(cublasLtMatrixLayout_t layout, cublasLtMatrixLayoutAttribute_t attr,
                                                const void* buf, size_t size) {
  // The batch count must be a 4-byte value of at least 1, and the stride an 8-byte value. Any
  // other attribute is refused.
  return set_attribute(&Standin::layouts, layout, "layout_set", 'L', attr, buf, size, [&](Layout& l, int64_t v) {
    if (attr == CUBLASLT_MATRIX_LAYOUT_BATCH_COUNT && size == 4 && v >= 1) l.batch = int32_t(v);
    else if (attr == CUBLASLT_MATRIX_LAYOUT_STRIDED_BATCH_OFFSET && size == 8) l.stride = v;
    else return CUBLAS_STATUS_INVALID_VALUE;
    return CUBLAS_STATUS_SUCCESS;
  });
}

cublasStatus_t cublasLtMatmulPreferenceCreate(cublasLtMatmulPreference_t* pref) {
  Standin& s = st();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (!pref) return CUBLAS_STATUS_INVALID_VALUE;
  *pref = new cublasLtMatmulPreferenceOpaque_t{};
  const Preference p{s.next_id++};
  s.preferences[*pref] = p;
  note(s, "pref_create P%d", p.id);
  return CUBLAS_STATUS_SUCCESS;
}

cublasStatus_t cublasLtMatmulPreferenceSetAttribute(cublasLtMatmulPreference_t pref,
                                                    cublasLtMatmulPreferenceAttributes_t attr, const void* buf,
                                                    size_t size) {
  // The alignment attributes are taken as A, B, C and D by their distance from the A attribute.
  // Each must be a 4-byte positive power of two: 16 is accepted, and 24 is refused because 24 & 23
  // is 16.
  return set_attribute(&Standin::preferences, pref, "pref_set", 'P', attr, buf, size, [&](Preference& p, int64_t v) {
    if (attr == CUBLASLT_MATMUL_PREF_MAX_WORKSPACE_BYTES && size == 8) {
      p.max_workspace = uint64_t(v);
      return CUBLAS_STATUS_SUCCESS;
    }
    const int matrix = int(attr) - CUBLASLT_MATMUL_PREF_MIN_ALIGNMENT_A_BYTES;
    if (matrix < 0 || matrix > 3 || size != 4 || v <= 0 || (v & (v - 1))) return CUBLAS_STATUS_INVALID_VALUE;
    p.min_alignment[matrix] = uint32_t(v);
    return CUBLAS_STATUS_SUCCESS;
  });
}

// An unknown pointer is refused before anything is logged or deleted.
cublasStatus_t cublasLtMatmulPreferenceDestroy(cublasLtMatmulPreference_t pref) {
  Standin& s = st();
  std::lock_guard<std::mutex> lock(s.mutex);
  auto it = s.preferences.find(pref);
  if (it == s.preferences.end()) return CUBLAS_STATUS_INVALID_VALUE;
  note(s, "pref_destroy P%d", it->second.id);
  s.preferences.erase(it);
  delete pref;
  return CUBLAS_STATUS_SUCCESS;
}

// Every object must be known, and the caller must ask for at least one result. At most results[0]
// is filled.
cublasStatus_t cublasLtMatmulAlgoGetHeuristic(cublasLtHandle_t handle, cublasLtMatmulDesc_t desc,
                                              cublasLtMatrixLayout_t a, cublasLtMatrixLayout_t b,
                                              cublasLtMatrixLayout_t c, cublasLtMatrixLayout_t d,
                                              cublasLtMatmulPreference_t pref, int requested,
                                              cublasLtMatmulHeuristicResult_t results[], int* found) {
  Standin& s = st();
  std::lock_guard<std::mutex> lock(s.mutex);
  auto op = s.ops.find(desc);
  auto la = s.layouts.find(a), lb = s.layouts.find(b), lc = s.layouts.find(c), ld = s.layouts.find(d);
  auto p = s.preferences.find(pref);
  auto h = s.handles.find(handle);
  if (h == s.handles.end() || op == s.ops.end() || la == s.layouts.end() || lb == s.layouts.end() ||
      lc == s.layouts.end() || ld == s.layouts.end() || p == s.preferences.end() || requested < 1 || !results ||
      !found)
    return CUBLAS_STATUS_INVALID_VALUE;
  *found = s.fault == Fault::no_algorithm ? 0 : 1;
  const uint64_t need = p->second.max_workspace < kAlgoWorkspace ? p->second.max_workspace : kAlgoWorkspace;
  const uint32_t* align = p->second.min_alignment;
  note(s,
       "heuristic handle=H%d desc=D%d a=L%d b=L%d c=L%d d=L%d pref=P%d requested=%d found=%d workspace=%llu "
       "align=%u,%u,%u,%u",
       h->second, op->second.id, la->second.id, lb->second.id, lc->second.id, ld->second.id, p->second.id, requested, *found,
       (unsigned long long)need, align[0], align[1], align[2], align[3]);
  if (s.fault == Fault::heuristic_fails) return CUBLAS_STATUS_NOT_SUPPORTED;
  if (*found) {
    // Value-initialising the result zeroes data[3], which the loop below ORs into.
    results[0] = cublasLtMatmulHeuristicResult_t{};
    results[0].algo.data[0] = kAlgoMagic;
    results[0].algo.data[1] = need;
    results[0].algo.data[2] = uint64_t(op->second.id);
    // Each alignment takes 16 bits, with A lowest: 256, 256, 16, 16 packs as 0x0010001001000100.
    for (int m = 0; m < 4; ++m) results[0].algo.data[3] |= uint64_t(align[m]) << (16 * m);
    results[0].workspaceSize = need;
    results[0].state = CUBLAS_STATUS_SUCCESS;
    results[0].wavesCount = 1.0f;
  }
  return CUBLAS_STATUS_SUCCESS;
}

// The objects and scalars are copied under the lock, and the product is computed after the lock is
// released. The call is logged before the algorithm is checked, with the actual pointer alignments
// and whether C and D alias, so refused calls show in the log too.
cublasStatus_t cublasLtMatmul(cublasLtHandle_t handle, cublasLtMatmulDesc_t desc, const void* alpha, const void* A,
                              cublasLtMatrixLayout_t a_layout, const void* B, cublasLtMatrixLayout_t b_layout,
                              const void* beta, const void* C, cublasLtMatrixLayout_t c_layout, void* D,
                              cublasLtMatrixLayout_t d_layout, const cublasLtMatmulAlgo_t* algo, void* workspace,
                              size_t workspace_bytes, cudaStream_t) {
  Op op{};
  Layout la{}, lb{}, lc{}, ld{};
  float al = 0, be = 0;
  {
    Standin& s = st();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto o = s.ops.find(desc);
    auto pa = s.layouts.find(a_layout), pb = s.layouts.find(b_layout), pc = s.layouts.find(c_layout),
         pd = s.layouts.find(d_layout);
    auto h = s.handles.find(handle);
    if (h == s.handles.end() || o == s.ops.end() || pa == s.layouts.end() || pb == s.layouts.end() ||
        pc == s.layouts.end() || pd == s.layouts.end() || !alpha || !beta || !algo)
      return CUBLAS_STATUS_INVALID_VALUE;
    op = o->second, la = pa->second, lb = pb->second, lc = pc->second, ld = pd->second;
    // alpha and beta are read as 32-bit floats, the only scale type accepted below.
    std::memcpy(&al, alpha, 4);
    std::memcpy(&be, beta, 4);
    note(s,
         "matmul handle=H%d desc=D%d a=L%d b=L%d c=L%d d=L%d alpha=%g beta=%g algo_for=D%llu workspace=%zu "
         "c_is_d=%d align=%u,%u,%u,%u",
         h->second, op.id, la.id, lb.id, lc.id, ld.id, double(al), double(be), (unsigned long long)algo->data[2],
         workspace_bytes, C == D ? 1 : 0, alignment_of(A), alignment_of(B), alignment_of(C), alignment_of(D));
    if (s.fault == Fault::matmul_fails) return CUBLAS_STATUS_EXECUTION_FAILED;
  }
  // The algorithm must carry the tag and this descriptor's id, so one found for another descriptor
  // is refused. The workspace must be at least what the algorithm recorded, and a nonzero size
  // needs a pointer.
  if (algo->data[0] != kAlgoMagic || algo->data[2] != uint64_t(op.id) || workspace_bytes < algo->data[1] ||
      (workspace_bytes && !workspace))
    return CUBLAS_STATUS_INVALID_VALUE;
  const void* matrices[4] = {A, B, C, D};
  // A matrix less aligned than its packed value fails. With 16 packed for C, a C at an address
  // ending in 0x8 has alignment 8.
  for (int m = 0; m < 4; ++m)
    if (alignment_of(matrices[m]) < uint32_t(algo->data[3] >> (16 * m) & 0xFFFF))
      return CUBLAS_STATUS_EXECUTION_FAILED;  // a kernel chosen for wider alignment faults
  // Only float32 compute and scale, E4M3 A and B, and bf16 C and D are modelled.
  if (op.compute != CUBLAS_COMPUTE_32F || op.scale != CUDA_R_32F || la.type != CUDA_R_8F_E4M3 ||
      lb.type != CUDA_R_8F_E4M3 || lc.type != CUDA_R_16BF || ld.type != CUDA_R_16BF)
    return CUBLAS_STATUS_NOT_SUPPORTED;

  // D (m x n) = alpha op(A) (m x k) op(B) (k x n) + beta C, column-major, batch by batch.
  const bool ta = op.transa == CUBLAS_OP_T, tb = op.transb == CUBLAS_OP_T;
  // m and n come from D, and k from op(A). With transa T, an A layout of 64 rows by 32 columns is
  // an op(A) of 32 by 64, so k is 64 and D must have 32 rows. B, C and every batch count must
  // agree.
  const uint64_t m = ld.rows, n = ld.cols, k = ta ? la.rows : la.cols;
  if ((ta ? la.cols : la.rows) != m || (tb ? lb.cols : lb.rows) != k || (tb ? lb.rows : lb.cols) != n ||
      lc.rows != m || lc.cols != n || la.batch != ld.batch || lb.batch != ld.batch || lc.batch != ld.batch)
    return CUBLAS_STATUS_INVALID_VALUE;
  // Scribbles over the whole workspace it was given: a buffer smaller than that shows.
  if (workspace_bytes) std::memset(workspace, 0xA5, workspace_bytes);
  const auto* a = static_cast<const uint8_t*>(A);
  const auto* b = static_cast<const uint8_t*>(B);
  const auto* c = static_cast<const uint16_t*>(C);
  auto* d = static_cast<uint16_t*>(D);
  for (int64_t batch = 0; batch < ld.batch; ++batch) {
    for (uint64_t j = 0; j < n; ++j) {
      for (uint64_t i = 0; i < m; ++i) {
        float acc = 0.0f;
        for (uint64_t x = 0; x < k; ++x) {
          // Column-major storage puts element (row, col) at row + col * ld. A transposed operand
          // is stored the other way round, so op(A)(i, x) is read at x + i * ld. Strides count
          // elements, which for E4M3 are bytes.
          const uint8_t av = a[batch * la.stride + int64_t(ta ? x + i * la.ld : i + x * la.ld)];
          const uint8_t bv = b[batch * lb.stride + int64_t(tb ? j + x * lb.ld : x + j * lb.ld)];
          acc += e4m3(av) * e4m3(bv);
        }
        float v = al * acc;
        // With beta zero, C is not read at all, so NaNs in C never reach D.
        if (be != 0.0f) v += be * emu::isa::bf16_to_f32(c[batch * lc.stride + int64_t(i + j * lc.ld)]);
        d[batch * ld.stride + int64_t(i + j * ld.ld)] = emu::isa::f32_to_bf16(v);
      }
    }
  }
  return CUBLAS_STATUS_SUCCESS;
}

// Copies at most cap - 1 bytes plus a terminator and returns the full length, so truncation shows:
// a 300-byte log with cap 100 copies 99 bytes and returns 300. With a null buffer or a cap of 0,
// it only reports the length.
size_t standin_log(char* buf, size_t cap) {
  Standin& s = st();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (buf && cap) {
    const size_t n = s.log.size() < cap - 1 ? s.log.size() : cap - 1;
    std::memcpy(buf, s.log.data(), n);
    buf[n] = '\0';
  }
  return s.log.size();
}

// Only the log is cleared. The fault, the id counter and all live objects remain, so ids keep
// counting.
void standin_reset() {
  Standin& s = st();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.log.clear();
}

// A null or unknown name returns -1 and leaves the fault as it was. The map is built once, and the
// lookup happens before the lock is taken.
int standin_set_fault(const char* name) {
  static const std::map<std::string, Fault> faults = {
      {"none", Fault::none},
      {"create_fails", Fault::create_fails},
      {"layout_fails", Fault::layout_fails},
      {"heuristic_fails", Fault::heuristic_fails},
      {"no_algorithm", Fault::no_algorithm},
      {"matmul_fails", Fault::matmul_fails}};
  auto it = name ? faults.find(name) : faults.end();
  if (it == faults.end()) return -1;
  Standin& s = st();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.fault = it->second;
  return 0;
}

}  // extern "C"
