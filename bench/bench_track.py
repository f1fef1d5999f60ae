"""track calls per second against a pure-Python equivalent doing the same file writes.

The peer hashes the record's canonical text (json.dumps with sorted keys, hashlib),
appends the same document-index line to the same shard with one O_APPEND write and,
when a token count is given, the same entry line to the process's pid file. Both start
from a fresh initialised root; the written files are compared byte for byte.

    QM_NATIVE_PATH=build/<dir> .venv/bin/python bench/bench_track.py [--calls N]
"""

import argparse
import hashlib
import json
import os
import tempfile
import time

from common import canonical, load_native  # noqa: E402

qm = load_native()


def append(path, text):
    fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o666)
    try:
        os.write(fd, text.encode("utf-8"))
    finally:
        os.close(fd)


def python_track(data, file, sources, qm_dir, token_count=None, tokenizer=None):
    line_hash = hashlib.sha256(canonical(data).encode("utf-8")).hexdigest()
    doc = canonical({"file": file, "line_hash": line_hash, "revoked": False, "sources": sources})
    append(os.path.join(qm_dir, ".qm", "document-index", line_hash[:2]), doc + "\n")
    if token_count is not None and tokenizer is not None:
        os.makedirs(os.path.join(qm_dir, ".qm"), exist_ok=True)
        entry = json.dumps({"token_count": token_count, "sources": sources,
                            "tokenizer": tokenizer, "revoked": False},
                           separators=(",", ":"), ensure_ascii=False)
        append(os.path.join(qm_dir, ".qm", f"token-index.{tokenizer}.{os.getpid()}"),
               entry + "\n")
    return line_hash


def records(n):
    return [{"id": i, "text": f"record number {i} with some words in it", "meta": {"lang": "en",
             "score": i * 7, "tags": ["a", "b", "c"]}} for i in range(n)]


def snapshot(root):
    out = {}
    base = os.path.join(root, ".qm")
    for dirpath, _, files in os.walk(base):
        for name in files:
            path = os.path.join(dirpath, name)
            with open(path, "rb") as f:
                out[os.path.relpath(path, base)] = f.read()
    return out


def run(fn, data, kwargs, root):
    sources = ["a" * 64, "b" * 64]
    start = time.perf_counter()
    for d in data:
        fn(d, "data.jsonl", sources, root, **kwargs)
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--calls", type=int, default=20_000)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    data = records(args.calls)
    cases = [("document index only", {}),
             ("with token count", {"token_count": 123, "tokenizer": "tok"})]
    print(f"{'case':<22} {'native calls/s':>15} {'python calls/s':>15} {'ratio':>7}")
    for label, kwargs in cases:
        best = {"native": float("inf"), "python": float("inf")}
        for _ in range(args.repeat):
            with tempfile.TemporaryDirectory() as tmp:
                roots = {k: os.path.join(tmp, k) for k in best}
                for r in roots.values():
                    qm.init(r)
                for kind, fn in (("native", qm.track), ("python", python_track)):
                    best[kind] = min(best[kind], run(fn, data, kwargs, roots[kind]))
                native_files, python_files = snapshot(roots["native"]), snapshot(roots["python"])
                assert native_files == python_files, "the two ways wrote different files"
        n, p = args.calls / best["native"], args.calls / best["python"]
        print(f"{label:<22} {n:>15,.0f} {p:>15,.0f} {n / p:>6.2f}x")


if __name__ == "__main__":
    main()
