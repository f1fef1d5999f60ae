"""JSON reading and canonical writing per line against SHA-256 per line, same lines,
same run.

Writes a JSON Lines file of realistic records (about 1 KB each: nested objects, lists,
floats, some non-ASCII text and escapes), then
  1. runs the C++ benchmark `json_bench` on it when it is found (QM_JSON_BENCH, or a
     build directory configured with -DQM_BUILD_BENCH=ON): the reader plus the
     canonical writer per line (through a JsonValue, and straight from text to text as
     the per-line hashing uses it) against SHA-256 of the line, nothing else in the loop;
  2. through the module: `jsonl_read` of the file (reader plus conversion to Python)
     against hashlib.sha256 of each line, and `compute_hash` of each record (json.dumps,
     reader, writer, SHA-256) against hashlib.sha256 of json.dumps of the record.
  3. `json_bench` again on records that are mostly 256 floats, as embeddings are stored.

Before those, on the peers' data lines (the first --data-lines lines of the reference
store's data.jsonl: records of about 1.43 KB in mixed line styles, non-ASCII text,
escapes and floats), the line hash of one thread against the peers' SHA-256 floor
(sha_lines.c, SHA256_Init/Update/Final on one thread, the same lines): `json_bench
--line-hash` and `sha_lines` each run once a round, in turn, the order turned every
round; min and median of each, and the ratios of the line hash and of the canonical
text alone to the floor. Without ../shared/peers that part says so and is left out.

Run: QM_NATIVE_PATH=build/<dir> .venv/bin/python bench/bench_json.py [--lines N]
"""

import argparse
import glob
import hashlib
import json
import os
import random
import re
import subprocess
import tempfile

from common import (best_of, bench_data, c_floor, canonical, interleaved, load_native,  # noqa: E402
                    min_median, peers_dir, reference_store, report, warm, write_records)

qm = load_native()


def write_embeddings(path, count, seed=2):
    """`count` records of an id and 256 floats as json.dumps writes them."""
    rng = random.Random(seed)
    with open(path, "w", encoding="utf-8") as f:
        for i in range(count):
            f.write(json.dumps({"id": i, "embedding": [rng.gauss(0, 0.1) for _ in range(256)]}) + "\n")


def find_cpp_bench():
    explicit = os.environ.get("QM_JSON_BENCH")
    if explicit:
        return explicit
    here = os.path.dirname(os.path.abspath(__file__))
    candidates = glob.glob(os.path.join(here, "..", "build", "*", "json_bench"))
    return candidates[0] if candidates else None


def data_lines(count):
    """The first `count` lines of the reference store's data file, kept in the bench data."""
    out = bench_data("json", f"data-lines-{count}.jsonl")
    if not os.path.exists(out + ".done"):
        source = os.path.join(reference_store(10**5), "data.jsonl")
        with open(source, "rb") as f, open(out, "wb") as w:
            for _, line in zip(range(count), f):
                w.write(line)
        open(out + ".done", "w").close()
    return out


def line_hash_against_floor(binary, path, rounds):
    """The line hash and the canonical text alone (json_bench --line-hash) against the
    peers' SHA-256 floor on the same lines, each run once a round, interleaved."""
    floor = c_floor("sha_lines")
    warm(path)
    canonical_seconds = []
    batch_seconds = []

    def module():
        out = subprocess.run([binary, "--line-hash", path, "1"], check=True,
                             capture_output=True, text=True).stdout
        hashed, canon, batch = re.search(
            r"line hash ([0-9.]+) s, canonical text ([0-9.]+) s, batch ([0-9.]+) s", out).groups()
        canonical_seconds.append(float(canon))
        batch_seconds.append(float(batch))
        return float(hashed)

    def sha_floor():
        out = subprocess.run([floor, path, "1", "1"], check=True, capture_output=True,
                             text=True).stdout
        ns = re.search(r"^SHA256_Init/Update/Final\s+1\s+([0-9.]+)", out, re.M).group(1)
        return float(ns) * lines / 1e9

    with open(path, "rb") as f:
        lines = sum(1 for line in f if line.strip())
    times = interleaved({"line hash (digest_json_text)": module, "sha_lines floor": sha_floor},
                        rounds)
    times["canonical text alone"] = canonical_seconds
    times["line hash, batch (digest_json_texts)"] = batch_seconds
    print(f"-- line hash, 1 thread, {lines} data lines of the peers ({path})")
    print("   no SHA instructions on this processor: SHA-256 runs in software"
          if not sha_instructions() else "   the processor has SHA instructions")
    report(times, "sha_lines floor", unit=1e9 / lines, suffix="ns/line")
    floor_min, floor_med = min_median(times["sha_lines floor"])
    for name in ("line hash (digest_json_text)", "line hash, batch (digest_json_texts)",
                 "canonical text alone"):
        lo, med = min_median(times[name])
        print(f"  ratio {name} / sha_lines floor: {lo / floor_min:.2f} (min) / "
              f"{med / floor_med:.2f} (median)")
    # Where SHA-256 of such a line costs about 1 us, as with SHA instructions, the line
    # hash would cost the canonical text plus that.
    canon_ns = min_median(times["canonical text alone"])[1] * 1e9 / lines
    print(f"  projected where SHA-256 of a line costs 1000 ns: {(canon_ns + 1000) / 1000:.2f}")


def sha_instructions():
    try:
        with open("/proc/cpuinfo") as f:
            return " sha_ni" in f.read()
    except OSError:
        return False


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--lines", type=int, default=20000)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--data-lines", type=int, default=20000)
    parser.add_argument("--hash-rounds", type=int, default=11)
    args = parser.parse_args()

    binary = find_cpp_bench()
    if not (binary and os.path.exists(binary)):
        binary = None
    if peers_dir() is None:
        print("line hash on the peers' data lines: skipped, it needs the peers in "
              "../shared/peers (or $QM_PEERS)")
    elif binary is None:
        print("line hash on the peers' data lines: skipped, json_bench is not built")
    else:
        peer_path = data_lines(args.data_lines)
        line_hash_against_floor(binary, peer_path, args.hash_rounds)
        print(f"-- {binary}, the peers' data lines")
        subprocess.run([binary, peer_path], check=True)

    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "records.jsonl")
        records = write_records(path, args.lines)
        with open(path, "rb") as f:
            raw_lines = f.read().splitlines()
        mean = sum(map(len, raw_lines)) / len(raw_lines)
        print(f"{len(raw_lines)} lines, mean {mean:.0f} bytes")

        if binary:
            print(f"-- {binary}, the kinder records of bench/common.py")
            subprocess.run([binary, path], check=True)
            # Lines that are mostly floats of 16 and 17 digits, as embeddings are stored:
            # there the float rule and the shortest digits are most of the work.
            floats = os.path.join(tmp, "embeddings.jsonl")
            write_embeddings(floats, max(1, args.lines // 40))
            print(f"-- {binary}, embedding records (256 floats each)")
            subprocess.run([binary, floats], check=True)
        else:
            print("-- json_bench not built (configure with -DQM_BUILD_BENCH=ON); module figures only")

        n = len(raw_lines)
        read = best_of(lambda: qm.jsonl_read(path), args.rounds)[0]
        sha_lines = best_of(lambda: [hashlib.sha256(line).digest() for line in raw_lines], args.rounds)[0]
        print("-- through the module")
        print(f"jsonl_read (reader + conversion):  {read / n * 1e9:8.0f} ns/line")
        print(f"hashlib.sha256 per line:           {sha_lines / n * 1e9:8.0f} ns/line")
        print(f"ratio: {read / sha_lines:.2f}")

        sample = records[: min(n, 5000)]
        m = len(sample)
        ours = best_of(lambda: [qm.compute_hash(r) for r in sample], args.rounds)[0]
        peer = best_of(lambda: [hashlib.sha256(canonical(r).encode()).hexdigest()
                                for r in sample], args.rounds)[0]
        print(f"compute_hash per record:           {ours / m * 1e9:8.0f} ns/record")
        print(f"sorted json.dumps + hashlib:       {peer / m * 1e9:8.0f} ns/record")
        print(f"ratio: {ours / peer:.2f}")


if __name__ == "__main__":
    main()
