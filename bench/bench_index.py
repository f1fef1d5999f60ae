"""build_index on the reference store against the Python peer of ../shared/peers
(py_build_index.py --token-bin, its total seconds, run as a child process each round),
interleaved round by round, beside the hardware's floor: read() of every file the build
reads and a write of as many bytes as it writes. Then one lookup in the index.bin it
wrote (through the C++ benchmark binary_index_bench).

build_index writes into its store, so each size is rebuilt in a copy of the store's .qm
folder (data.jsonl hard linked: the build only maps it to read its line starts); the peer
reads the shared store and writes to its own folder. Both outputs are compared byte for
byte after the rounds.

    QM_BENCH_DATA=/work/bench-data bash bench/run.sh index
    QM_NATIVE_PATH=build/<dir> .venv/bin/python bench/bench_index.py [--docs 100000] [--rounds 3]
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile

from common import (hardware_floor, interleaved, load_native, peer_seconds, reference_store,
                    report, require_peers, store_copy, warm)


def files_of(folder):
    return sorted(os.path.join(folder, n) for n in os.listdir(folder)
                  if os.path.isfile(os.path.join(folder, n)))


def build_inputs(store):
    """Every file build_index reads from the store: the two layers, every tokenizer's
    numbered files, and the data file."""
    qm = os.path.join(store, ".qm")
    inputs = files_of(os.path.join(qm, "document-index")) + files_of(os.path.join(qm, "sections"))
    for name in sorted(os.listdir(qm)):
        if name.startswith("token-index.") and os.path.isdir(os.path.join(qm, name)):
            inputs += files_of(os.path.join(qm, name))
    return inputs + [os.path.join(store, "data.jsonl")]


def build_outputs(qm):
    """name -> bytes of everything build_index writes under a .qm folder (or the peer
    under its --out folder): the index layer's files, index.bin and the token binary
    indexes."""
    out = {}
    for path in files_of(os.path.join(qm, "index")):
        # Records within a group come in no defined order.
        with open(path, "rb") as f:
            out["index/" + os.path.basename(path)] = b"".join(sorted(f.read().splitlines(True)))
    for name in os.listdir(qm):
        if name == "index.bin" or (name.startswith("token-index.") and name.endswith(".bin")):
            with open(os.path.join(qm, name), "rb") as f:
                out[name] = f.read()
    return out


def bench_size(qm, peers, docs, rounds):
    store = reference_store(docs)
    inputs = build_inputs(store)
    for path in inputs:
        warm(path)
    work = store_copy(store, ["document-index", "sections", "index", "token-index.tok0",
                              "token-index.tok1", "authors"], linked=["data.jsonl"])
    peer_out = tempfile.mkdtemp(prefix="qm_bench_index_peer_")
    data = os.path.join(work, "data.jsonl")
    data_stat = os.stat(data)
    try:
        qm.build_index(work)  # the output files exist before the first timed round
        output_bytes = sum(len(b) for b in build_outputs(os.path.join(work, ".qm")).values())
        peer = [os.path.join(peers, "py_build_index.py"), store, "--out", peer_out, "--token-bin"]
        counts = {}

        def module():
            counts["module"] = qm.build_index(work)

        times = interleaved({
            "build_index": module,
            "py_build_index.py --token-bin": lambda: peer_seconds(peer, r"total ([0-9.]+)"),
            "floor read()+write": lambda: hardware_floor(inputs, output_bytes, peer_out),
        }, rounds)
        after = os.stat(data)
        assert (after.st_size, after.st_mtime_ns) == (data_stat.st_size, data_stat.st_mtime_ns)
        mine, theirs = build_outputs(os.path.join(work, ".qm")), build_outputs(peer_out)
        same = mine.keys() == theirs.keys() and all(mine[k] == theirs[k] for k in mine)
        print(f"store {docs} records: {len(inputs)} input files, "
              f"{sum(os.path.getsize(p) for p in inputs) / 1e6:.0f} MB read, "
              f"{output_bytes / 1e6:.1f} MB written; counts {counts['module']}")
        print(f"  outputs identical to the peer's ({len(mine)} files): {same}")
        report(times, "py_build_index.py --token-bin")
        print("  target: build_index >= 15x py_build_index.py --token-bin")
        return work
    except BaseException:
        shutil.rmtree(work, ignore_errors=True)
        raise
    finally:
        shutil.rmtree(peer_out, ignore_errors=True)


def lookup(work):
    bench_dir = os.environ.get("QM_BENCH_DIR")
    exe = os.path.join(bench_dir, "binary_index_bench") if bench_dir else None
    if not exe or not os.path.exists(exe):
        print("lookup: set QM_BENCH_DIR to a build with -DQM_BUILD_BENCH=ON", file=sys.stderr)
        return
    keys = os.path.join(work, "keys.txt")
    with open(keys, "w") as f:
        for path in files_of(os.path.join(work, ".qm", "sections")):
            with open(path, encoding="utf-8") as lines:
                for line in lines:
                    start = line.find('"section_hash":"') + 16
                    f.write(line[start:start + 64] + "\n")
    out = subprocess.run([exe, work, keys, "5"], check=True, capture_output=True,
                         text=True).stdout
    figures = dict(line.split() for line in out.splitlines())
    size = os.path.getsize(os.path.join(work, ".qm", "index.bin"))
    print("lookup_binary_index in a %d-byte index.bin (target < 2000 ns):" % size)
    print("  %s stored keys at random: %s ns (first pass %s ns); absent keys: %s ns"
          % (figures["keys"], figures["present_ns"], figures["first_pass_ns"],
             figures["absent_ns"]))
    print("  one key repeated: %s ns; the %s keys of one bucket in turn: %s ns"
          % (figures["hot_ns"], figures["bucket_keys"], figures["bucket_ns"]))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--docs", type=int, action="append",
                        help="reference store size (10**5, 10**6); both by default")
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    peers = require_peers("bench_index")
    qm = load_native()
    print(f"cores: {os.cpu_count()}; build_index runs on the calling thread, as does the peer")
    work = None
    try:
        for docs in args.docs or [10**5, 10**6]:
            if work:
                shutil.rmtree(work, ignore_errors=True)
            work = bench_size(qm, peers, docs, args.rounds)
        lookup(work)
    finally:
        if work:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
