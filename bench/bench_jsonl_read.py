"""jsonl_read against loops of orjson.loads and json.loads over the same file.

Writes 10^5 realistic records (about 1.2 KB each: nested objects and lists, floats,
some non-ASCII text) as JSON Lines, then times, in the same run,
    qm.jsonl_read(path)
    [orjson.loads(l) for l in f]     with the collector paused, as jsonl_read pauses it
    [json.loads(l) for l in f]       likewise
    shard_iterate_all over the same file, which reads each line into a JsonValue and
                                     converts it after (the path jsonl_read had before)
each once a round, in turn, and prints min and median of each and the ratios (peer
time over native time: above 1 means jsonl_read is faster). Then the peak memory of each, each in a
fresh process (the growth of its peak resident size over what it had before the read,
the result included).

First, on the peers' data (the reference store's data.jsonl of 10^5 lines of about
1.43 KB: mixed line styles, non-ASCII text, escapes, floats), jsonl_read against the
orjson loop, both with the collector off, run in turn round by round (the order turned
every round), min and median; without ../shared/peers that part says so and is left
out. Then the kinder records as above, timed the same way.

orjson is a benchmark-only peer, never a dependency of the module: it is installed into
the running environment when missing.

    QM_NATIVE_PATH=build/<dir> .venv/bin/python bench/bench_jsonl_read.py [--lines N]
"""

import argparse
import gc
import importlib
import json
import os
import subprocess
import sys
import tempfile
import time

from common import (interleaved, load_native, min_median, peers_dir,  # noqa: E402
                    reference_store, report, warm, write_records)

qm = load_native()


def load_orjson():
    try:
        return importlib.import_module("orjson")
    except ImportError:
        subprocess.run([sys.executable, "-m", "pip", "install", "-q", "orjson"], check=True)
        importlib.invalidate_caches()
        return importlib.import_module("orjson")


orjson = load_orjson()


def paused(fn):
    """fn run with the collector paused, as jsonl_read builds its result."""
    def run(path):
        enabled = gc.isenabled()
        gc.disable()
        try:
            return fn(path)
        finally:
            if enabled:
                gc.enable()
    return run


@paused
def orjson_read(path):
    with open(path, "rb") as f:
        return [orjson.loads(l) for l in f]


@paused
def json_read(path):
    with open(path, "rb") as f:
        return [json.loads(l) for l in f]


def tree_read(path):
    """The reader through a JsonValue per line, converted after: shard_iterate_all of a
    layer whose one shard is a link to the file."""
    store = path + ".store"
    shard = os.path.join(store, ".qm", "sections", "ab")
    if not os.path.exists(shard):
        qm.init(store)
        os.symlink(path, shard)
    return qm.shard_iterate_all(store, "sections")


@paused
def native_read(path):
    return qm.jsonl_read(path)


READERS = {
    "jsonl_read": native_read,
    "tree (shard_iterate_all)": tree_read,
    "orjson": orjson_read,
    "json": json_read,
}

# Run in a fresh interpreter: how far its peak resident size (VmHWM, which unlike
# ru_maxrss does not count the forking parent's) rises above its size before the read,
# in KiB.
MEMORY_PROBE = """
import sys
sys.path[:0] = {paths!r}
import bench_jsonl_read as b
def status_kib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
reader = b.READERS[{name!r}]
reader({small!r})
before = status_kib("VmRSS")
result = reader({path!r})
print(status_kib("VmHWM") - before, len(result))
"""


def peak_memory_kib(name, path, small):
    here = os.path.dirname(os.path.abspath(__file__))
    paths = [here] + ([os.environ["QM_NATIVE_PATH"]] if os.environ.get("QM_NATIVE_PATH") else [])
    code = MEMORY_PROBE.format(paths=paths, name=name, path=path, small=small)
    out = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True, text=True)
    return int(out.stdout.split()[0])


def check_alike(native, peer, name):
    if len(native) != len(peer):
        sys.exit(f"results differ: {len(native)} vs {len(peer)} values ({name})")
    # The reader's float rule may pick a neighbouring double, so floats are left out.
    for a, b in ((native[0], peer[0]), (native[-1], peer[-1])):
        if list(a) != sorted(b) or a["id"] != b["id"] or a["text"] != b["text"]:
            sys.exit(f"results differ in content ({name})")


def time_readers(path, names, rounds):
    """Each reader once a round, in turn; every result is dropped before the next read."""
    warm(path)
    native = READERS["jsonl_read"](path)
    for name in names:
        if name != "jsonl_read":
            check_alike(native, READERS[name](path), name)
    native = None
    held = []  # the last result, kept so that no side's time includes freeing another's

    def timed(reader):
        held.clear()
        start = time.perf_counter()
        result = reader(path)
        seconds = time.perf_counter() - start
        held.append(result)
        return seconds

    sides = {name: (lambda reader=READERS[name]: timed(reader)) for name in names}
    times = interleaved(sides, rounds)
    held.clear()
    return times


def peer_data(rounds):
    if peers_dir() is None:
        print("jsonl_read on the peers' data: skipped, it needs the peers in ../shared/peers "
              "(or $QM_PEERS)")
        return
    path = os.path.join(reference_store(10**5), "data.jsonl")
    size = os.path.getsize(path)
    with open(path, "rb") as f:
        lines = sum(1 for _ in f)
    print(f"-- the peers' data lines: {lines} lines, {size / lines:.0f} bytes per line "
          f"({path}), collector off in both")
    times = time_readers(path, ["jsonl_read", "orjson"], rounds)
    report(times, "jsonl_read")
    (orjson_min, orjson_med), (native_min, native_med) = (
        min_median(times["orjson"]), min_median(times["jsonl_read"]))
    print(f"  ratio orjson / jsonl_read {orjson_min / native_min:.2f} (min) / "
          f"{orjson_med / native_med:.2f} (median)")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--lines", type=int, default=100_000)
    ap.add_argument("--rounds", type=int, default=7)
    args = ap.parse_args()

    peer_data(args.rounds)
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "data.jsonl")
        small = os.path.join(tmp, "small.jsonl")
        write_records(path, args.lines)
        write_records(small, 100)
        size = os.path.getsize(path)
        print(f"-- the kinder records: {args.lines} lines, {size / args.lines:.0f} bytes per "
              f"line, {size / 1e6:.1f} MB")
        times = time_readers(path, list(READERS), args.rounds)
        report(times, "jsonl_read")
        best = {name: min(ts) for name, ts in times.items()}
        print(f"ratio orjson / jsonl_read {best['orjson'] / best['jsonl_read']:9.2f}")
        print(f"ratio json / jsonl_read   {best['json'] / best['jsonl_read']:9.2f}")
        tree = best["tree (shard_iterate_all)"]
        print(f"ratio tree / jsonl_read   {tree / best['jsonl_read']:9.2f}")
        print(f"ratio orjson / tree       {best['orjson'] / tree:9.2f}")

        memory = {name: peak_memory_kib(name, path, small) for name in READERS}
        for name, kib in memory.items():
            print(f"peak memory {name:<26}{kib / 1024:9.1f} MiB")
        print(f"memory jsonl_read / orjson {memory['jsonl_read'] / memory['orjson']:8.2f}")


if __name__ == "__main__":
    main()
