# Headers every build needs: the CUDA toolkit's (the emulated build compiles against the real
# runtime API declarations and implements them), CUTLASS/CuTe from the nvidia-cutlass wheel and
# the XLA FFI headers from the jaxlib wheel.
find_package(CUDAToolkit REQUIRED)
find_package(Python3 REQUIRED COMPONENTS Interpreter)

# The include directory that `code` prints; `probe` must exist inside it.
function(mk_wheel_include var code probe what wheels)
  execute_process(COMMAND ${Python3_EXECUTABLE} -c "${code}"
                  OUTPUT_VARIABLE dir OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status)
  if(NOT status EQUAL 0 OR NOT EXISTS "${dir}/${probe}")
    message(FATAL_ERROR "${what} not found: install ${wheels} (scripts/install-deps.sh)")
  endif()
  set(${var} "${dir}" PARENT_SCOPE)
endfunction()

mk_wheel_include(MK_CUTLASS_INCLUDE
  "import cutlass_library, os; print(os.path.join(os.path.dirname(cutlass_library.__file__), 'source', 'include'))"
  cute/tensor.hpp "CuTe headers" "the nvidia-cutlass wheel")
mk_wheel_include(MK_XLA_FFI_INCLUDE "import jax; print(jax.ffi.include_dir())" xla/ffi/api/ffi.h
  "XLA FFI headers" "the jax and jaxlib wheels")

add_library(mk_third_party_headers INTERFACE)
target_include_directories(mk_third_party_headers SYSTEM INTERFACE
  ${MK_CUTLASS_INCLUDE} ${CUDAToolkit_INCLUDE_DIRS} ${CUDAToolkit_INCLUDE_DIRS}/cccl)

add_library(mk_xla_ffi_headers INTERFACE)
target_include_directories(mk_xla_ffi_headers SYSTEM INTERFACE ${MK_XLA_FFI_INCLUDE})
