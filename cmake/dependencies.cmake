# Headers every build needs: the CUDA toolkit's (the emulated build compiles against the real
# runtime API declarations and implements them) and CUTLASS/CuTe from the nvidia-cutlass wheel.
find_package(CUDAToolkit REQUIRED)
find_package(Python3 REQUIRED COMPONENTS Interpreter)

execute_process(
  COMMAND ${Python3_EXECUTABLE} -c "import cutlass_library, os; print(os.path.join(os.path.dirname(cutlass_library.__file__), 'source', 'include'))"
  OUTPUT_VARIABLE MK_CUTLASS_INCLUDE OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE cutlass_found)
if(NOT cutlass_found EQUAL 0 OR NOT EXISTS "${MK_CUTLASS_INCLUDE}/cute/tensor.hpp")
  message(FATAL_ERROR "CuTe headers not found: install the nvidia-cutlass wheel (scripts/install-deps.sh)")
endif()

add_library(mk_third_party_headers INTERFACE)
target_include_directories(mk_third_party_headers SYSTEM INTERFACE
  ${MK_CUTLASS_INCLUDE} ${CUDAToolkit_INCLUDE_DIRS} ${CUDAToolkit_INCLUDE_DIRS}/cccl)
