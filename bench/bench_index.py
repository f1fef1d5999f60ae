"""build_index against a pure-Python build doing the same reads and writes, and one
lookup in the index.bin it wrote (through the C++ benchmark binary_index_bench).

The store: 10^4 authors named by 10^5 sections, 10^6 document-index records, one
tokenizer with 10^6 entries in ten numbered files, and a data file of 10^5 lines.

    QM_NATIVE_PATH=build/<dir> QM_BENCH_DIR=build/<dir> .venv/bin/python bench/bench_index.py
    [--scale 0.1]
"""

import argparse
import json
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile

from common import best_of, jsonl_values, load_native  # noqa: E402


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def hex_hash(rng):
    return "%064x" % rng.getrandbits(256)


def write_sharded(layer, lines_by_shard):
    os.makedirs(layer, exist_ok=True)
    for shard, lines in lines_by_shard.items():
        with open(os.path.join(layer, shard), "w", encoding="utf-8") as f:
            f.writelines(lines)


def make_store(root, authors, sections, documents, tokens, data_lines):
    rng = random.Random(11)
    qm = os.path.join(root, ".qm")
    author_ids = [hex_hash(rng) for _ in range(authors)]
    section_hashes = [hex_hash(rng) for _ in range(sections)]

    shards = {}
    for h in section_hashes:
        rec = {"section_hash": h, "path": "corpus/%s.txt" % h[:12],
               "authors": rng.sample(author_ids, rng.randint(1, 3)), "contributors": [],
               "license": "MIT", "year": "2024"}
        shards.setdefault(h[:2], []).append(compact(rec) + "\n")
    write_sharded(os.path.join(qm, "sections"), shards)

    shards = {}
    for _ in range(documents):
        h = hex_hash(rng)
        rec = {"file": "data.jsonl", "line_hash": h, "revoked": False,
               "sources": rng.sample(section_hashes, rng.randint(1, 2))}
        shards.setdefault(h[:2], []).append(compact(rec) + "\n")
    write_sharded(os.path.join(qm, "document-index"), shards)
    os.makedirs(os.path.join(qm, "authors"), exist_ok=True)
    os.makedirs(os.path.join(qm, "index"), exist_ok=True)

    merged = os.path.join(qm, "token-index.tok")
    os.makedirs(merged)
    per_file = max(1, tokens // 10)
    for n in range(10):
        with open(os.path.join(merged, "%03d" % (n + 1)), "w", encoding="utf-8") as f:
            for _ in range(per_file):
                f.write(compact({"token_count": rng.randrange(1, 5000),
                                 "sources": rng.sample(section_hashes, rng.randint(1, 2)),
                                 "tokenizer": "tok", "revoked": False}) + "\n")

    with open(os.path.join(root, "data.jsonl"), "w", encoding="utf-8") as f:
        for i in range(data_lines):
            f.write(compact({"i": i, "text": "line %d" % i}) + "\n")
    return section_hashes, author_ids


# --- the pure-Python build ------------------------------------------------------------------


def regular_files(d):
    if not os.path.isdir(d):
        return []
    return [os.path.join(d, n) for n in os.listdir(d) if os.path.isfile(os.path.join(d, n))]


def cuttable(text):
    b = text.encode("utf-8")
    return len(b) >= 2 and (len(b) == 2 or (b[2] & 0xC0) != 0x80)


def source_key(text):
    if not isinstance(text, str) or len(text) != 64:
        return None
    try:
        return bytes.fromhex(text)
    except ValueError:
        return None


def shard_byte(text):
    t = text[1:] if text.startswith("+") else text
    if not t or any(c not in "0123456789abcdefABCDEF" for c in t):
        return None
    v = int(t, 16)
    return v if v <= 255 else None


def numbered(merged):
    files = []
    for name in os.listdir(merged):
        n = name[1:] if name.startswith("+") else name
        if n.isdigit() and n.isascii():
            files.append((int(n), os.path.join(merged, name)))
    files.sort(key=lambda item: item[0])
    return files


def raw_lines(data):
    """(offset, line) by the binary-index rule: CR kept, runs of LF skipped."""
    pos, end = 0, len(data)
    while pos < end:
        nl = data.find(b"\n", pos)
        stop = end if nl < 0 else nl
        if stop > pos:
            yield pos, data[pos:stop]
        pos = end if nl < 0 else nl + 1


def write_index_bin(path, entries):
    entries.sort(key=lambda e: e[0])
    slots = [0] * 256
    body = []
    pos = 24
    prev = None
    for key, refs in entries:
        if key[0] != prev:
            slots[key[0]] = pos
            prev = key[0]
        payload = b"".join(refs)
        body.append(key + struct.pack("<H", len(payload)) + payload)
        pos += 34 + len(payload)
    with open(path, "wb") as f:
        f.write(b"QMIDXF02" + struct.pack("<IIQ", len(entries), 0, 0))
        f.write(b"".join(body))
        f.write(struct.pack("<256Q", *slots))
    with open(path, "r+b") as f:
        f.seek(16)
        f.write(struct.pack("<Q", pos))


def write_token_bin(qm, tokenizer):
    entries, postings = [], {}
    for number, path in numbered(os.path.join(qm, "token-index." + tokenizer)):
        with open(path, "rb") as f:
            data = f.read()
        for offset, line in raw_lines(data):
            try:
                v = json.loads(line)
            except ValueError:
                continue
            if not isinstance(v, dict) or not isinstance(v.get("sources"), list):
                continue
            i = len(entries)
            entries.append(struct.pack("<HIIB5x", number, offset, len(line),
                                       1 if v.get("revoked") else 0))
            for s in v["sources"]:
                key = source_key(s)
                if key is not None:
                    postings.setdefault(key, []).append(i)
    keys = sorted(postings)
    postings_offset = 64 + 16 * len(entries)
    records, slots, pos, prev = [], [0] * 256, postings_offset, None
    for key in keys:
        if key[0] != prev:
            slots[key[0]] = pos
            prev = key[0]
        ids = postings[key]
        records.append(key + struct.pack("<H%dI" % len(ids), len(ids), *ids))
        pos += 34 + 4 * len(ids)
    with open(os.path.join(qm, "token-index.%s.bin" % tokenizer), "wb") as f:
        f.write(b"QMIDXTI01" + struct.pack("<IIIIII", 1, len(entries), len(keys), 64,
                                           postings_offset, pos) + bytes(31))
        f.write(b"".join(entries))
        f.write(b"".join(records))
        f.write(struct.pack("<256Q", *slots))


def python_build(root, with_token_bin):
    qm = os.path.join(root, ".qm")
    source_shards = {}
    for path in regular_files(os.path.join(qm, "document-index")):
        for v in jsonl_values(path):
            if not isinstance(v, dict):
                continue
            sources, line_hash = v.get("sources"), v.get("line_hash")
            if not isinstance(sources, list) or not isinstance(line_hash, str):
                continue
            if not cuttable(line_hash):
                continue
            shard = line_hash[:2]
            for s in sources:
                if isinstance(s, str):
                    source_shards.setdefault(s, set()).add(shard)
    section_refs, author_shards = {}, {}
    for path in regular_files(os.path.join(qm, "sections")):
        for v in jsonl_values(path):
            if not isinstance(v, dict):
                continue
            h = v.get("section_hash")
            if not isinstance(h, str) or not cuttable(h):
                continue
            section_refs[h] = sorted(source_shards.get(h, ()))
            authors = v.get("authors")
            if isinstance(authors, list):
                for a in authors:
                    if isinstance(a, str) and cuttable(a):
                        author_shards.setdefault(a, set()).add(h[:2])
    groups = {}
    for a, shards in author_shards.items():
        groups.setdefault(a[:2], []).append(compact({"id": a, "refs": sorted(shards)}) + "\n")
    for h, refs in section_refs.items():
        groups.setdefault(h[:2], []).append(compact({"id": h, "refs": refs}) + "\n")
    index_dir = os.path.join(qm, "index")
    for path in regular_files(index_dir):
        os.remove(path)
    os.makedirs(index_dir, exist_ok=True)
    for name, lines in groups.items():
        tmp = os.path.join(index_dir, "." + name + ".tmp")
        with open(tmp, "w", encoding="utf-8") as f:
            f.writelines(lines)
        os.rename(tmp, os.path.join(index_dir, name))

    entries, where = [], {}
    for path in regular_files(index_dir):
        if os.path.splitext(path)[1]:
            continue
        for v in jsonl_values(path):
            key = source_key(v.get("id")) if isinstance(v, dict) else None
            if key is None:
                continue
            refs = v.get("refs")
            shard_refs = []
            if isinstance(refs, list):
                for r in refs:
                    b = shard_byte(r) if isinstance(r, str) else None
                    if b is not None:
                        shard_refs.append(bytes((0, b)))
            where[key] = len(entries)
            entries.append((key, shard_refs))
    token_lines = 0
    for tokenizer in ["tok"]:
        name = tokenizer.encode()
        for number, path in numbered(os.path.join(qm, "token-index." + tokenizer)):
            with open(path, "rb") as f:
                data = f.read()
            for offset, line in raw_lines(data):
                try:
                    v = json.loads(line)
                except ValueError:
                    continue
                if not isinstance(v, dict) or not isinstance(v.get("sources"), list):
                    continue
                token_lines += 1
                ref = b"\x01" + bytes((len(name),)) + name + struct.pack(
                    "<HII", number, offset, len(line))
                for s in v["sources"]:
                    key = source_key(s)
                    if key is None:
                        continue
                    if key in where:
                        entries[where[key]][1].append(ref)
                    else:
                        where[key] = len(entries)
                        entries.append((key, [ref]))
    write_index_bin(os.path.join(qm, "index.bin"), entries)
    if with_token_bin:
        write_token_bin(qm, "tok")
    data_files = [n for n in os.listdir(root) if n.rfind(".") > 0 and n.rsplit(".", 1)[1] == "jsonl"]
    if data_files:
        with open(os.path.join(root, data_files[0]), "rb") as f:
            data = f.read()
        starts = [0] + [i + 1 for i in range(len(data) - 1) if data[i] == 10]
        with open(os.path.join(qm, "index.bin"), "ab") as f:
            f.write(struct.pack("<I%dI" % len(starts), len(starts), *starts))
    return {"authors": len(author_shards), "sections": len(section_refs),
            "total": len(author_shards) + len(section_refs), "token_index_entries": token_lines}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--scale", type=float, default=1.0)
    args = parser.parse_args()
    s = args.scale
    sizes = dict(authors=int(10**4 * s), sections=int(10**5 * s), documents=int(10**6 * s),
                 tokens=int(10**6 * s), data_lines=int(10**5 * s))
    qm = load_native()
    base = tempfile.mkdtemp(prefix="qm_bench_index_")
    try:
        native_root = os.path.join(base, "native")
        python_root = os.path.join(base, "python")
        os.makedirs(native_root)
        print("store:", ", ".join("%s=%d" % kv for kv in sizes.items()))
        sections, _ = make_store(native_root, **sizes)
        shutil.copytree(native_root, python_root)

        native_s, native_counts = best_of(lambda: qm.build_index(native_root), 3)
        token_bin = os.path.exists(os.path.join(native_root, ".qm", "token-index.tok.bin"))
        python_s, python_counts = best_of(lambda: python_build(python_root, token_bin), 1)
        assert native_counts == python_counts, (native_counts, python_counts)
        same_bin = open(os.path.join(native_root, ".qm", "index.bin"), "rb").read() == open(
            os.path.join(python_root, ".qm", "index.bin"), "rb").read()
        print("counts:", native_counts)
        print("token binary index rebuilt by build_index:", token_bin)
        print("index.bin identical to the Python build's:", same_bin)
        print("build_index  native %.3f s  python %.3f s  ratio %.1fx (target >= 15x)"
              % (native_s, python_s, python_s / native_s))

        bench_dir = os.environ.get("QM_BENCH_DIR")
        exe = os.path.join(bench_dir, "binary_index_bench") if bench_dir else None
        if exe and os.path.exists(exe):
            keys = os.path.join(base, "keys.txt")
            with open(keys, "w") as f:
                f.write("\n".join(sections) + "\n")
            out = subprocess.run([exe, native_root, keys, "5"], check=True, capture_output=True,
                                 text=True).stdout
            figures = dict(line.split() for line in out.splitlines())
            size = os.path.getsize(os.path.join(native_root, ".qm", "index.bin"))
            print("lookup_binary_index in a %d-byte index.bin (target < 2000 ns):" % size)
            print("  %s stored keys at random: %s ns (first pass %s ns); absent keys: %s ns"
                  % (figures["keys"], figures["present_ns"], figures["first_pass_ns"],
                     figures["absent_ns"]))
            print("  one key repeated: %s ns; the %s keys of one bucket in turn: %s ns"
                  % (figures["hot_ns"], figures["bucket_keys"], figures["bucket_ns"]))
        else:
            print("lookup: set QM_BENCH_DIR to a build with -DQM_BUILD_BENCH=ON", file=sys.stderr)
    finally:
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main()
