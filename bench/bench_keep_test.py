"""The purges' keep test on one thread, line by line ("keep") and in batches as the purges
call it ("batch"), against SHA-256 of the same lines ("sha"), in interleaved rounds of
bench/keep_test_bench.cpp: on the reference store's data file
(floats that the module and Python read alike) and on gen_data.py records with floats as
Python writes them (up to 17 digits), where the float rule reads some as neighbours and
the keep test also hashes those lines' correctly rounded value and their canonical text
read again. Both on the same single core.

Run: bench/run.sh keep_test (QM_BENCH_DATA=/work/bench-data for the generated stores)
"""

import json
import os
import subprocess
import sys

from common import bench_data, reference_store, require_peers, warm

ROUNDS = 7


def keep_test(exe, data):
    warm(data)
    # One core for both sides, the same for every file.
    done = subprocess.run(["taskset", "-c", "1", exe, data, str(ROUNDS)], check=True,
                          capture_output=True, text=True)
    return json.loads(done.stdout)


def main():
    peers = require_peers("bench_keep_test")
    here = os.path.dirname(os.path.abspath(__file__))
    exe = os.path.join(os.environ.get("QM_BENCH_DIR", os.path.join(here, "..", "build", "bench")),
                       "keep_test_bench")
    if not os.path.exists(exe):
        print(f"bench_keep_test: skipped, {exe} is not built (bench/run.sh builds it)")
        sys.exit(0)
    full = bench_data("floats-full", "data.jsonl")
    if not os.path.exists(full):
        subprocess.run([sys.executable, os.path.join(peers, "gen_data.py"), "jsonl", full,
                        "--n", "100000", "--floats", "full"], check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
    files = [("reference store data.jsonl", os.path.join(reference_store(10**5), "data.jsonl")),
             ("gen_data.py jsonl --floats full", full)]
    print(f"cores: {os.cpu_count()} (timed on one), rounds: {ROUNDS}")
    for name, data in files:
        r = keep_test(exe, data)
        n = r["lines"]
        print(f"{name}: {n} lines, {r['flagged']} with a float the rule reads inexactly")
        for side in ("keep", "batch", "sha"):
            print(f"  {side:<5} {r[side + '_min'] / n * 1e9:8.0f} / {r[side + '_median'] / n * 1e9:8.0f}"
                  f" ns/line   x{r[side + '_min'] / r['sha_min']:5.2f} / "
                  f"x{r[side + '_median'] / r['sha_median']:5.2f} of sha256")


if __name__ == "__main__":
    main()
