// RuxFp8Contract: out[c] = a[c] b[c]^T for e4m3 a [C, I, K] and b [C, J, K] into bf16 [C, I, J],
// through cuBLASLt. cuBLASLt is column-major, so the product is computed as out^T = b a^T: b is
// its first operand (transposed), a its second, and out its [J, I] column-major result.
#include <cuda_runtime_api.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>

#include "binding.h"
#include "cublaslt.h"
#include "export.h"

namespace ffi = xla::ffi;

namespace mk {
namespace {

struct Fp8Plan {
  cublasLtMatmulDesc_t op;
  cublasLtMatrixLayout_t first;   // b
  cublasLtMatrixLayout_t second;  // a
  cublasLtMatrixLayout_t out;     // C and D
  cublasLtMatmulAlgo_t algo;
  std::size_t workspace_bytes;
};

// The byte alignment cuBLASLt may assume of each matrix of the matmul, in its order A, B, C, D
// (b, a, out, out): the largest power of two up to 256 that divides the buffer's address. XLA
// aligns its buffers to less than cuBLASLt's default of 256, and an algorithm chosen for 256
// would read or write out of alignment.
using Alignments = std::array<uint32_t, 4>;

uint32_t alignment(const void* p) {
  const auto a = reinterpret_cast<uintptr_t>(p);
  const uintptr_t lowest = a & (~a + 1);
  return a && lowest < 256 ? uint32_t(lowest) : 256;
}

// (device, C, I, J, K, workspace bytes, alignments): the heuristic's choice depends on the device
// and on what the buffers allow. Descriptors are never destroyed: plans live as long as the
// process.
using PlanKey = std::tuple<int, int32_t, int32_t, int32_t, int32_t, uint64_t, Alignments>;
std::mutex fp8_plan_mutex;
std::map<PlanKey, Fp8Plan> fp8_plan_cache;

bool ok(cublasStatus_t s) { return s == CUBLAS_STATUS_SUCCESS; }

bool make_layout(const CublasLt& lt, cublasLtMatrixLayout_t& layout, cudaDataType type, int32_t rows, int32_t cols,
                 int32_t batch) {
  const int64_t stride = int64_t(rows) * cols;
  return ok(lt.matrix_layout_create(&layout, type, uint64_t(rows), uint64_t(cols), rows)) &&
         ok(lt.matrix_layout_set_attribute(layout, CUBLASLT_MATRIX_LAYOUT_BATCH_COUNT, &batch, sizeof batch)) &&
         ok(lt.matrix_layout_set_attribute(layout, CUBLASLT_MATRIX_LAYOUT_STRIDED_BATCH_OFFSET, &stride,
                                           sizeof stride));
}

// Null when cuBLASLt cannot do this problem: nothing is cached, so the next call tries again. What
// was created before the failure stays (the table has no destroy functions for it).
std::optional<Fp8Plan> make_plan(const CublasLt& lt, cublasLtHandle_t handle, int32_t C, int32_t I, int32_t J,
                                 int32_t K, uint64_t workspace, const Alignments& align) {
  Fp8Plan p{};
  const int32_t transposed = CUBLAS_OP_T, plain = CUBLAS_OP_N;
  if (!ok(lt.matmul_desc_create(&p.op, CUBLAS_COMPUTE_32F, CUDA_R_32F)) ||
      !ok(lt.matmul_desc_set_attribute(p.op, CUBLASLT_MATMUL_DESC_TRANSA, &transposed, sizeof transposed)) ||
      !ok(lt.matmul_desc_set_attribute(p.op, CUBLASLT_MATMUL_DESC_TRANSB, &plain, sizeof plain)) ||
      !make_layout(lt, p.first, CUDA_R_8F_E4M3, K, J, C) || !make_layout(lt, p.second, CUDA_R_8F_E4M3, K, I, C) ||
      !make_layout(lt, p.out, CUDA_R_16BF, J, I, C))
    return std::nullopt;
  cublasLtMatmulPreference_t preference;
  if (!ok(lt.preference_create(&preference))) return std::nullopt;
  lt.preference_set_attribute(preference, CUBLASLT_MATMUL_PREF_MAX_WORKSPACE_BYTES, &workspace, sizeof workspace);
  bool aligned = true;
  for (int m = 0; m < 4; ++m) {
    const auto attr = cublasLtMatmulPreferenceAttributes_t(CUBLASLT_MATMUL_PREF_MIN_ALIGNMENT_A_BYTES + m);
    aligned = aligned && ok(lt.preference_set_attribute(preference, attr, &align[std::size_t(m)], sizeof(uint32_t)));
  }
  cublasLtMatmulHeuristicResult_t best{};
  int found = 0;
  const cublasStatus_t s =
      aligned ? lt.algo_get_heuristic(handle, p.op, p.first, p.second, p.out, p.out, preference, 1, &best, &found)
              : CUBLAS_STATUS_NOT_SUPPORTED;
  lt.preference_destroy(preference);
  if (!ok(s) || found < 1) return std::nullopt;
  p.algo = best.algo;
  p.workspace_bytes = best.workspaceSize;
  return p;
}

ffi::Error fail(ffi::ErrorCode code, const char* why) {
  return ffi::Error(code, std::string("RuxFp8Contract: ") + why);
}

ffi::Error fp8_contract(cudaStream_t stream, ffi::AnyBuffer a, ffi::AnyBuffer b, ffi::Result<ffi::AnyBuffer> out,
                        ffi::Result<ffi::AnyBuffer> workspace) {
  const auto da = a.dimensions(), db = b.dimensions(), dout = out->dimensions();
  if (a.element_type() != ffi::DataType::F8E4M3FN || b.element_type() != ffi::DataType::F8E4M3FN ||
      out->element_type() != ffi::DataType::BF16 || da.size() != 3 || db.size() != 3 || dout.size() != 3)
    return fail(ffi::ErrorCode::kInvalidArgument, "e4m3 a [C, I, K], b [C, J, K] to bf16 [C, I, J]");
  const int32_t C = int32_t(da[0]), I = int32_t(da[1]), K = int32_t(da[2]), J = int32_t(db[1]);
  if (db[0] != C || db[1] != J || db[2] != K || dout[0] != C || dout[1] != I || dout[2] != J)
    return fail(ffi::ErrorCode::kInvalidArgument, "mismatched shapes");
  if (K % 16 || J % 8) return fail(ffi::ErrorCode::kInvalidArgument, "K must be a multiple of 16 and J of 8");
  const CublasLt* lt = cublaslt();
  int device = 0;
  cudaGetDevice(&device);  // XLA's device for the call (the binding made it current)
  const cublasLtHandle_t handle = lt ? cublaslt_handle(*lt, device) : nullptr;
  if (!handle) return fail(ffi::ErrorCode::kUnavailable, "no cuBLASLt in this process");

  const uint64_t workspace_bytes = workspace->size_bytes();
  void* d = out->untyped_data();
  const Alignments align{alignment(b.untyped_data()), alignment(a.untyped_data()), alignment(d), alignment(d)};
  Fp8Plan plan;
  {
    std::lock_guard<std::mutex> lock(fp8_plan_mutex);
    const PlanKey key{device, C, I, J, K, workspace_bytes, align};
    auto it = fp8_plan_cache.find(key);
    if (it == fp8_plan_cache.end()) {
      const std::optional<Fp8Plan> made = make_plan(*lt, handle, C, I, J, K, workspace_bytes, align);
      if (!made) return fail(ffi::ErrorCode::kUnimplemented, "cuBLASLt has no FP8 GEMM here");
      it = fp8_plan_cache.emplace(key, *made).first;
    }
    plan = it->second;
  }

  const float alpha = 1.0f, beta = 0.0f;
  if (!ok(lt->matmul(handle, plan.op, &alpha, b.untyped_data(), plan.first, a.untyped_data(), plan.second, &beta,
                     d, plan.out, d, plan.out, &plan.algo, workspace->untyped_data(), plan.workspace_bytes, stream)))
    return fail(ffi::ErrorCode::kInternal, "cublasLtMatmul failed");
  return ffi::Error::Success();
}

}  // namespace
}  // namespace mk

MK_EXPORT XLA_FFI_Error* RuxFp8Contract(XLA_FFI_CallFrame* frame) {
  XLA_FFI_DEFINE_HANDLER(handler, mk::fp8_contract,
                         ffi::Ffi::Bind()
                             .Ctx<mk::StreamContext>()
                             .Arg<ffi::AnyBuffer>()   // a
                             .Arg<ffi::AnyBuffer>()   // b
                             .Ret<ffi::AnyBuffer>()   // out
                             .Ret<ffi::AnyBuffer>());  // workspace
  return mk::call_handler("RuxFp8Contract", handler, frame, /*exclusive=*/false);
}
