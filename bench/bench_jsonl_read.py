"""jsonl_read against loops of orjson.loads and json.loads over the same file.

Writes 10^5 realistic records (about 1.2 KB each: nested objects and lists, floats,
some non-ASCII text) as JSON Lines, then times, in the same run,
    qm.jsonl_read(path)
    [orjson.loads(l) for l in f]     with the collector paused, as jsonl_read pauses it
    [json.loads(l) for l in f]       likewise
    shard_iterate_all over the same file, which reads each line into a JsonValue and
                                     converts it after (the path jsonl_read had before)
taking the best of several rounds of each, and prints the ratios (peer time over native
time: above 1 means jsonl_read is faster). Then the peak memory of each, each in a
fresh process (the growth of its peak resident size over what it had before the read,
the result included).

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

from common import best_of, load_native, write_records  # noqa: E402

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


READERS = {
    "jsonl_read": lambda path: qm.jsonl_read(path),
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


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--lines", type=int, default=100_000)
    ap.add_argument("--rounds", type=int, default=5)
    args = ap.parse_args()

    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "data.jsonl")
        small = os.path.join(tmp, "small.jsonl")
        write_records(path, args.lines)
        write_records(small, 100)
        size = os.path.getsize(path)
        print(f"{args.lines} lines, {size / args.lines:.0f} bytes per line, "
              f"{size / 1e6:.1f} MB")
        times = {}
        results = {}
        for name, reader in READERS.items():
            reader(path)  # warms the page cache and the reader
            times[name], results[name] = best_of(lambda: reader(path), args.rounds)
        native = results["jsonl_read"]
        for name in ("orjson", "json", "tree (shard_iterate_all)"):
            peer = results[name]
            if len(native) != len(peer):
                sys.exit(f"results differ: {len(native)} vs {len(peer)} values ({name})")
            # The reader's float rule may pick a neighbouring double, so floats are left out.
            for a, b in ((native[0], peer[0]), (native[-1], peer[-1])):
                if list(a) != sorted(b) or a["id"] != b["id"] or a["text"] != b["text"]:
                    sys.exit(f"results differ in content ({name})")
        results.clear()
        native = None

        for name, t in times.items():
            print(f"{name:<26}{t * 1e3:9.1f} ms")
        print(f"ratio orjson / jsonl_read {times['orjson'] / times['jsonl_read']:9.2f}")
        print(f"ratio json / jsonl_read   {times['json'] / times['jsonl_read']:9.2f}")
        tree = times["tree (shard_iterate_all)"]
        print(f"ratio tree / jsonl_read   {tree / times['jsonl_read']:9.2f}")
        print(f"ratio orjson / tree       {times['orjson'] / tree:9.2f}")

        memory = {name: peak_memory_kib(name, path, small) for name in READERS}
        for name, kib in memory.items():
            print(f"peak memory {name:<26}{kib / 1024:9.1f} MiB")
        print(f"memory jsonl_read / orjson {memory['jsonl_read'] / memory['orjson']:8.2f}")


if __name__ == "__main__":
    main()
