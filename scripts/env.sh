# Sourced by the scripts: the toolchain on PATH and the cmake from requirements.txt.
export PATH="/usr/local/cuda/bin:$PATH"
CMAKE="$(python3 -c 'import cmake, os; print(os.path.join(cmake.CMAKE_BIN_DIR, "cmake"))')"
CTEST="$(dirname "$CMAKE")/ctest"
export CMAKE CTEST
