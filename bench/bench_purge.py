"""purge_revoked end to end against two pure-Python purges doing the same work, and
against its own floor.

The store tracks every line of a data file of ~1.2 KB records (10^6 by default); one
section in a hundred lines is revoked, so 1% of the lines go. Each timed purge starts
from a fresh copy of the data file and an empty archive directory, and does everything:
the revoked set from the layers, the keep test of every line, the archive, the
temporary file, the rename and the log line.

- native: qm.purge_revoked.
- python: one process; json.loads, sorted json.dumps, hashlib.sha256, set test, archive
  lines, then the kept lines written to a temporary file that is renamed.
- python pool: the same, the keep test spread over a process pool of one process per
  core, each worker reading its own byte range of the file (no lines are shipped).
- floor: keep flags alone on the pool + writing the kept lines through the same 8 KB
  buffer and renaming. bench/purge_bench.cpp times it in rounds that alternate with
  purge_revoked called from C++, so that the purge/floor ratio compares like with like on
  a machine whose load changes by the minute.

    bash bench/run.sh purge            (QM_PURGE_LINES=N for another size)
"""

import hashlib
import json
import multiprocessing
import os
import random
import shutil
import subprocess
import sys
import time

from common import best_of, load_native, make_record

qm = load_native()

LINES = int(os.environ.get("QM_PURGE_LINES", 10**6))
WORK = os.environ.get("QM_PURGE_WORK", "/tmp/qm_bench_purge")
REVOKED_EVERY = 100


def canonical_hash(value):
    text = json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    return hashlib.sha256(text.encode("utf-8")).hexdigest()


# --- the data set, built once and kept in WORK -----------------------------------------


def add_python_hashes(source, template, hashes):
    """The module reads floats by its own rule, which is not correctly rounded, so the
    hash of many of these records differs from the one json.loads, json.dumps and sha256
    give. For both sides to purge the same lines, each revoked line whose Python hash
    differs gets a second document-index record under that hash (which the module's own
    hashes never meet)."""
    with open(hashes) as f:
        native = [line.strip() for line in f]
    gone = None
    extra = {}
    with open(source, "rb") as f:
        for i, line in enumerate(f):
            if i % REVOKED_EVERY:
                continue
            h = canonical_hash(json.loads(line))
            if h == native[i // REVOKED_EVERY]:
                continue
            if gone is None:
                gone = find_revoked_section(template)
            doc = {"file": "data.jsonl", "line_hash": h, "revoked": False, "sources": [gone]}
            extra.setdefault(h[:2], []).append(
                json.dumps(doc, sort_keys=True, separators=(",", ":")) + "\n")
    layer = os.path.join(template, ".qm", "document-index")
    for shard, lines in extra.items():
        with open(os.path.join(layer, shard), "a") as f:
            f.writelines(lines)


def find_revoked_section(template):
    sdir = os.path.join(template, ".qm", "sections")
    for name in os.listdir(sdir):
        with open(os.path.join(sdir, name)) as f:
            for line in f:
                v = json.loads(line)
                if v.get("revoked") is True:
                    return v["section_hash"]
    raise RuntimeError("no revoked section in the template")


def build(n):
    """source data file, store template (sections, document index of every line) and the
    revoked hashes file; cached across runs."""
    base = os.path.join(WORK, "set-%d" % n)
    source = os.path.join(base, "source.jsonl")
    template = os.path.join(base, "store")
    hashes = os.path.join(base, "revoked.txt")
    if os.path.exists(os.path.join(base, "done")):
        if not os.path.exists(os.path.join(base, "python-hashes")):
            add_python_hashes(source, template, hashes)
            open(os.path.join(base, "python-hashes"), "w").close()
        return source, template, hashes
    shutil.rmtree(base, ignore_errors=True)
    os.makedirs(base)
    qm.init(template)
    gone = qm.register_section("corpus/gone.jsonl", ["someone"], [], "MIT", "2024", template)
    kept = qm.register_section("corpus/kept.jsonl", ["other"], [], "MIT", "2024", template)
    qm.revoke_section(template, gone)
    rng = random.Random(7)
    shards = {}
    revoked = []
    with open(source, "w", encoding="utf-8") as f:
        for i in range(n):
            record = make_record(rng, i)
            f.write(json.dumps(record, ensure_ascii=False) + "\n")
            # The module's own hash: the line and json.dumps of the record hold the same
            # numbers in the same text, so the module reads the same value from both.
            h = qm.compute_hash(record)
            source_hash = gone if i % REVOKED_EVERY == 0 else kept
            if source_hash == gone:
                revoked.append(h)
            doc = {"file": "data.jsonl", "line_hash": h, "revoked": False, "sources": [source_hash]}
            shards.setdefault(h[:2], []).append(
                json.dumps(doc, sort_keys=True, separators=(",", ":")) + "\n")
    layer = os.path.join(template, ".qm", "document-index")
    for shard, lines in shards.items():
        with open(os.path.join(layer, shard), "w") as f:
            f.writelines(lines)
    with open(hashes, "w") as f:
        f.writelines(h + "\n" for h in revoked)
    open(os.path.join(base, "done"), "w").close()
    add_python_hashes(source, template, hashes)
    open(os.path.join(base, "python-hashes"), "w").close()
    return source, template, hashes


def fresh_copy(source, template, run):
    """A store and data file as they were before any purge; on disk, not dirty in memory."""
    shutil.rmtree(run, ignore_errors=True)
    shutil.copytree(template, os.path.join(run, "store"))
    data = os.path.join(run, "data.jsonl")
    shutil.copyfile(source, data)
    os.sync()
    return os.path.join(run, "store"), data


# --- the Python purges -----------------------------------------------------------------


def python_revoked_set(store):
    """revoked/all (absent here), revoked sections from every section file, then the
    document-index lines naming one (a line is parsed only when it holds a quoted hash)."""
    dot = os.path.join(store, ".qm")
    revoked = set()
    all_path = os.path.join(dot, "document-index", "revoked", "all")
    if os.path.exists(all_path):
        with open(all_path, "rb") as f:
            for line in f:
                try:
                    revoked.add(json.loads(line)["line_hash"])
                except (ValueError, KeyError, TypeError):
                    pass
    sections = set()
    sdir = os.path.join(dot, "sections")
    for name in os.listdir(sdir):
        with open(os.path.join(sdir, name), "rb") as f:
            for line in f:
                v = json.loads(line)
                if v.get("revoked") is True and isinstance(v.get("section_hash"), str):
                    sections.add(v["section_hash"])
    needles = [('"%s"' % s).encode() for s in sections]
    ddir = os.path.join(dot, "document-index")
    for name in os.listdir(ddir):
        path = os.path.join(ddir, name)
        if len(name) != 2 or not os.path.isfile(path):
            continue
        with open(path, "rb") as f:
            for line in f:
                if b"\\" in line or any(n in line for n in needles):
                    v = json.loads(line)
                    if any(s in sections for s in v["sources"]):
                        revoked.add(v["line_hash"])
    return revoked


def data_lines(chunk):
    """The JSON Lines rule: split at LF, drop one CR, skip empty lines."""
    for raw in chunk.split(b"\n"):
        if raw.endswith(b"\r"):
            raw = raw[:-1]
        if raw:
            yield raw


def keep_flags(chunk, revoked):
    """(flags as a bytearray, purged values) of the lines of one chunk."""
    flags = bytearray()
    purged = []
    for line in data_lines(chunk):
        try:
            value = json.loads(line)
        except ValueError:
            flags.append(1)
            continue
        if canonical_hash(value) in revoked:
            flags.append(0)
            purged.append(value)
        else:
            flags.append(1)
    return flags, purged


def finish_purge(store, data, flags, purged):
    """Archive, temporary file, rename, log: the part after the keep test."""
    stamp = time.strftime("%Y%m%dT%H%M%S", time.gmtime())
    adir = os.path.join(store, ".qm", "archive")
    if purged:
        os.makedirs(adir, exist_ok=True)
        with open(os.path.join(adir, "purge." + stamp), "a", encoding="utf-8") as f:
            for value in purged:
                f.write(json.dumps({"archived_at": stamp, "line": value}, sort_keys=True,
                                   separators=(",", ":"), ensure_ascii=False) + "\n")
    temp = os.path.splitext(data)[0] + ".tmp"
    i = 0
    kept = 0
    with open(data, "rb") as src, open(temp, "wb", buffering=8192) as out:
        for line in data_lines(src.read()):
            if flags[i]:
                out.write(line)
                out.write(b"\n")
                kept += 1
            i += 1
    os.rename(temp, data)
    with open(os.path.join(store, ".qm", "log"), "a") as f:
        f.write("0-00:00:00 purge purged %d lines from %s\n" % (len(purged), data))
    return {"purged": len(purged), "kept": kept, "archived": len(purged)}


def python_purge(store, data):
    revoked = python_revoked_set(store)
    with open(data, "rb") as f:
        flags, purged = keep_flags(f.read(), revoked)
    return finish_purge(store, data, flags, purged)


_pool_state = {}


def _pool_init(revoked, data):
    _pool_state["revoked"] = revoked
    _pool_state["data"] = data


def _pool_flags(span):
    start, end = span
    with open(_pool_state["data"], "rb") as f:
        f.seek(start)
        return keep_flags(f.read(end - start), _pool_state["revoked"])


def line_aligned_spans(path, pieces):
    """Byte ranges of whole lines, about size / pieces bytes each."""
    size = os.path.getsize(path)
    spans = []
    with open(path, "rb") as f:
        start = 0
        for k in range(1, pieces + 1):
            if start >= size:
                break
            end = size if k == pieces else max(start, size * k // pieces)
            if end < size:
                f.seek(end)
                end += len(f.readline())
            spans.append((start, end))
            start = end
    return spans


def python_pool_purge(store, data, processes):
    revoked = python_revoked_set(store)
    with multiprocessing.Pool(processes, _pool_init, (revoked, data)) as pool:
        parts = pool.map(_pool_flags, line_aligned_spans(data, processes * 8))
    flags = bytearray()
    purged = []
    for f, p in parts:
        flags += f
        purged += p
    return finish_purge(store, data, flags, purged)


# --- the run ---------------------------------------------------------------------------


def timed(source, template, run, fn, rounds):
    best = float("inf")
    result = None
    for _ in range(rounds):
        store, data = fresh_copy(source, template, run)
        seconds, result = best_of(lambda: fn(store, data), 1)
        best = min(best, seconds)
    return best, result


def floor(source, template, hashes, run, rounds):
    here = os.path.dirname(os.path.abspath(__file__))
    exe = os.path.join(os.environ.get("QM_BENCH_DIR", os.path.join(here, "..", "build", "bench")),
                       "purge_bench")
    scratch = os.path.join(run, "floor")
    os.makedirs(scratch, exist_ok=True)
    done = subprocess.run([exe, source, hashes, template, scratch, str(rounds)], check=True,
                          capture_output=True, text=True)
    return json.loads(done.stdout)


def main():
    cores = os.cpu_count()
    print("cores: %d, lines: %d, revoked: 1 in %d" % (cores, LINES, REVOKED_EVERY))
    t0 = time.perf_counter()
    source, template, hashes = build(LINES)
    print("data set ready in %.1f s (%.0f MB)" % (time.perf_counter() - t0,
                                                 os.path.getsize(source) / 1e6))
    run = os.path.join(WORK, "run")
    native, native_result = timed(source, template, run,
                                  lambda s, d: qm.purge_revoked(s, d, False), 3)
    print("native purge_revoked  %8.3f s  %s" % (native, native_result))
    fl = floor(source, template, hashes, run, 3)
    floor_total = fl["keep_flags"] + fl["write_rename"]
    print("alternating rounds in C++: purge %.3f s; floor: keep flags %.3f s (%d threads) + "
          "write and rename %.3f s = %.3f s" % (fl["purge"], fl["keep_flags"], fl["threads"],
                                               fl["write_rename"], floor_total))
    pool, pool_result = timed(source, template, run,
                              lambda s, d: python_pool_purge(s, d, cores), 2)
    print("python pool (%d procs) %7.3f s  %s" % (cores, pool, pool_result))
    single, single_result = timed(source, template, run, python_purge, 1)
    print("python single         %8.3f s  %s" % (single, single_result))
    shutil.rmtree(run, ignore_errors=True)
    print("ratios: python single / native = %.1fx (target >= 15), python pool / native = "
          "%.1fx (target >= 3), purge / floor = %.2f (target <= 1.5)" % (
              single / native, pool / native, fl["purge"] / floor_total))


if __name__ == "__main__":
    sys.exit(main())
