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

Run: QM_NATIVE_PATH=build/<dir> .venv/bin/python bench/bench_json.py [--lines N]
"""

import argparse
import glob
import hashlib
import json
import os
import random
import subprocess
import tempfile

from common import best_of, canonical, load_native, write_records  # noqa: E402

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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--lines", type=int, default=20000)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "records.jsonl")
        records = write_records(path, args.lines)
        with open(path, "rb") as f:
            raw_lines = f.read().splitlines()
        mean = sum(map(len, raw_lines)) / len(raw_lines)
        print(f"{len(raw_lines)} lines, mean {mean:.0f} bytes")

        binary = find_cpp_bench()
        if binary and os.path.exists(binary):
            print(f"-- {binary}")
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
