#!/usr/bin/env bash
# Runs every test: the Python suite against the installed module, the C++ unit tests,
# then both again against a build with AddressSanitizer and UndefinedBehaviorSanitizer,
# which must produce no report.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
cd "$QM_ROOT"
jobs="$(nproc)"

# Root may override file modes, so the tests of unreadable files and directories would
# skip; they run with the capabilities that allow it dropped, which makes modes bind
# root too. Every test run below goes through this prefix.
as_tester=()
no_override=--bounding-set=-dac_override,-dac_read_search
if [ "$(id -u)" = 0 ] && setpriv "$no_override" true 2>/dev/null; then
  as_tester=(setpriv "$no_override" --)
fi

echo "== build and install the module"
python -m pip install -q --disable-pip-version-check --no-build-isolation \
  -Cbuild-dir=build/wheel .

echo "== Python tests"
(cd tests && "${as_tester[@]}" python -m pytest -q -p no:cacheprovider .)

echo "== C++ tests"
cmake -S . -B build/cpp -G Ninja -DQM_BUILD_TESTS=ON -DPython_EXECUTABLE="$QM_VENV/bin/python" >/dev/null
cmake --build build/cpp -j "$jobs"
"${as_tester[@]}" ctest --test-dir build/cpp --output-on-failure -j "$jobs"

echo "== C++ and Python tests under AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S . -B build/asan -G Ninja -DQM_SANITIZE=ON -DQM_BUILD_TESTS=ON -DCMAKE_BUILD_TYPE=Debug \
  -DPython_EXECUTABLE="$QM_VENV/bin/python" >/dev/null
cmake --build build/asan -j "$jobs"
"${as_tester[@]}" env UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --test-dir build/asan --output-on-failure -j "$jobs"
asan_lib="$(g++ -print-file-name=libasan.so)"
ubsan_lib="$(g++ -print-file-name=libubsan.so)"
# The interpreter's own allocations outlive the run on purpose, so leak detection is off;
# every other report aborts the run.
(cd tests && "${as_tester[@]}" env \
  LD_PRELOAD="$asan_lib $ubsan_lib" \
  ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:halt_on_error=1 \
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  QM_NATIVE_PATH="$QM_ROOT/build/asan" \
  python -m pytest -q -p no:cacheprovider .)
