"""author_query by name alone against a pure-Python scan of the same authors layer.

Builds one authors layer (256 shards, 10^5 authors by default), then, for each core count
from 1 up to the CPUs available, runs a child process pinned to that many cores: the
worker pool sizes itself from the CPUs the process may use, so the child reports the
pool's thread count, the native time, the Python time and their ratio, and, when the C++
benchmarks are built (bench/run.sh), the floor: read_floor_bench reading every shard with
read() into per-thread buffers on as many threads, and nothing else.

    QM_NATIVE_PATH=build/<dir> .venv/bin/python bench/bench_authors.py [--authors N]
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

from common import load_native, write_author_layer  # noqa: E402


def build_layer(root, count, names):
    """Writes the shards directly, in the exact form author_add writes them."""
    write_author_layer(os.path.join(root, ".qm"), count, lambda i: f"Author {i % names}")
    return len(os.listdir(os.path.join(root, ".qm", "authors")))


def read_floor(root, threads):
    """The floor's time for one scan, or None when it is not built."""
    binary = os.path.join(os.environ.get("QM_BENCH_DIR", ""), "read_floor_bench")
    if not os.path.exists(binary):
        return None
    out = subprocess.run([binary, os.path.join(root, ".qm", "authors"), str(threads)],
                         check=True, capture_output=True, text=True).stdout
    return float(out) / 1e3


def python_scan(root, name):
    """The peer: read every file, json.loads every line, compare the name."""
    layer = os.path.join(root, ".qm", "authors")
    out = []
    for entry in os.listdir(layer):
        path = os.path.join(layer, entry)
        if not os.path.isfile(path):
            continue
        with open(path, "rb") as f:
            data = f.read()
        for line in data.split(b"\n"):
            if not line:
                continue
            try:
                rec = json.loads(line)
            except ValueError:
                continue
            if isinstance(rec, dict) and rec.get("name") == name:
                out.append(json.dumps(rec, separators=(",", ":"), ensure_ascii=False))
    return out


def per_query(fn, names, repeat):
    """(best, median) seconds of single queries, every name `repeat` times: the best
    is the same statistic as the floor's best round, one scan of the layer each."""
    times = []
    for _ in range(repeat):
        for name in names:
            start = time.perf_counter()
            fn(name)
            times.append(time.perf_counter() - start)
    return min(times), statistics.median(times)


def worker(root, cores, names, repeat):
    os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:cores])
    qm = load_native()  # after pinning: the pool sizes itself on first use

    probe = [f"Author {k}" for k in range(0, names, max(1, names // 7))]
    before = len(os.listdir("/proc/self/task"))
    for name in probe:  # same answers, so the timings compare like with like
        assert sorted(qm.author_query(root, name, None)) == sorted(python_scan(root, name))
    # The pool starts its workers on first use; the calling thread works alongside them.
    threads = len(os.listdir("/proc/self/task")) - before + 1
    native = per_query(lambda n: qm.author_query(root, n, None), probe, repeat)
    python = per_query(lambda n: python_scan(root, n), probe, repeat)
    print(json.dumps({"cores": cores, "threads": threads, "native": native[0],
                      "python": python[0], "native_median": native[1],
                      "python_median": python[1], "floor": read_floor(root, threads)}))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--authors", type=int, default=100_000)
    parser.add_argument("--names", type=int, default=1000)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--worker", nargs=2, metavar=("ROOT", "CORES"))
    args = parser.parse_args()
    if args.worker:
        worker(args.worker[0], int(args.worker[1]), args.names, args.repeat)
        return

    available = len(os.sched_getaffinity(0))
    counts = sorted({c for c in (1, 2, 4, 8, 16, 32, 64) if c <= available} | {available})
    with tempfile.TemporaryDirectory() as root:
        shards = build_layer(root, args.authors, args.names)
        print(f"authors layer: {args.authors} authors, {shards} shards, "
              f"{args.authors // args.names} authors per name")
        print(f"{'cores':>5} {'pool threads':>12} {'native ms':>10} {'median':>7} {'python ms':>10} "
              f"{'speed-up':>9} {'scaling':>8} {'floor ms':>9} {'/floor':>7}")
        base = None
        for cores in counts:
            out = subprocess.run(
                [sys.executable, __file__, "--worker", root, str(cores), "--names",
                 str(args.names), "--repeat", str(args.repeat)],
                check=True, capture_output=True, text=True, env=os.environ).stdout
            r = json.loads(out.strip().splitlines()[-1])
            base = base or r["native"]
            floor = (f"{r['floor'] * 1e3:>9.2f} {r['native'] / r['floor']:>6.2f}x"
                     if r["floor"] else "")
            print(f"{r['cores']:>5} {r['threads']:>12} {r['native'] * 1e3:>10.2f} "
                  f"{r['native_median'] * 1e3:>7.2f} "
                  f"{r['python'] * 1e3:>10.2f} {r['python'] / r['native']:>8.1f}x "
                  f"{base / r['native']:>7.2f}x {floor}")


if __name__ == "__main__":
    main()
