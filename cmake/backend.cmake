# Compiler settings per backend, and mk_device_sources(), which hands .cu files to nvcc in the
# cuda build and to g++ as C++ in the emulated one.
option(MK_TSAN "Emulated build under ThreadSanitizer (runs only the race checks)" OFF)
set(MK_WARNINGS -Wall -Wextra -Wshadow -Wnon-virtual-dtor -Wpointer-arith -Wcast-qual -Wformat=2)
if(MK_WERROR)
  list(APPEND MK_WARNINGS -Werror)
endif()

if(MK_BACKEND STREQUAL "cuda")
  set(CMAKE_CUDA_ARCHITECTURES 80 86 89 90 100 120)
  set(CMAKE_CUDA_STANDARD 20)
  set(CMAKE_CUDA_STANDARD_REQUIRED ON)
  enable_language(CUDA)
  # No FMA contraction: device arithmetic rounds exactly as written, as it does in the emulator.
  # Register spills are reported; with MK_SPILLS_FATAL they fail the build like every other
  # warning. (Local memory as such is not reported: the accurate sinf/cosf keep a small array for
  # the full argument reduction of huge arguments.)
  option(MK_SPILLS_FATAL "a register spill fails the cuda build" OFF)
  set(MK_CUDA_FLAGS --fmad=false --expt-relaxed-constexpr -lineinfo -Xptxas=-warn-spills "-Xcompiler=-Wall,-Wextra")
  # One nvcc compiles the six architectures side by side, one per core: the persistent kernel's
  # translation unit is most of the build and would otherwise run them one after another.
  list(APPEND MK_CUDA_FLAGS --threads 0)
  if(MK_SPILLS_FATAL)
    list(APPEND MK_CUDA_FLAGS --Werror all-warnings)
  else()
    list(APPEND MK_CUDA_FLAGS -Xcompiler=-Werror
         --Werror cross-execution-space-call,reorder,default-stream-launch,ext-lambda-captures-this,deprecated-declarations)
  endif()
elseif(MK_BACKEND STREQUAL "emulated")
  # The emulator compiles device code as plain C++: no contraction, no fast math, like nvcc above.
  # CuTe reinterprets register fragments (float arrays as 64- or 128-bit words) as device code
  # does everywhere; g++ must not optimise on strict aliasing or those copies read stale values.
  add_compile_options(-ffp-contract=off -fno-fast-math -fno-strict-aliasing)
  if(MK_SANITIZE AND MK_TSAN)
    message(FATAL_ERROR "MK_SANITIZE and MK_TSAN are separate flavours")
  endif()
  if(MK_TSAN)
    # Device code's memory accesses checked for races (emulator/fiber_sanitizer.h). Line tables
    # are enough for the reports' stacks.
    add_compile_definitions(MK_TSAN=1)
    add_compile_options(-fsanitize=thread -g1)
    add_link_options(-fsanitize=thread)
  endif()
  if(MK_SANITIZE)
    add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
    # A report's stack needs only line tables; full debug info of the device program doubles the
    # build of every test program that includes it.
    add_compile_options(-g1)
    add_link_options(-fsanitize=address,undefined)
  endif()
else()
  message(FATAL_ERROR "MK_BACKEND must be cuda or emulated, not '${MK_BACKEND}'")
endif()

function(mk_device_sources)
  if(MK_BACKEND STREQUAL "emulated")
    set_source_files_properties(${ARGN} PROPERTIES LANGUAGE CXX COMPILE_OPTIONS "-xc++")
  endif()
endfunction()

# Warnings and device flags for a target of project code.
function(mk_project_target target)
  target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${MK_WARNINGS}>)
  if(MK_BACKEND STREQUAL "cuda")
    target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CUDA>:${MK_CUDA_FLAGS}>)
  endif()
endfunction()
