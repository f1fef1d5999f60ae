#!/usr/bin/env bash
# Builds an optimised module and the C++ JSON benchmark in build/bench, then runs every
# benchmark against that build. Each prints its operation beside its peer, as ratios.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/env.sh"
cd "$QM_ROOT"
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_BUILD_BENCH=ON \
  -DPython_EXECUTABLE="$QM_VENV/bin/python" >/dev/null
cmake --build build/bench -j "$(nproc)" >/dev/null
export QM_NATIVE_PATH="$QM_ROOT/build/bench" QM_JSON_BENCH="$QM_ROOT/build/bench/json_bench"
echo "cores: $(nproc)"
for b in bench_json bench_jsonl_read bench_authors bench_track; do
  echo "== $b"
  python "bench/$b.py" "$@"
done
