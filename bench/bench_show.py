"""The show queries, the token query's numbered-file road and lookup_document / blame
against the peers of ../shared/peers on the reference stores, round by round.

- show_by_license (about 3x10^4 records, 10^5 store): the module in this process against
  py_show.py single and --pool N, run as child processes each round (pool start-up inside
  their own timing).
- show_by_author_token, numbered-file road (10^5 store, no token binary index): the
  module pinned to 1 and to N cores, each in a child process, against the same query in
  pure Python (this file's --peer-token), single and on a pool of N processes.
- lookup_document and blame on the 10^6 store (shards of about 1 MB): per call, against
  the C read() of a shard (scan_shards.c, one thread, over the 256 shards).
- show_by_section over records whose file names are per-part names
  (/corpus/000000000001/a.jsonl: same length, same first and last eight bytes) against
  the same count of records with distinct names of another shape, on stores built here
  (needs no peers): the recurring-text table of the result must not cluster them.

Everything runs on the same N cores (os.sched_setaffinity, inherited by the children).

    QM_BENCH_DATA=/work/bench-data QM_NATIVE_PATH=build/bench .venv/bin/python \
        bench/bench_show.py [--cores 6] [--rounds 7]
"""

import argparse
import hashlib
import json
import multiprocessing as mp
import os
import re
import subprocess
import sys
import tempfile
import time

from common import (c_floor, compact, interleaved, load_native, min_median,  # noqa: E402
                    peer_seconds, reference_store, report, require_peers, write_shards)

HERE = os.path.abspath(__file__)


# --- the pure-Python token query (the peer of the numbered-file road) --------------------


def _values(path):
    with open(path, "rb") as f:
        data = f.read()
    for piece in data.split(b"\n"):
        if piece.endswith(b"\r"):
            piece = piece[:-1]
        if piece:
            try:
                yield json.loads(piece)
            except ValueError:
                pass


def _files(root, layer):
    d = os.path.join(root, ".qm", layer)
    return sorted(e.path for e in os.scandir(d) if e.is_file()) if os.path.isdir(d) else []


def _authors(args):
    path, name = args
    return [v["id"] for v in _values(path) if isinstance(v, dict) and v.get("name") == name]


def _sections(args):
    path, ids = args
    return [v["section_hash"] for v in _values(path)
            if isinstance(v, dict) and not ids.isdisjoint(v.get("authors") or ())]


def _entries(args):
    lines, hashes = args
    out = []
    for raw in lines:
        try:
            v = json.loads(raw)
        except ValueError:
            continue
        if (isinstance(v, dict) and type(v.get("token_count")) is int and v.get("revoked") is False
                and isinstance(v.get("sources"), list) and not hashes.isdisjoint(v["sources"])):
            out.append({"revoked": False, "sources": v["sources"],
                        "token_count": v["token_count"], "tokenizer": v["tokenizer"]})
    return out


def py_token(root, name, tokenizer, mapper):
    ids = frozenset(x for part in mapper(_authors, [(p, name) for p in _files(root, "authors")])
                    for x in part)
    hashes = frozenset(x for part in mapper(_sections, [(p, ids) for p in _files(root, "sections")])
                       for x in part)
    d = os.path.join(root, ".qm", f"token-index.{tokenizer}")
    tasks = []
    for n in sorted(os.listdir(d)):
        with open(os.path.join(d, n), "rb") as f:
            lines = [p for p in f.read().split(b"\n") if p]
        tasks += [(lines[i:i + 20000], hashes) for i in range(0, len(lines), 20000)]
    entries = [e for part in mapper(_entries, tasks) for e in part]
    return {"total_tokens": sum(e["token_count"] for e in entries),
            "document_count": len(entries), "entries": entries}


def peer_token_main(root, name, tokenizer, pool):
    start = time.perf_counter()
    if pool:
        with mp.get_context("fork").Pool(pool) as p:
            got = py_token(root, name, tokenizer, p.map)
    else:
        got = py_token(root, name, tokenizer, map)
    print(f"{got['document_count']} entries; {time.perf_counter() - start:.4f} s")


def native_token_main(root, name, tokenizer):
    qm = load_native()
    qm.show_by_author_token(root, name, tokenizer)  # the pool started outside the timing
    start = time.perf_counter()
    got = qm.show_by_author_token(root, name, tokenizer)
    print(f"{got['document_count']} entries; {time.perf_counter() - start:.4f} s")


def child(argv, cores):
    """A side that runs this file in a child pinned to `cores` and returns its seconds."""
    def run():
        return peer_seconds([HERE, *argv]) if cores is None else float(re.findall(
            r"([0-9.]+) s\b", subprocess.run(["taskset", "-c", cores, sys.executable, HERE, *argv],
                                             check=True, capture_output=True, text=True).stdout)[-1])
    return run


def read_floor_per_shard(scan_shards, layer):
    """Seconds for one shard: scan_shards' one-thread read() of the layer, per file."""
    out = subprocess.run([scan_shards, layer, "5", "1"], check=True, capture_output=True,
                         text=True).stdout
    # Both read() variants run on one thread here; the faster of the two is the floor.
    per_file = [float(m.group(1)) for m in re.finditer(
        r"^read, [^\n]*?\s1\s+[0-9.]+\s+\[[^]]*\]\s+([0-9.]+)", out, re.M)]
    if per_file:
        return min(per_file) * 1e-6
    raise RuntimeError(out)


# --- file names that look alike to a hash of their ends ------------------------------------


def names_store(qm, root, names, section):
    """A store whose document-index holds one record of `section` per file name."""
    qm.init(root)
    lines = {}
    for i, name in enumerate(names):
        lh = hashlib.sha256(b"line %d" % i).hexdigest()
        lines.setdefault(lh[:2], []).append(compact(
            {"file": name, "line_hash": lh, "revoked": False, "sources": [section]}) + "\n")
    write_shards(os.path.join(root, ".qm", "document-index"), lines)
    return root


def bench_file_names(qm, count, rounds):
    section = hashlib.sha256(b"section").hexdigest()
    per_part = ["/corpus/%012d/a.jsonl" % i for i in range(count)]
    # As long as the per-part names, but differing in their first bytes.
    distinct = [hashlib.sha256(b"%d" % i).hexdigest()[:22] + ".jsonl" for i in range(count)]
    assert {len(n) for n in per_part} == {len(n) for n in distinct}
    with tempfile.TemporaryDirectory(prefix="qm_bench_names_") as tmp:
        roots = {"per-part names": names_store(qm, os.path.join(tmp, "per-part"), per_part,
                                               section),
                 "distinct names": names_store(qm, os.path.join(tmp, "distinct"), distinct,
                                               section)}
        for root in roots.values():
            assert len(qm.show_by_section(root, section)) == count
        print(f"\nshow_by_section, {count} records, one file name each: {per_part[1]} ... "
              f"against {distinct[1]} ...")
        times = interleaved({name: (lambda r=root: qm.show_by_section(r, section) and None)
                             for name, root in roots.items()}, rounds)
    report(times, "distinct names")
    (part_min, part_med), (distinct_min, distinct_med) = (min_median(times["per-part names"]),
                                                          min_median(times["distinct names"]))
    print(f"  per-part / distinct: x{part_min / distinct_min:.2f} / x{part_med / distinct_med:.2f}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cores", type=int, default=6)
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--peer-token", nargs=3, metavar=("ROOT", "NAME", "TOKENIZER"))
    ap.add_argument("--native-token", nargs=3, metavar=("ROOT", "NAME", "TOKENIZER"))
    ap.add_argument("--pool", type=int, default=0)
    ap.add_argument("--names", type=int, default=20000,
                    help="records of the file-name row")
    a = ap.parse_args()
    if a.peer_token:
        return peer_token_main(*a.peer_token, a.pool)
    if a.native_token:
        return native_token_main(*a.native_token)

    cores = sorted(os.sched_getaffinity(0))[:a.cores]
    os.sched_setaffinity(0, cores)  # before the module's pool starts: it sizes itself by this
    n = len(cores)
    core_list = ",".join(map(str, cores))
    qm = load_native()
    print(f"cores: {n} ({core_list}); rounds: {a.rounds}; times min / median")
    bench_file_names(qm, a.names, a.rounds)

    peers = require_peers("bench_show")
    small, large = reference_store(10**5), reference_store(10**6)
    py_show = os.path.join(peers, "py_show.py")

    licence = "mit"
    records = len(qm.show_by_license(small, licence))
    print(f"\nshow_by_license {licence!r}, {records} records, store-100000")
    times = interleaved({
        "module": lambda: qm.show_by_license(small, licence) and None,
        "py_show.py single": lambda: peer_seconds([py_show, small, "license", licence]),
        f"py_show.py --pool {n}": lambda: peer_seconds(
            [py_show, small, "license", licence, "--pool", str(n)]),
    }, a.rounds)
    report(times, "module")

    name = json.loads(qm.author_query(small, None, None)[0])["name"]
    tok = "tok0"
    assert not os.path.exists(os.path.join(small, ".qm", f"token-index.{tok}.bin"))
    got = qm.show_by_author_token(small, name, tok)
    print(f"\nshow_by_author_token {name!r} {tok}, numbered-file road, "
          f"{got['document_count']} entries, store-100000")
    args = [small, name, tok]
    times = interleaved({
        f"module on {n} cores": child(["--native-token", *args], core_list),
        "module on 1 core": child(["--native-token", *args], str(cores[0])),
        "python single": child(["--peer-token", *args], None),
        f"python --pool {n}": child(["--peer-token", *args, "--pool", str(n)], None),
    }, a.rounds)
    report(times, f"module on {n} cores")

    layer = os.path.join(large, ".qm", "document-index")
    scan_shards = c_floor("scan_shards")
    hashes = []
    for shard in sorted(os.listdir(layer))[::8]:
        path = os.path.join(layer, shard)
        if os.path.isfile(path):
            with open(path, "rb") as f:
                first = f.readline()
            hashes.append(json.loads(first)["line_hash"])
    data_lines = {}
    with open(os.path.join(large, "data.jsonl"), "rb") as f:
        for i, line in enumerate(f):
            if i >= 64:
                break
            data_lines[len(data_lines)] = line.decode().rstrip("\n")
    print(f"\nlookup_document / blame per call, store-1000000 ({len(hashes)} shards, "
          f"about {os.path.getsize(os.path.join(layer, '00')) / 1e6:.2f} MB each)")

    def per_call(fn, items):
        def run():
            start = time.perf_counter()
            for x in items:
                fn(x)
            return (time.perf_counter() - start) / len(items)
        return run

    times = interleaved({
        "lookup_document": per_call(lambda h: qm.lookup_document(large, h), hashes),
        "blame": per_call(lambda line: qm.blame(large, "data.jsonl", line),
                          list(data_lines.values())),
        "C read() of one shard": lambda: read_floor_per_shard(scan_shards, layer),
    }, a.rounds)
    report(times, "C read() of one shard", unit=1e6, suffix="us")
    found = sum(1 for line in data_lines.values() if qm.blame(large, "data.jsonl", line))
    print(f"  blame found records for {found} of {len(data_lines)} data lines")


if __name__ == "__main__":
    sys.exit(main())
