#include "cublaslt.h"

#include <dlfcn.h>

#include <map>
#include <mutex>
#include <optional>

namespace mk {
namespace {

void* open_library() {
  for (const char* name : {"libcublasLt.so.13", "libcublasLt.so.12", "libcublasLt.so"}) {
    // A copy already in the process (XLA's own) is used as it is, before any other is loaded.
    void* lib = dlopen(name, RTLD_NOW | RTLD_NOLOAD);
    if (!lib) lib = dlopen(name, RTLD_NOW);
    if (lib) return lib;
  }
  return nullptr;
}

template <typename Fn>
bool find(void* lib, const char* name, Fn& fn) {
  fn = reinterpret_cast<Fn>(dlsym(lib, name));
  return fn != nullptr;
}

// Never closed: the handles and the cached descriptors live as long as the process.
std::optional<CublasLt> load() {
  void* lib = open_library();
  if (!lib) return std::nullopt;
  CublasLt t{};
  if (!find(lib, "cublasLtCreate", t.create) || !find(lib, "cublasLtMatmulDescCreate", t.matmul_desc_create) ||
      !find(lib, "cublasLtMatmulDescSetAttribute", t.matmul_desc_set_attribute) ||
      !find(lib, "cublasLtMatrixLayoutCreate", t.matrix_layout_create) ||
      !find(lib, "cublasLtMatrixLayoutSetAttribute", t.matrix_layout_set_attribute) ||
      !find(lib, "cublasLtMatmulPreferenceCreate", t.preference_create) ||
      !find(lib, "cublasLtMatmulPreferenceSetAttribute", t.preference_set_attribute) ||
      !find(lib, "cublasLtMatmulPreferenceDestroy", t.preference_destroy) ||
      !find(lib, "cublasLtMatmulAlgoGetHeuristic", t.algo_get_heuristic) || !find(lib, "cublasLtMatmul", t.matmul))
    return std::nullopt;
  return t;
}

}  // namespace

const CublasLt* cublaslt() {
  static const std::optional<CublasLt> table = load();
  return table ? &*table : nullptr;
}

cublasLtHandle_t cublaslt_handle(const CublasLt& lt, int device) {
  static std::mutex mutex;
  static std::map<int, cublasLtHandle_t> handles;  // null: creation failed, not tried again
  std::lock_guard<std::mutex> lock(mutex);
  auto [it, fresh] = handles.try_emplace(device, nullptr);
  if (fresh && lt.create(&it->second) != CUBLAS_STATUS_SUCCESS) it->second = nullptr;
  return it->second;
}

}  // namespace mk
