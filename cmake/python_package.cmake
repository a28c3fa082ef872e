# The Python package (pyproject.toml, scikit-build-core): which backend a `pip install` builds,
# and what it installs next to the package's modules, as component "python".

# Before the project's options are set. pyproject.toml passes MK_BACKEND from TARNVIK_FLAVOUR
# (cuda or emulated); left empty, a package build picks the cuda backend where nvcc and a GPU
# are present and the emulated one otherwise.
macro(mk_choose_package_backend)
  if(SKBUILD AND NOT DEFINED CACHE{MK_TESTS})
    set(MK_TESTS OFF CACHE BOOL "Build the tests")  # a package build makes the library only
  endif()
  if(SKBUILD AND NOT MK_BACKEND)
    find_program(MK_NVCC nvcc HINTS /usr/local/cuda/bin)
    find_program(MK_NVIDIA_SMI nvidia-smi)
    set(MK_BACKEND "emulated" CACHE STRING "cuda or emulated" FORCE)
    if(MK_NVCC AND MK_NVIDIA_SMI)
      execute_process(COMMAND ${MK_NVIDIA_SMI} -L RESULT_VARIABLE smi OUTPUT_QUIET ERROR_QUIET)
      if(smi EQUAL 0)
        set(MK_BACKEND "cuda" CACHE STRING "cuda or emulated" FORCE)
      endif()
    endif()
    message(STATUS "tarnvik package: the ${MK_BACKEND} build (TARNVIK_FLAVOUR chooses)")
  endif()
endmacro()

function(mk_install_python_package)
  if(NOT SKBUILD)
    return()
  endif()
  set(dest ${SKBUILD_PLATLIB_DIR}/tarnvik)
  install(TARGETS tarnvik_cuda_kernels LIBRARY DESTINATION ${dest} COMPONENT python)
  # The table of inputs and its reader (tarnvik.inputs loads them from here).
  install(FILES include/tarnvik/inputs.def DESTINATION ${dest} COMPONENT python)
  install(FILES python/tarnvik_inputs.py DESTINATION ${dest} RENAME _table.py COMPONENT python)
  file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/python/_build.py
       CONTENT "# Written by the package build.\nFLAVOUR = \"${MK_BACKEND}\"\n")
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/python/_build.py DESTINATION ${dest} COMPONENT python)
endfunction()
