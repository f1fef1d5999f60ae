"""The purges on the reference store, against the Python purge of the peers and the
hardware's floor.

On the reference store of ../shared/peers (10^3 authors, 10^4 sections of which 100 are
revoked, ROOT/data.jsonl of data lines of about 1.43 KB), at 10^5 and 10^6 records:

- purge_revoked of the whole data file, against py_purge.py in one process and with
  --pool (one process per core, pool start-up inside its time), and against the floor:
  the rewrite of read_tput.c ("rewrite -1%": map, split, write the kept runs, rename)
  plus SHA-256 of every line on all cores (sha_lines.c); and the same floor with its
  rename replacing a flushed copy of the data file, as the purge's rename replaces the
  data file. Each side purges its own fresh copy of the data file, made before its
  timing starts (the module's is also flushed to disk first; py_purge.py copies its own,
  unflushed).
- the revoked set alone: purge_revoked of a one-line data file on the same store, on 1
  core and on all, beside the revoked set of py_purge.py (its "set" phase).
- purge_by_author_indexd's dry run against show_by_author's index road, on the same
  shards, for a few authors, one call at a time.

Every round runs each side once, the sides interleaved; min and median are printed. The
shared store is only read: the module purges a store whose layers are hard links to the
reference store's files, with its own log, archive, authors (some marked revoked here)
and index.bin.

    QM_BENCH_DATA=/work/bench-data bash bench/run.sh purge
    (QM_PURGE_DOCS=100000 for one size, QM_PURGE_ROUNDS=N for the rounds)
"""

import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

from common import (c_floor, interleaved, load_native, min_median, peer_seconds,
                    reference_store, report, require_peers, warm)

PEERS = require_peers("bench_purge")
SIZES = [int(n) for n in os.environ.get("QM_PURGE_DOCS", "100000,1000000").split(",")]
AUTHORS_PROBED = 5


def linked_store(store, dest):
    """A store whose sections and document-index are hard links to `store`'s files (only
    read), with an authors layer of its own (copied, to be changed), an empty log and no
    index: what a purge or an index build writes lands here only."""
    src, qm_dir = os.path.join(store, ".qm"), os.path.join(dest, ".qm")
    for layer in ("sections", "document-index"):
        for folder, _, files in os.walk(os.path.join(src, layer)):
            target = os.path.join(qm_dir, os.path.relpath(folder, src))
            os.makedirs(target)
            for name in files:
                os.link(os.path.join(folder, name), os.path.join(target, name))
    shutil.copytree(os.path.join(src, "authors"), os.path.join(qm_dir, "authors"),
                    copy_function=shutil.copyfile)
    for folder, _, files in os.walk(os.path.join(qm_dir, "authors")):
        os.chmod(folder, 0o755)
        for name in files:
            os.chmod(os.path.join(folder, name), 0o644)
    open(os.path.join(qm_dir, "log"), "wb").close()
    return dest


def revoke_some_authors(root, count):
    """Marks the first author of `count` authors' shards revoked (in this store's own
    authors layer) and returns their names."""
    layer = os.path.join(root, ".qm", "authors")
    names = []
    for shard in sorted(os.listdir(layer))[:: max(1, len(os.listdir(layer)) // count)][:count]:
        path = os.path.join(layer, shard)
        with open(path) as f:
            lines = f.read().splitlines()
        author = json.loads(lines[0])
        author["revoked"] = True
        lines[0] = json.dumps(author, separators=(",", ":"), ensure_ascii=False)
        with open(path, "w") as f:
            f.write("\n".join(lines) + "\n")
        names.append(author["name"])
    return names


def clear_archive(root):
    shutil.rmtree(os.path.join(root, ".qm", "archive"), ignore_errors=True)


def floor_rewrite(data, out):
    """read_tput's "rewrite -1%" of the data file, one round: seconds."""
    done = subprocess.run([c_floor("read_tput"), data, "1", out], check=True,
                          capture_output=True, text=True).stdout
    row = next(line for line in done.splitlines() if line.startswith("rewrite -1% lines (write"))
    return float(row.split("[")[1].split()[0])


def floor_sha(data, cores):
    """sha_lines' SHA-256 of every line held in memory, on `cores` threads: seconds."""
    done = subprocess.run([c_floor("sha_lines"), data, "1", str(cores)], check=True,
                          capture_output=True, text=True).stdout
    want = "SHA256_Init/Update/Final" + (", threads" if cores > 1 else "")
    for line in done.splitlines():
        # Rows are the variant's name in 36 columns, then its thread count.
        if line[:36].rstrip() == want and line[36:].split()[0] == str(cores):
            return float(line.split("[")[1].split()[0])
    raise RuntimeError(f"no {cores}-thread row in the output of sha_lines:\n{done}")


def set_worker(root, one_line, cores, rounds):
    """Child process: the module's revoked set (a purge of a one-line file) on `cores`
    cores; prints the seconds of each round as JSON."""
    os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:cores])
    qm = load_native()  # after pinning: the pool sizes itself on first use
    with open(one_line, "rb") as f:
        line = f.read()
    data = one_line + ".%d" % cores
    times = []
    for _ in range(rounds):
        with open(data, "wb") as f:
            f.write(line)
        start = time.perf_counter()
        got = qm.purge_revoked(root, data, False)
        times.append(time.perf_counter() - start)
        assert got["kept"] + got["purged"] == 1, got
    clear_archive(root)
    print(json.dumps(times))


def set_seconds(root, one_line, cores):
    """One round of the module's revoked set on `cores` cores, in a child process pinned to
    them, so that the pool has as many threads as there are cores."""
    done = subprocess.run([sys.executable, os.path.abspath(__file__), "--set-worker", root,
                           one_line, str(cores), "1"], check=True, capture_output=True, text=True)
    return json.loads(done.stdout)[0]


def bench_size(qm, docs, rounds, cores, work):
    store = reference_store(docs)
    data = os.path.join(store, "data.jsonl")
    warm(data)
    root = linked_store(store, os.path.join(work, "root"))
    copies = os.path.join(work, "copies")
    os.makedirs(copies)
    print(f"== reference store of {docs} records: {os.path.getsize(data) / 1e6:.0f} MB of data "
          f"lines, {cores} cores, {rounds} rounds")

    # Each side purges its own copy of the data file, made before its timing starts.
    module_copy = os.path.join(copies, "module.jsonl")
    purged = {}

    def module_purge():
        shutil.copyfile(data, module_copy)
        # On disk before the timing starts, as the floor's source is: otherwise the copy's
        # writeback runs into the purge's own writes.
        os.sync()
        clear_archive(root)
        start = time.perf_counter()
        purged["purge_revoked"] = qm.purge_revoked(root, module_copy, False)["purged"]
        return time.perf_counter() - start

    def py_purge(name, pool):
        argv = [sys.executable, os.path.join(PEERS, "py_purge.py"), store, data, "--copy-to",
                os.path.join(copies, "py%d" % pool), "--pool", str(pool)]

        def run():
            out = subprocess.run(argv, check=True, capture_output=True, text=True).stdout
            purged[name] = int(re.search(r"purged (\d+)", out).group(1))
            return float(re.findall(r"total ([0-9.]+)", out)[-1])
        return run

    floor_out = os.path.join(copies, "floor.jsonl")
    floor_parts = {"rewrite -1% (read_tput.c)": [], "SHA-256, all cores (sha_lines.c)": []}

    def floor():
        rewrite = floor_rewrite(data, floor_out)
        sha = floor_sha(data, cores)
        floor_parts["rewrite -1% (read_tput.c)"].append(rewrite)
        floor_parts["SHA-256, all cores (sha_lines.c)"].append(sha)
        return rewrite + sha

    # The same floor with its rename replacing a file as large as the data file, as the
    # purge's rename does (the file system then writes out the new file and frees the
    # old one within the rename): a copy made and flushed to disk before the timing, as
    # the module's is.
    replaced_out = os.path.join(copies, "floor-replaced.jsonl")
    replacing_part = "rewrite -1% over a copy (read_tput.c)"
    floor_parts[replacing_part] = []

    def floor_replacing():
        shutil.copyfile(data, replaced_out)
        os.sync()
        rewrite = floor_rewrite(data, replaced_out)
        floor_parts[replacing_part].append(rewrite)
        return rewrite + floor_sha(data, cores)

    single, pool, floor_name = "py_purge.py", f"py_purge.py --pool {cores}", "floor"
    replacing_name = "floor, replacing a copy"
    times = interleaved({"purge_revoked": module_purge, single: py_purge(single, 0),
                         pool: py_purge(pool, cores), floor_name: floor,
                         replacing_name: floor_replacing}, rounds)
    # The same lines go on every side: the store's floats read alike in both languages.
    assert len(set(purged.values())) == 1, purged
    print(f"purge_revoked of {docs} lines, {purged['purge_revoked']} purged; seconds")
    report(times, "purge_revoked", unit=1, suffix="s")
    for part, ts in floor_parts.items():
        lo, med = min_median(ts)
        print(f"    floor part: {part:<32} {lo:8.3f} / {med:8.3f} s")
    native = min_median(times["purge_revoked"])
    for name in (single, pool):
        peer = min_median(times[name])
        print(f"  {name} / purge_revoked: x{peer[0] / native[0]:.2f} (min) "
              f"x{peer[1] / native[1]:.2f} (median)")
    for name in (floor_name, replacing_name):
        low = min_median(times[name])
        print(f"  purge_revoked / {name}: {native[0] / low[0]:.2f} (min) "
              f"{native[1] / low[1]:.2f} (median)")
    shutil.rmtree(copies)
    os.makedirs(copies)
    clear_archive(root)

    # The revoked set alone: a purge of a one-line data file.
    one_line = os.path.join(copies, "one.jsonl")
    with open(data, "rb") as f:
        first = f.readline()
    with open(one_line, "wb") as f:
        f.write(first)
    def label(c):
        return f"revoked set, {c} core" + ("s" if c > 1 else "")

    sides = {label(c): (lambda c=c: set_seconds(root, one_line, c)) for c in sorted({1, cores})}
    sides["py_purge.py revoked set"] = lambda: peer_seconds(
        [os.path.join(PEERS, "py_purge.py"), store, one_line, "--copy-to",
         os.path.join(copies, "py-set")], r"seconds: set ([0-9.]+)")
    times = interleaved(sides, rounds)
    print(f"the revoked set alone (purge of a one-line data file), {docs} records")
    report(times, label(cores), unit=1e3, suffix="ms")
    clear_archive(root)

    # purge_by_author_indexd's dry run against show_by_author's index road.
    names = revoke_some_authors(root, AUTHORS_PROBED)
    qm.build_index(root)
    found = {n: (qm.purge_by_author_indexd(root, n, "unused.jsonl", True)["purged"],
                 len({r["line_hash"] for r in qm.show_by_author(root, n)})) for n in names}
    assert all(a == b for a, b in found.values()), found  # the same lines on both roads
    per_call = {"purge_by_author_indexd dry run": [], "show_by_author index road": []}

    def calls(fn, into):
        def run():
            for n in names:
                start = time.perf_counter()
                fn(n)
                per_call[into].append(time.perf_counter() - start)
            return 0.0
        return run

    interleaved({"a": calls(lambda n: qm.purge_by_author_indexd(root, n, "unused.jsonl", True),
                            "purge_by_author_indexd dry run"),
                 "b": calls(lambda n: qm.show_by_author(root, n), "show_by_author index road")},
                rounds)
    print(f"purge_by_author_indexd dry run against show_by_author's index road, {docs} records,"
          f" {len(names)} authors ({sorted(a for a, _ in found.values())} line hashes), per call")
    report(per_call, "show_by_author index road", unit=1e3, suffix="ms")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--set-worker", nargs=4, metavar=("ROOT", "ONE_LINE", "CORES", "ROUNDS"))
    args = parser.parse_args()
    if args.set_worker:
        root, one_line, cores, rounds = args.set_worker
        set_worker(root, one_line, int(cores), int(rounds))
        return
    qm = load_native()
    cores = len(os.sched_getaffinity(0))
    print(f"cores: {cores}")
    for docs in SIZES:
        rounds = int(os.environ.get("QM_PURGE_ROUNDS", 5 if docs <= 10**5 else 3))
        with tempfile.TemporaryDirectory(prefix="qm-bench-purge-") as work:
            bench_size(qm, docs, rounds, cores, work)


if __name__ == "__main__":
    sys.exit(main())
