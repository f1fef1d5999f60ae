"""The token index's heavy paths, each against its peer in the same run:

- token_index_build_binary_index of tokenizer tok0 of the reference store (10^5 and 10^6
  entries) against the peer py_token_bin.py of ../shared/peers, run as a child process
  each round and interleaved with the module, beside the floor of read() of the numbered
  files and a write of the file's size (skipped without ../shared); the generated store
  below is built too, and checked against a Python builder byte for byte;
- generate_forget_set through a fresh binary index against the lines builder (the same
  call with the index made stale) on the same store;
- token_index_revoke_by_sources of 1% of the entries against a pure-Python equivalent;
- lookup_source_keys of one key against collect_entries_by_sources of the same key, timed
  in C++ by $QM_BENCH_DIR/token_lookup_bench (skipped when it is not built).

    QM_NATIVE_PATH=build/<dir> .venv/bin/python bench/bench_tokens.py [--entries N]
        [--docs 100000]
"""

import argparse
import json
import os
import random
import struct
import subprocess
import tempfile

import shutil

from common import (best_of, hardware_floor, interleaved, load_native, peer_seconds, peers_dir,
                    reference_store, report, store_copy, warm)

TOKENIZER = "t"


def write_store(root, entries, files, sections, seed=7):
    """Numbered files in the sorted-member form the merge writes; every entry names one
    or two of `sections` section hashes. Returns the hashes."""
    rng = random.Random(seed)
    hashes = ["%064x" % rng.getrandbits(256) for _ in range(sections)]
    merged = os.path.join(root, ".qm", "token-index." + TOKENIZER)
    os.makedirs(merged)
    per = entries // files
    for f in range(files):
        lines = []
        for _ in range(per):
            src = [rng.choice(hashes)]
            if rng.random() < 0.3:
                src.append(rng.choice(hashes))
            lines.append('{"revoked":%s,"sources":[%s],"token_count":%d,"tokenizer":"%s"}\n' % (
                "true" if rng.random() < 0.05 else "false", ",".join('"%s"' % s for s in src),
                rng.randrange(1, 5000), TOKENIZER))
        with open(os.path.join(merged, "%03d" % (f + 1)), "w") as out:
            out.writelines(lines)
    return hashes


def numbered_files(root):
    merged = os.path.join(root, ".qm", "token-index." + TOKENIZER)
    names = [(int(n.lstrip("+")), n) for n in os.listdir(merged)
             if n.lstrip("+").isdigit() and n.count("+") <= 1 and not n.startswith("++")]
    return [(num, os.path.join(merged, n)) for num, n in sorted(names, key=lambda p: p[0])]


def is_entry(v):
    return (isinstance(v, dict) and isinstance(v.get("token_count"), int)
            and not isinstance(v.get("token_count"), bool) and v["token_count"] >= 0
            and isinstance(v.get("sources"), list)
            and all(isinstance(s, str) for s in v["sources"])
            and isinstance(v.get("tokenizer"), str) and isinstance(v.get("revoked"), bool))


HEX = set("0123456789abcdefABCDEF")


def python_build(root):
    """The peer of token_index_build_binary_index: the same file, in Python."""
    entries = bytearray()
    postings = {}
    count = 0
    for number, path in numbered_files(root):
        with open(path, "rb") as f:
            data = f.read()
        pos = 0
        for line in data.split(b"\n"):
            start = pos
            pos += len(line) + 1
            if not line:
                continue
            try:
                v = json.loads(line)
            except ValueError:
                continue
            if not is_entry(v):
                continue
            entries += struct.pack("<HIIB5x", number, start, len(line), 1 if v["revoked"] else 0)
            for s in v["sources"]:
                if len(s) == 64 and set(s) <= HEX:
                    postings.setdefault(bytes.fromhex(s), []).append(count)
            count += 1
    keys = sorted(postings)
    postings_offset = 64 + len(entries)
    body = bytearray()
    fanout = [0] * 256
    prev = None
    for k in keys:
        if k[0] != prev:
            fanout[k[0]] = postings_offset + len(body)
            prev = k[0]
        idx = postings[k]
        body += k + struct.pack("<H%dI" % len(idx), len(idx), *idx)
    fanout_offset = postings_offset + len(body)
    header = b"QMIDXTI01" + struct.pack("<IIIIII", 1, count, len(keys), 64, postings_offset,
                                        fanout_offset) + bytes(31)
    with open(os.path.join(root, ".qm", "token-index.%s.bin" % TOKENIZER), "wb") as f:
        f.write(header + entries + body + struct.pack("<256Q", *fanout))
    return count, len(keys)


def python_revoke(root, targets):
    """The peer of token_index_revoke_by_sources."""
    total = 0
    for _, path in numbered_files(root):
        values = []
        with open(path, "rb") as f:
            for line in f.read().split(b"\n"):
                line = line[:-1] if line.endswith(b"\r") else line
                if not line:
                    continue
                try:
                    values.append(json.loads(line))
                except ValueError:
                    pass
        changes = 0
        for i, v in enumerate(values):
            if is_entry(v) and any(s in targets for s in v["sources"]):
                values[i] = {"revoked": not v["revoked"], "sources": v["sources"],
                             "token_count": v["token_count"], "tokenizer": v["tokenizer"]}
                changes += 1
        if changes:
            with open(path, "w", encoding="utf-8") as f:
                f.writelines(json.dumps(v, sort_keys=True, separators=(",", ":"),
                                        ensure_ascii=False) + "\n" for v in values)
            total += changes
    return total


def make_stale(root):
    """Pushes the binary index's time back, so a numbered file is newer than it."""
    path = os.path.join(root, ".qm", "token-index.%s.bin" % TOKENIZER)
    st = os.stat(path)
    os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns - 10**10))


def make_fresh(root):
    path = os.path.join(root, ".qm", "token-index.%s.bin" % TOKENIZER)
    now = max(os.stat(p).st_mtime_ns for _, p in numbered_files(root)) + 10**9
    os.utime(path, ns=(now, now))


def row(name, native, peer, peer_name):
    print(f"{name:<34} native {native * 1e3:9.2f} ms   {peer_name} {peer * 1e3:10.2f} ms   "
          f"ratio {peer / native:8.1f}x")


def reference_build(qm, peers, docs, rounds):
    """token_index_build_binary_index against py_token_bin.py on the reference store's
    first tokenizer, in a copy of its merged folder (the build writes beside it)."""
    store = reference_store(docs)
    merged = os.path.join(store, ".qm", "token-index.tok0")
    inputs = sorted(os.path.join(merged, n) for n in os.listdir(merged))
    for path in inputs:
        warm(path)
    work = store_copy(store, ["token-index.tok0"])
    out_dir = os.path.join(work, "peer-out")
    os.makedirs(out_dir)
    try:
        built = os.path.join(work, ".qm", "token-index.tok0.bin")
        peer_bin = os.path.join(out_dir, "tok0.bin")
        qm.token_index_build_binary_index(work, "tok0")
        size = os.path.getsize(built)
        peer = [os.path.join(peers, "py_token_bin.py"), store, "tok0", "--out", peer_bin]
        times = interleaved({
            "token_index_build_binary_index": lambda: qm.token_index_build_binary_index(work, "tok0"),
            "py_token_bin.py": lambda: peer_seconds(peer),
            "floor read()+write": lambda: hardware_floor(inputs, size, out_dir),
        }, rounds)
        with open(built, "rb") as a, open(peer_bin, "rb") as b:
            same = a.read() == b.read()
        print(f"reference store {docs}, tokenizer tok0: {len(inputs)} numbered files, "
              f"{sum(os.path.getsize(p) for p in inputs) / 1e6:.0f} MB, a {size / 1e6:.1f} MB "
              f"index identical to the peer's: {same}")
        report(times, "py_token_bin.py")
        print("  target: token_index_build_binary_index >= 30x py_token_bin.py")
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--entries", type=int, default=1_000_000)
    parser.add_argument("--files", type=int, default=100)
    parser.add_argument("--sections", type=int, default=10_000)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--docs", type=int, action="append",
                        help="reference store size for the build (10**5, 10**6); both by default")
    args = parser.parse_args()
    qm = load_native()

    peers = peers_dir()
    if peers is None:
        print("token_index_build_binary_index: skipped, it needs the peers in ../shared/peers "
              "(or $QM_PEERS)")
    else:
        print(f"cores: {os.cpu_count()}; the build and the peer each run on one thread")
        for docs in args.docs or [10**5, 10**6]:
            reference_build(qm, peers, docs, args.rounds)

    with tempfile.TemporaryDirectory() as root:
        hashes = write_store(root, args.entries, args.files, args.sections)
        print(f"store: {args.entries} entries in {args.files} numbered files, "
              f"{args.sections} sections; cores: {os.cpu_count()}")

        py_counts = python_build(root)
        py_bytes = open(os.path.join(root, ".qm", "token-index.t.bin"), "rb").read()
        nat_counts = qm.token_index_build_binary_index(root, "t")
        assert nat_counts == "entries=%d, sources=%d" % py_counts, (nat_counts, py_counts)
        assert open(os.path.join(root, ".qm", "token-index.t.bin"), "rb").read() == py_bytes

        make_fresh(root)
        fresh, bits_bin = best_of(lambda: qm.generate_forget_set(root, "t"), args.rounds * 3)
        make_stale(root)
        lines, bits_lines = best_of(lambda: qm.generate_forget_set(root, "t"), args.rounds)
        assert bits_bin == bits_lines
        row("generate_forget_set (index/lines)", fresh, lines, "lines ")

        targets = set(hashes[: max(1, args.sections // 100)])
        nat_rev, n1 = best_of(lambda: qm.token_index_revoke_by_sources(root, "t", targets), 2)
        py_rev, n2 = best_of(lambda: python_revoke(root, targets), 2)
        assert n1 == n2, (n1, n2)
        row(f"token_index_revoke_by_sources ({n1 / args.entries:.1%})", nat_rev, py_rev, "python")

        bench_dir = os.environ.get("QM_BENCH_DIR")
        exe = os.path.join(bench_dir or "", "token_lookup_bench")
        if bench_dir and os.path.exists(exe):
            qm.token_index_build_binary_index(root, "t")
            make_fresh(root)
            out = subprocess.run([exe, root, "t", hashes[0]], check=True, capture_output=True,
                                 text=True).stdout
            r = json.loads(out.strip().splitlines()[-1])
            print(f"{'lookup_source_keys (one key)':<34} native {r['lookup_us']:9.3f} us   "
                  f"collect {r['collect_us'] / 1e3:10.2f} ms   ratio "
                  f"{r['collect_us'] / r['lookup_us']:8.0f}x   ({r['found']} entries)")
        else:
            print("lookup_source_keys: build with -DQM_BUILD_BENCH=ON (bench/run.sh) to time it")


if __name__ == "__main__":
    main()
