"""merge_absorb against a pure-Python equivalent, into an empty store and into a copy of
the source itself.

The source holds 10^5 authors, 10^5 sections, 10^6 document-index records and 10^5
token entries. The peer reads every layer of both stores (json.loads of every line),
builds the same key sets, appends each new record's canonical text to its target
shard (one write per shard) and writes the new token entries to one numbered file. The
native side's time includes its build_index run (the peer builds no index). Every round
starts from a fresh target; the layers the two produce are compared.

    QM_NATIVE_PATH=build/<dir> .venv/bin/python bench/bench_merge.py [--scale 1.0]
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

LAYERS = [("authors", ("id",)), ("sections", ("section_hash",)),
          ("document-index", ("line_hash", "file"))]


def hexhash(*parts):
    return hashlib.sha256("\0".join(map(str, parts)).encode()).hexdigest()


def write_layer(root, layer, records, key):
    shards = {}
    for r in records:
        shards.setdefault(r[key][:2], []).append(json.dumps(r, separators=(",", ":")) + "\n")
    d = os.path.join(root, ".qm", layer)
    for name, lines in shards.items():
        with open(os.path.join(d, name), "a") as f:
            f.write("".join(lines))


def make_source(root, scale):
    qm.init(root)
    n_auth, n_sect, n_doc, n_tok = (int(x * scale) for x in (10**5, 10**5, 10**6, 10**5))
    authors = [{"id": hexhash("a", i), "name": f"author {i}", "email": f"a{i}@example.org",
                "revoked": False} for i in range(n_auth)]
    write_layer(root, "authors", authors, "id")
    sections = [{"section_hash": hexhash("s", i), "path": f"corpus/part-{i:06d}.txt",
                 "authors": [authors[i % n_auth]["id"]], "contributors": [], "license": "MIT",
                 "year": "2024"} for i in range(n_sect)]
    write_layer(root, "sections", sections, "section_hash")
    docs = [{"file": f"data/file-{i % 50:02d}.jsonl", "line_hash": hexhash("d", i),
             "revoked": False, "sources": [sections[i % n_sect]["section_hash"]]}
            for i in range(n_doc)]
    write_layer(root, "document-index", docs, "line_hash")
    d = os.path.join(root, ".qm", "token-index.tok")
    os.makedirs(d)
    with open(os.path.join(d, "001"), "w") as f:
        for i in range(n_tok):
            f.write('{"revoked":false,"sources":["%s"],"token_count":%d,"tokenizer":"tok"}\n'
                    % (sections[i % n_sect]["section_hash"], i))


# --- the peer ---------------------------------------------------------------------------


def read_values(root, layer):
    d = os.path.join(root, ".qm", layer)
    if not os.path.isdir(d):
        return []
    out = []
    for name in os.listdir(d):
        p = os.path.join(d, name)
        if not os.path.isfile(p):
            continue
        with open(p, "rb") as f:
            for line in f.read().split(b"\n"):
                if line.endswith(b"\r"):
                    line = line[:-1]
                if line:
                    try:
                        out.append(json.loads(line))
                    except ValueError:
                        pass
    return out


def key_of(record, members):
    if not isinstance(record, dict):
        return None
    values = tuple(record.get(m) for m in members)
    return values if all(isinstance(v, str) for v in values) else None


def numbered(d):
    out = []
    for name in os.listdir(d):
        digits = name[1:] if name.startswith("+") else name
        if digits.isascii() and digits.isdigit():
            out.append((int(digits), name))
    return sorted(out, key=lambda x: x[0])


def read_entries(root, tokenizer):
    d = os.path.join(root, ".qm", "token-index." + tokenizer)
    if not os.path.isdir(d):
        return []
    entries = []
    for _, name in numbered(d):
        with open(os.path.join(d, name), "rb") as f:
            for line in f.read().splitlines():
                try:
                    e = json.loads(line)
                except ValueError:
                    continue
                if isinstance(e, dict) and isinstance(e.get("token_count"), int):
                    entries.append(e)
    return entries


def python_merge(source, target):
    added = [0, 0, 0, 0]
    skipped = 0
    for i, (layer, members) in enumerate(LAYERS):
        known = {key_of(r, members) for r in read_values(target, layer)}
        known.discard(None)
        batches = {}
        for r in read_values(source, layer):
            k = key_of(r, members)
            if k is None or k in known or len(k[0]) < 2:
                skipped += 1
                continue
            known.add(k)
            batches.setdefault(k[0][:2], []).append(canonical(r) + "\n")
            added[i] += 1
        d = os.path.join(target, ".qm", layer)
        for shard, lines in batches.items():
            fd = os.open(os.path.join(d, shard), os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o666)
            os.write(fd, "".join(lines).encode())
            os.close(fd)
    ekey = lambda e: (e["token_count"], tuple(sorted(e["sources"])), e["tokenizer"])  # noqa: E731
    for tok in ["tok"]:
        known = {ekey(e) for e in read_entries(target, tok)}
        d = os.path.join(target, ".qm", "token-index." + tok)
        os.makedirs(d, exist_ok=True)
        present = numbered(d)
        nxt = present[-1][0] + 1 if present else 1
        lines = []
        for e in read_entries(source, tok):
            k = ekey(e)
            if k in known:
                skipped += 1
                continue
            known.add(k)
            lines.append(json.dumps({"token_count": e["token_count"], "sources": e["sources"],
                                     "tokenizer": e["tokenizer"], "revoked": e["revoked"]},
                                    separators=(",", ":"), ensure_ascii=False) + "\n")
            added[3] += 1
        if lines:
            with open(os.path.join(d, "%03d" % nxt), "w") as f:
                f.write("".join(lines))
    return added + [skipped]


# --- driver -----------------------------------------------------------------------------


def layer_snapshot(root):
    return {layer: sorted(canonical(v) for v in read_values(root, layer)) for layer, _ in LAYERS}


def timed_pair(native, python, setup, rounds):
    """Best wall time of each side; the two alternate round by round, so that a change
    in the machine's load during the run falls on both."""
    best = {"native": float("inf"), "python": float("inf")}
    results, layers = {}, {}
    for _ in range(rounds):
        for side, fn in (("native", native), ("python", python)):
            target = setup()
            start = time.perf_counter()
            results[side] = fn(target)
            best[side] = min(best[side], time.perf_counter() - start)
            layers[side] = layer_snapshot(target)
    return best, results, layers


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--scale", type=float, default=1.0)
    ap.add_argument("--rounds", type=int, default=2)
    args = ap.parse_args()
    work = tempfile.mkdtemp(prefix="qm_bench_merge.")
    try:
        src = os.path.join(work, "src")
        make_source(src, args.scale)

        def empty():
            t = os.path.join(work, "t")
            shutil.rmtree(t, ignore_errors=True)
            qm.init(t)
            return t

        def copy():
            t = os.path.join(work, "t")
            shutil.rmtree(t, ignore_errors=True)
            shutil.copytree(src, t)
            return t

        for label, setup in [("into an empty store", empty), ("into a copy of itself", copy)]:
            best, results, layers = timed_pair(lambda t: qm.merge_absorb(src, t),
                                               lambda t: python_merge(src, t), setup, args.rounds)
            assert list(results["native"].values()) == results["python"], results
            assert layers["native"] == layers["python"]
            print(f"merge_absorb {label}: native {best['native']:.3f} s (build_index included), "
                  f"python {best['python']:.3f} s, ratio {best['python'] / best['native']:.1f}x  "
                  f"{results['native']}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
