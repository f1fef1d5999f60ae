#!/usr/bin/env bash
# Builds an optimised module and the C++ JSON benchmark in build/bench, then runs every
# benchmark against that build. Each prints its operation beside its peer, as ratios.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/env.sh"
cd "$QM_ROOT"
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_BUILD_BENCH=ON \
  -DPython_EXECUTABLE="$QM_VENV/bin/python" >/dev/null
cmake --build build/bench -j "$(nproc)" >/dev/null
# C++ benchmarks are found in the same build directory, as build/bench/<name>_bench.
export QM_NATIVE_PATH="$QM_ROOT/build/bench" QM_BENCH_DIR="$QM_ROOT/build/bench"
export QM_JSON_BENCH="$QM_BENCH_DIR/json_bench"
echo "cores: $(nproc)"
# Every bench/bench_*.py, or only those named on the command line (bench/run.sh json authors).
if [ "$#" -gt 0 ]; then
  names=("$@")
else
  names=()
  for f in bench/bench_*.py; do names+=("$(basename "$f" .py)"); names[-1]="${names[-1]#bench_}"; done
fi
for n in "${names[@]}"; do
  echo "== bench_$n"
  python "bench/bench_$n.py"
done
