#!/usr/bin/env bash
# Runs every test: the Python suite against the installed module, the C++ unit tests,
# then the Python suite again against a build with AddressSanitizer and
# UndefinedBehaviorSanitizer, which must produce no report.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
cd "$QM_ROOT"
jobs="$(nproc)"

echo "== build and install the module"
python -m pip install -q --disable-pip-version-check --no-build-isolation \
  -Cbuild-dir=build/wheel .

echo "== Python tests"
(cd tests && python -m pytest -q -p no:cacheprovider .)

echo "== C++ tests"
cmake -S . -B build/cpp -G Ninja -DQM_BUILD_TESTS=ON -DPython_EXECUTABLE="$QM_VENV/bin/python" >/dev/null
cmake --build build/cpp -j "$jobs"
ctest --test-dir build/cpp --output-on-failure -j "$jobs"

echo "== Python tests under AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S . -B build/asan -G Ninja -DQM_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug \
  -DPython_EXECUTABLE="$QM_VENV/bin/python" >/dev/null
cmake --build build/asan -j "$jobs" --target _qm_native
asan_lib="$(g++ -print-file-name=libasan.so)"
ubsan_lib="$(g++ -print-file-name=libubsan.so)"
# The interpreter's own allocations outlive the run on purpose, so leak detection is off;
# every other report aborts the run.
(cd tests && \
  LD_PRELOAD="$asan_lib $ubsan_lib" \
  ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:halt_on_error=1 \
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  QM_NATIVE_PATH="$QM_ROOT/build/asan" \
  python -m pytest -q -p no:cacheprovider .)
