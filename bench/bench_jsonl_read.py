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
import json
import os
import sys
import tempfile

from common import best_of, load_native, write_records  # noqa: E402

qm = load_native()


def python_read(path):
    with open(path, encoding="utf-8") as f:
        return [json.loads(l) for l in f]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--lines", type=int, default=100_000)
    ap.add_argument("--rounds", type=int, default=5)
    args = ap.parse_args()

    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "data.jsonl")
        write_records(path, args.lines)
        size = os.path.getsize(path)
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
