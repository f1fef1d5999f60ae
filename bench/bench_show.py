"""The show queries against pure-Python scans of the same store, and show_by_author's
index road against its own scanning road.

Builds one store (256 shards per layer; 10^5 sections, 10^6 document-index records, and
authors that each have a few sections), then times, per query, the native call (Python
dicts out), the same scan in pure Python in this process (read each file, json.loads each
line, filter) and that Python scan spread over a pool of as many processes as cores, one
file per task.

    QM_NATIVE_PATH=build/<dir> .venv/bin/python bench/bench_show.py [--sections N]
"""

import argparse
import hashlib
import json
import multiprocessing
import os
import random
import struct
import sys
import tempfile

from common import (best_of, compact, content_hash, jsonl_values, load_native,  # noqa: E402
                    write_author_layer, write_shards)

LICENSES = ["MIT", "Apache-2.0", "BSD-3-Clause", "GPL-3.0", "CC-BY-4.0", "CC0-1.0",
            "MPL-2.0", "LGPL-2.1", "ISC", "Unlicense"] + [f"Custom-{i}" for i in range(10)]




def build_store(root, sections, documents, authors, seed=7):
    """The layers in the exact form the writers leave them. Returns (author names with
    their section count, section hashes, licence counts)."""
    rng = random.Random(seed)
    qm_dir = os.path.join(root, ".qm")
    ids = write_author_layer(qm_dir, authors, lambda i: f"Author {i}")

    hashes = []
    per_author = [0] * authors
    licence_count = {}
    lines = {}
    for i in range(sections):
        owners = rng.sample(range(authors), rng.choice((1, 1, 2)))
        for o in owners:
            per_author[o] += 1
        lic = LICENSES[min(int(rng.expovariate(0.35)), len(LICENSES) - 1)]
        licence_count[lic] = licence_count.get(lic, 0) + 1
        section = {"path": f"corpus/part-{i:06d}.jsonl", "authors": [ids[o] for o in owners],
                   "contributors": [], "license": lic, "year": str(2000 + i % 25)}
        h = content_hash(section)
        hashes.append(h)
        lines.setdefault(h[:2], []).append(compact(
            {"section_hash": h, "path": section["path"], "authors": section["authors"],
             "contributors": [], "license": lic, "year": section["year"]}) + "\n")
    write_shards(os.path.join(qm_dir, "sections"), lines)

    lines = {}
    for i in range(documents):
        lh = hashlib.sha256(b"line %d" % i).hexdigest()
        sources = [hashes[rng.randrange(sections)]]
        if rng.random() < 0.1:
            sources.append(hashes[rng.randrange(sections)])
        lines.setdefault(lh[:2], []).append(compact(
            {"file": f"data/shard-{i % 64:02d}.jsonl", "line_hash": lh, "revoked": False,
             "sources": sources}) + "\n")
    write_shards(os.path.join(qm_dir, "document-index"), lines)
    os.makedirs(os.path.join(qm_dir, "index"), exist_ok=True)
    return per_author, hashes, licence_count


def write_index_bin(root):
    """index.bin as build_index writes it (shard references only), for when build_index
    is not available."""
    qm_dir = os.path.join(root, ".qm")
    source_shards = {}
    for line in iter_layer(os.path.join(qm_dir, "document-index")):
        for s in line["sources"]:
            source_shards.setdefault(s, set()).add(int(line["line_hash"][:2], 16))
    refs = {}
    for line in iter_layer(os.path.join(qm_dir, "sections")):
        h = line["section_hash"]
        refs[h] = sorted(source_shards.get(h, ()))
        for a in line["authors"]:
            refs.setdefault(a, set()).add(int(h[:2], 16))
    records = sorted((bytes.fromhex(k), sorted(v)) for k, v in refs.items())
    body = []
    slots = [0] * 256
    position = 24
    for key, shards in records:
        if slots[key[0]] == 0:
            slots[key[0]] = position
        payload = b"".join(bytes([0, s]) for s in shards)
        body.append(key + struct.pack("<H", len(payload)) + payload)
        position += 34 + len(payload)
    with open(os.path.join(qm_dir, "index.bin"), "wb") as f:
        f.write(b"QMIDXF02" + struct.pack("<IIQ", len(records), 0, position))
        f.write(b"".join(body))
        f.write(b"".join(struct.pack("<Q", s) for s in slots))


def iter_layer(layer):
    for name in os.listdir(layer):
        path = os.path.join(layer, name)
        if os.path.isfile(path):
            with open(path, "rb") as f:
                for raw in f.read().split(b"\n"):
                    if raw:
                        yield json.loads(raw)


# --- the pure-Python peers ----------------------------------------------------------------


def layer_files(root, layer):
    d = os.path.join(root, ".qm", layer)
    return [os.path.join(d, n) for n in os.listdir(d) if os.path.isfile(os.path.join(d, n))]


def authors_in(args):
    path, name = args
    return [v["id"] for v in jsonl_values(path) if v.get("name") == name]


def sections_of_authors(args):
    path, ids = args
    return [v["section_hash"] for v in jsonl_values(path) if not ids.isdisjoint(v["authors"])]


def sections_of_license(args):
    path, lic = args
    return [v["section_hash"] for v in jsonl_values(path) if v["license"] == lic]


def documents_of(args):
    path, hashes = args
    return [{"file": v["file"], "line_hash": v["line_hash"], "sources": v["sources"]}
            for v in jsonl_values(path) if not hashes.isdisjoint(v["sources"])]


def scan(root, layer, fn, arg, pool):
    tasks = [(p, arg) for p in layer_files(root, layer)]
    parts = pool.map(fn, tasks, chunksize=1) if pool else map(fn, tasks)
    return [x for part in parts for x in part]


def py_by_author(root, name, pool=None):
    ids = frozenset(scan(root, "authors", authors_in, name, pool))
    hashes = frozenset(scan(root, "sections", sections_of_authors, ids, pool))
    return scan(root, "document-index", documents_of, hashes, pool) if hashes else []


def py_by_section(root, h, pool=None):
    return scan(root, "document-index", documents_of, frozenset([h]), pool)


def py_by_license(root, lic, pool=None):
    hashes = frozenset(scan(root, "sections", sections_of_license, lic, pool))
    return scan(root, "document-index", documents_of, hashes, pool) if hashes else []


def key(records):
    return sorted(compact(r) for r in records)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sections", type=int, default=100_000)
    parser.add_argument("--documents", type=int, default=1_000_000)
    parser.add_argument("--authors", type=int, default=30_000)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--store", help="build the store here, or reuse the one found there")
    args = parser.parse_args()
    qm = load_native()
    cores = len(os.sched_getaffinity(0))

    with tempfile.TemporaryDirectory() as scratch:
        root = args.store or scratch
        meta = os.path.join(root, "store.json")
        if os.path.exists(meta):
            with open(meta) as f:
                per_author, hashes, licences = json.load(f)
        else:
            per_author, hashes, licences = build_store(root, args.sections, args.documents,
                                                       args.authors)
            with open(meta, "w") as f:
                json.dump([per_author, hashes, licences], f)
        index_bin = os.path.join(root, ".qm", "index.bin")
        if os.path.exists(index_bin):
            os.remove(index_bin)
        few = next(i for i, n in enumerate(per_author) if n == 4)
        author = f"Author {few}"
        section = hashes[len(hashes) // 2]
        licence = sorted(licences, key=lambda lic: abs(licences[lic] - args.sections // 20))[0]
        print(f"store: {args.sections} sections, {args.documents} document-index records, "
              f"{args.authors} authors, 256 shards per layer; {cores} cores")
        print(f"queries: {author!r} ({per_author[few]} sections), one section, licence "
              f"{licence!r} ({licences[licence]} sections)")

        cases = [
            ("show_by_author", lambda: qm.show_by_author(root, author),
             lambda pool=None: py_by_author(root, author, pool)),
            ("show_by_section", lambda: qm.show_by_section(root, section),
             lambda pool=None: py_by_section(root, section, pool)),
            ("show_by_license", lambda: qm.show_by_license(root, licence),
             lambda pool=None: py_by_license(root, licence, pool)),
        ]
        print(f"{'query':<16} {'records':>8} {'native ms':>10} {'python ms':>10} "
              f"{'pool ms':>9} {'vs python':>10} {'vs pool':>8}")
        with multiprocessing.Pool(cores) as pool:
            pool.map(len, [[0]] * cores * 4)  # workers started before any timing
            for name, native, python in cases:
                t_native, got = best_of(native, args.repeat)
                t_python, want = best_of(python, max(1, args.repeat // 2))
                t_pool, pooled = best_of(lambda: python(pool), args.repeat)
                assert key(got) == key(want) == key(pooled), name
                print(f"{name:<16} {len(got):>8} {t_native * 1e3:>10.2f} {t_python * 1e3:>10.1f} "
                      f"{t_pool * 1e3:>9.1f} {t_python / t_native:>9.1f}x "
                      f"{t_pool / t_native:>7.1f}x")

        print(f"threads of this process (pool included): {len(os.listdir('/proc/self/task'))}")
        t_scan, scanned = best_of(lambda: qm.show_by_author(root, author), args.repeat)
        try:
            qm.build_index(root)
            how = "build_index"
        except (NotImplementedError, RuntimeError):
            write_index_bin(root)
            how = "written by the bench"
        t_index, indexed = best_of(lambda: qm.show_by_author(root, author), args.repeat * 4)
        assert key(indexed) == key(scanned)
        print(f"show_by_author, index road (index.bin {how}) against scan road: "
              f"{t_index * 1e3:.2f} ms vs {t_scan * 1e3:.2f} ms, {t_scan / t_index:.1f}x")


if __name__ == "__main__":
    sys.exit(main())
