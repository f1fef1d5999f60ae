"""clean against a pure-Python equivalent.

The store holds 10 docidx. files of 10^5 document-index records each, and layers of
10^5 authors, 10^5 sections and 10^5 document-index records; 1% of all records are
flagged (revoked or orphan). The peer does the same work: checks the log's size and
logs its line, folds every docidx. file into the document-index shards (json.loads of
every line, canonical text appended with one write per shard and file) and deletes
it, then archives the flagged records of the three layers (lines without the bytes
"true" are passed over unparsed, as the native side does) into the archive files. Every
round starts from a fresh copy of the store; the layers and archives the two leave are
compared.

    QM_NATIVE_PATH=build/<dir> .venv/bin/python bench/bench_clean.py [--scale 1.0]
"""

import argparse
import hashlib
import json
import os
import shutil
import tempfile
import time

from common import canonical, load_native

qm = load_native()

ARCHIVED = [("document-index", "line_hash"), ("sections", "section_hash"), ("authors", "id")]


def hexhash(*parts):
    return hashlib.sha256("\0".join(map(str, parts)).encode()).hexdigest()


def dumps(r):
    return json.dumps(r, separators=(",", ":")) + "\n"


def write_layer(root, layer, records, key):
    shards = {}
    for r in records:
        shards.setdefault(r[key][:2], []).append(dumps(r))
    for name, lines in shards.items():
        with open(os.path.join(root, ".qm", layer, name), "a") as f:
            f.write("".join(lines))


def make_store(root, scale):
    qm.init(root)
    n = int(10**5 * scale)
    flag = lambda i: i % 100 == 0  # noqa: E731
    write_layer(root, "authors", [
        {"id": hexhash("a", i), "name": f"author {i}", "email": f"a{i}@example.org",
         "revoked": flag(i)} for i in range(n)], "id")
    write_layer(root, "sections", [
        {"section_hash": hexhash("s", i), "path": f"corpus/part-{i:06d}.txt", "authors": [],
         "contributors": [], "license": "MIT", "year": "2024", **({"orphan": True} if flag(i) else {})}
        for i in range(n)], "section_hash")
    write_layer(root, "document-index", [
        {"file": "data/base.jsonl", "line_hash": hexhash("b", i), "revoked": flag(i),
         "sources": [hexhash("s", i)]} for i in range(n)], "line_hash")
    for f in range(10):
        with open(os.path.join(root, ".qm", f"docidx.host{f}"), "w") as out:
            out.write("".join(dumps(
                {"file": f"data/file-{f}.jsonl", "line_hash": hexhash("d", f, i),
                 "revoked": flag(i), "sources": [hexhash("s", i % n)]}) for i in range(n)))


# --- the peer ---------------------------------------------------------------------------


def lines_of(data):
    for line in data.split(b"\n"):
        if line.endswith(b"\r"):
            line = line[:-1]
        if line:
            yield line


def append_batches(d, batches):
    for name, lines in batches.items():
        fd = os.open(os.path.join(d, name), os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o666)
        os.write(fd, "".join(lines).encode())
        os.close(fd)


def python_clean(root, split):
    base = os.path.join(root, ".qm")
    result = [0, 0, 0, 0, 0, 0]
    log = os.path.join(base, "log")
    if os.path.exists(log) and os.stat(log).st_size > 10_485_760:
        os.replace(log, log + ".1")
        open(log, "a").close()
        result[3] = 1
    with open(log, "a") as f:
        f.write("%d-00:00:00 clean split=%s\n" % (time.time() // 86400, str(split).lower()))
    taken = []
    for name in os.listdir(base):
        p = os.path.join(base, name)
        two_hex = len(name) == 9 and all(c in "0123456789abcdefABCDEF" for c in name[7:])
        if name.startswith("docidx.") and not two_hex and os.path.isfile(p):
            taken.append(p)
    for p in taken:
        batches = {}
        with open(p, "rb") as f:
            for line in lines_of(f.read()):
                try:
                    r = json.loads(line)
                except ValueError:
                    continue
                h = r.get("line_hash") if isinstance(r, dict) else None
                if isinstance(h, str) and len(h) >= 2:
                    batches.setdefault(h[:2], []).append(canonical(r) + "\n")
                    result[0] += 1
        append_batches(os.path.join(base, "document-index"), batches)
    for p in taken:
        os.remove(p)
        result[1] += 1
    archive = os.path.join(base, "archive")
    os.makedirs(archive, exist_ok=True)
    for layer, key in ARCHIVED:
        d = os.path.join(base, layer)
        batches = {}
        for name in os.listdir(d):
            p = os.path.join(d, name)
            if len(name.encode()) != 2 or not os.path.isfile(p):
                continue
            with open(p, "rb") as f:
                for line in lines_of(f.read()):
                    if b"true" not in line:
                        continue
                    try:
                        r = json.loads(line)
                    except ValueError:
                        continue
                    if not isinstance(r, dict) or not (r.get("revoked") is True or r.get("orphan") is True):
                        continue
                    k = r.get(key)
                    if isinstance(k, str) and len(k) >= 2:
                        batches.setdefault(f"{layer}.{k[:2]}", []).append(canonical(r) + "\n")
                        result[2] += 1
        append_batches(archive, batches)
    return result


# --- driver -----------------------------------------------------------------------------


def snapshot(root):
    out = {}
    for sub in ["document-index", "archive"]:
        d = os.path.join(root, ".qm", sub)
        for name in os.listdir(d):
            with open(os.path.join(d, name), "rb") as f:
                out[(sub, name)] = sorted(f.read().split(b"\n"))
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--scale", type=float, default=1.0)
    ap.add_argument("--rounds", type=int, default=2)
    args = ap.parse_args()
    work = tempfile.mkdtemp(prefix="qm_bench_clean.")
    try:
        template = os.path.join(work, "template")
        make_store(template, args.scale)
        store = os.path.join(work, "store")

        # The two sides alternate round by round, so that a change in the machine's load
        # during the run falls on both; each keeps its best wall time.
        best = {"native": float("inf"), "python": float("inf")}
        results, snaps = {}, {}
        for _ in range(args.rounds):
            for side, fn in (("native", lambda: qm.clean(store, False)),
                             ("python", lambda: python_clean(store, False))):
                shutil.rmtree(store, ignore_errors=True)
                shutil.copytree(template, store)
                start = time.perf_counter()
                results[side] = fn()
                best[side] = min(best[side], time.perf_counter() - start)
                snaps[side] = snapshot(store)
        assert list(results["native"].values()) == results["python"], results
        assert snaps["native"] == snaps["python"]
        print(f"clean: native {best['native']:.3f} s, python {best['python']:.3f} s, "
              f"ratio {best['python'] / best['native']:.1f}x  {results['native']}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
