#!/usr/bin/env bash
# Incremental developer build: scripts/dev-build.sh BUILD_DIR [extra cmake -D flags].
# Builds the module and the C++ tests in BUILD_DIR; run Python tests against it with
#   QM_NATIVE_PATH=$PWD/BUILD_DIR .venv/bin/python -m pytest tests
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
dir="${1:?usage: dev-build.sh BUILD_DIR [cmake flags]}"
shift
cd "$QM_ROOT"
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S . -B "$dir" -G Ninja -DQM_BUILD_TESTS=ON -DPython_EXECUTABLE="$QM_VENV/bin/python" "$@" >/dev/null
fi
cmake --build "$dir"
