// cuBLASLt, found at run time rather than linked: the entry points the FP8 contraction calls and
// its handle on each device.
#pragma once

#include <cublasLt.h>

namespace mk {

struct CublasLt {
  decltype(&cublasLtCreate) create;
  decltype(&cublasLtMatmulDescCreate) matmul_desc_create;
  decltype(&cublasLtMatmulDescSetAttribute) matmul_desc_set_attribute;
  decltype(&cublasLtMatrixLayoutCreate) matrix_layout_create;
  decltype(&cublasLtMatrixLayoutSetAttribute) matrix_layout_set_attribute;
  decltype(&cublasLtMatmulPreferenceCreate) preference_create;
  decltype(&cublasLtMatmulPreferenceSetAttribute) preference_set_attribute;
  decltype(&cublasLtMatmulPreferenceDestroy) preference_destroy;
  decltype(&cublasLtMatmulAlgoGetHeuristic) algo_get_heuristic;
  decltype(&cublasLtMatmul) matmul;
};

// The process's table, looked up on the first call; null for the rest of the process when there
// is no usable cuBLASLt.
const CublasLt* cublaslt();

// The handle of `device`, created on the first call there (a handle works on the device that was
// current when it was made); null for the rest of the process when creating it failed.
cublasLtHandle_t cublaslt_handle(const CublasLt& lt, int device);

}  // namespace mk
