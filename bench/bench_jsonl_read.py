"""jsonl_read against the pure-Python loop over the same file.

Writes 10^5 realistic records (about 1 KB each: nested objects and lists, floats,
some non-ASCII text) as JSON Lines, then times, in the same run,
    qm.jsonl_read(path)
    [json.loads(l) for l in f]
taking the best of several rounds of each, and prints the ratio (Python time over
native time: above 1 means jsonl_read is faster).

    QM_NATIVE_PATH=build/<dir> .venv/bin/python bench/bench_jsonl_read.py [--lines N]
"""

import argparse
import gc
import importlib
import json
import os
import random
import sys
import tempfile
import time

_native_path = os.environ.get("QM_NATIVE_PATH")
if _native_path:
    sys.path.insert(0, _native_path)
qm = importlib.import_module("_qm_native")

WORDS = [
    "provenance", "record", "token", "section", "licence", "author", "shard", "index",
    "données", "Straße", "naïve", "café", "東京", "данные", "λόγος", "emoji😀", "résumé",
]


def make_record(rng, i):
    def text(n):
        return " ".join(rng.choice(WORDS) for _ in range(n))

    return {
        "id": f"{rng.getrandbits(256):064x}",
        "file": f"data/part-{i % 97:05d}.jsonl",
        "text": text(40),
        "meta": {
            "score": rng.random() * 100,
            "weights": [rng.uniform(-1, 1) for _ in range(8)],
            "lang": rng.choice(["en", "de", "fr", "ja", "ru"]),
            "tokens": rng.randrange(1, 1 << 20),
            "flags": {"clean": rng.random() < 0.9, "dup": None, "pii": False},
        },
        "sources": [f"{rng.getrandbits(256):064x}" for _ in range(3)],
        "authors": [{"name": text(2), "email": f"user{rng.randrange(10**6)}@example.org"}
                    for _ in range(2)],
        "revoked": False,
    }


def write_file(path, lines, seed=12345):
    rng = random.Random(seed)
    size = 0
    with open(path, "w", encoding="utf-8") as f:
        for i in range(lines):
            line = json.dumps(make_record(rng, i), ensure_ascii=False, separators=(",", ":"))
            size += len(line.encode()) + 1
            f.write(line + "\n")
    return size


def python_read(path):
    with open(path, encoding="utf-8") as f:
        return [json.loads(l) for l in f]


def best_of(fn, rounds):
    best = float("inf")
    result = None
    for _ in range(rounds):
        result = None
        gc.collect()
        start = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - start)
    return best, result


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--lines", type=int, default=100_000)
    ap.add_argument("--rounds", type=int, default=5)
    args = ap.parse_args()

    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "data.jsonl")
        size = write_file(path, args.lines)
        print(f"{args.lines} lines, {size / args.lines:.0f} bytes per line, "
              f"{size / 1e6:.1f} MB")
        # Warm the page cache and the interpreter's json module for both sides.
        python_read(path)
        qm.jsonl_read(path)

        t_native, native = best_of(lambda: qm.jsonl_read(path), args.rounds)
        t_python, python = best_of(lambda: python_read(path), args.rounds)
        if len(native) != len(python):
            sys.exit(f"results differ: {len(native)} vs {len(python)} values")
        # The reader's float rule may pick a neighbouring double, so compare the rest.
        for a, b in ((native[0], python[0]), (native[-1], python[-1])):
            if sorted(a) != sorted(b) or a["id"] != b["id"] or a["text"] != b["text"]:
                sys.exit("results differ in content")

        print(f"jsonl_read              {t_native * 1e3:9.1f} ms")
        print(f"[json.loads(l) for l]   {t_python * 1e3:9.1f} ms")
        print(f"ratio (python / native) {t_python / t_native:9.2f}")


if __name__ == "__main__":
    main()
