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

Run: QM_NATIVE_PATH=build/<dir> .venv/bin/python bench/bench_json.py [--lines N]
"""

import argparse
import glob
import hashlib
import json
import os
import random
import subprocess
import sys
import tempfile
import time

_native_path = os.environ.get("QM_NATIVE_PATH")
if _native_path:
    sys.path.insert(0, _native_path)

import _qm_native as qm  # noqa: E402

WORDS = (
    "data provenance record line source section author licence token index merge "
    "archive shard revoke purge tracked file value hash digest canonical text "
    "Straße naïve café Zürich 東京 データ 数据 München résumé façade ñandú"
).split()


def sentence(rng, n):
    return " ".join(rng.choice(WORDS) for _ in range(n))


def make_record(rng, i):
    return {
        "id": i,
        "uuid": "%032x" % rng.getrandbits(128),
        "title": sentence(rng, 8),
        "text": sentence(rng, 70) + ("\n\t\"quoted\" \\ path/%d" % i if i % 7 == 0 else ""),
        "lang": rng.choice(["en", "de", "ja", "fr"]),
        "score": rng.random(),
        "weights": [round(rng.uniform(-5, 5), rng.randrange(1, 8)) for _ in range(6)],
        "meta": {
            "source": {"path": "corpus/part-%05d.jsonl" % rng.randrange(100000), "line": i,
                       "sha": "%064x" % rng.getrandbits(256)},
            "tags": [rng.choice(WORDS) for _ in range(5)],
            "stats": {"tokens": rng.randrange(10, 5000), "ratio": rng.random() * 100,
                      "tiny": rng.random() * 1e-9, "flag": rng.random() < 0.5, "none": None},
        },
        "authors": [{"name": sentence(rng, 2), "email": "u%d@example.org" % rng.randrange(10**6)}
                    for _ in range(2)],
    }


def write_file(path, count, seed=1):
    rng = random.Random(seed)
    records = [make_record(rng, i) for i in range(count)]
    with open(path, "w", encoding="utf-8") as f:
        for r in records:
            f.write(json.dumps(r, ensure_ascii=False) + "\n")
    return records


def best_of(rounds, fn):
    best = float("inf")
    for _ in range(rounds):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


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
        records = write_file(path, args.lines)
        with open(path, "rb") as f:
            raw_lines = f.read().splitlines()
        mean = sum(map(len, raw_lines)) / len(raw_lines)
        print(f"{len(raw_lines)} lines, mean {mean:.0f} bytes")

        binary = find_cpp_bench()
        if binary and os.path.exists(binary):
            print(f"-- {binary}")
            subprocess.run([binary, path], check=True)
        else:
            print("-- json_bench not built (configure with -DQM_BUILD_BENCH=ON); module figures only")

        n = len(raw_lines)
        read = best_of(args.rounds, lambda: qm.jsonl_read(path))
        sha_lines = best_of(args.rounds, lambda: [hashlib.sha256(line).digest() for line in raw_lines])
        print(f"-- through the module")
        print(f"jsonl_read (reader + conversion):  {read / n * 1e9:8.0f} ns/line")
        print(f"hashlib.sha256 per line:           {sha_lines / n * 1e9:8.0f} ns/line")
        print(f"ratio: {read / sha_lines:.2f}")

        sample = records[: min(n, 5000)]
        m = len(sample)
        ours = best_of(args.rounds, lambda: [qm.compute_hash(r) for r in sample])
        peer = best_of(args.rounds, lambda: [
            hashlib.sha256(json.dumps(r, sort_keys=True, separators=(",", ":"),
                                      ensure_ascii=False).encode()).hexdigest() for r in sample])
        print(f"compute_hash per record:           {ours / m * 1e9:8.0f} ns/record")
        print(f"sorted json.dumps + hashlib:       {peer / m * 1e9:8.0f} ns/record")
        print(f"ratio: {ours / peer:.2f}")


if __name__ == "__main__":
    main()
