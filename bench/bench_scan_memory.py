"""Peak memory of the layer scans against the size of the layer they read.

A layer scan reads each file into a buffer its worker thread reuses, so its memory should
be bounded by the pool's threads times the largest file, not by the layer. Builds one
store whose authors and document-index layers hold about 140 MB each in 256 shards, then
runs each scan in a fresh child process (so that nothing allocated before counts) and
reports the child's peak resident growth during the call beside the layer's size, beside
threads x the largest shard, and beside the same measurement for a plain Python loop that
reads every shard with open().read() one at a time (the floor).

    QM_NATIVE_PATH=build/<dir> .venv/bin/python bench/bench_scan_memory.py [--authors N]
"""

import argparse
import hashlib
import json
import os
import subprocess
import sys
import tempfile

from common import content_hash, load_native  # noqa: E402

MB = 1 << 20


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def write_shards(layer, lines_by_shard):
    os.makedirs(layer)
    for shard, lines in lines_by_shard.items():
        with open(os.path.join(layer, shard), "w", encoding="utf-8") as f:
            f.writelines(lines)


def build_store(root, authors, names, documents, sections):
    """The layers in the exact form author_add, register_section and index_document leave
    them. Section i belongs to author (i * 7919) % authors, so every name owns sections
    whose documents lie in nearly every document-index shard. Returns one section hash."""
    qm_dir = os.path.join(root, ".qm")
    ids = []
    lines = {}
    for i in range(authors):
        name, email = f"Author {i % names}", f"author{i}@example.org"
        aid = content_hash({"email": email, "name": name})
        ids.append(aid)
        lines.setdefault(aid[:2], []).append(
            compact({"id": aid, "name": name, "email": email, "revoked": False}) + "\n")
    write_shards(os.path.join(qm_dir, "authors"), lines)

    hashes = []
    lines = {}
    for i in range(sections):
        section = {"path": f"corpus/part-{i:06d}.jsonl", "authors": [ids[(i * 7919) % authors]],
                   "contributors": [], "license": "MIT", "year": str(2000 + i % 25)}
        h = content_hash(section)
        hashes.append(h)
        lines.setdefault(h[:2], []).append(compact({"section_hash": h, **section}) + "\n")
    write_shards(os.path.join(qm_dir, "sections"), lines)

    lines = {}
    for i in range(documents):
        lh = hashlib.sha256(b"line %d" % i).hexdigest()
        sources = [hashes[i % sections]]
        if i % 10 == 0:
            sources.append(hashes[(i * 7 + 3) % sections])
        lines.setdefault(lh[:2], []).append(compact(
            {"file": f"data/shard-{i % 64:02d}.jsonl", "line_hash": lh, "revoked": False,
             "sources": sources}) + "\n")
    write_shards(os.path.join(qm_dir, "document-index"), lines)
    os.makedirs(os.path.join(qm_dir, "index"), exist_ok=True)
    return hashes[0]


def layer_files(root, layer):
    d = os.path.join(root, ".qm", layer)
    return sorted(os.path.join(d, n) for n in os.listdir(d))


# --- the child: one scan, its peak resident growth ---------------------------------------


def status_kb(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"{field} not in /proc/self/status")


def reset_peak():
    """Sets the peak resident size back to the current one; False where the kernel does
    not allow it, in which case the peak since the start of the process is the best bound."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def scan_once(qm, kind, root, arg):
    if kind == "author_query":
        return len(qm.author_query(root, arg, None))
    if kind == "show_by_section":
        return len(qm.show_by_section(root, arg))
    if kind == "show_by_author":
        return len(qm.show_by_author(root, arg))
    total = 0  # the floor: "python:<layer>,<layer>..."
    for layer in kind.split(":")[1].split(","):
        for path in layer_files(root, layer):
            with open(path, "rb") as f:
                total += len(f.read())
    return total


def peak_growth(qm, kind, root, arg):
    """(KiB the peak resident size rose by during one scan, whether the peak was reset)."""
    rss_before = status_kb("VmRSS")
    reset = reset_peak()
    scan_once(qm, kind, root, arg)
    return status_kb("VmHWM") - rss_before, reset


def child(kind, root, warm_root, arg):
    qm = None if kind.startswith("python:") else load_native()
    tasks_before = len(os.listdir("/proc/self/task"))
    if warm_root != "-":
        # A scan of a tiny store first pages in the module's code and starts the pool, so
        # that the scan of the large one shows the scan's own memory.
        scan_once(qm, kind, warm_root, arg)
    growth, reset = peak_growth(qm, kind, root, arg)
    # The pool starts its workers on first use; the calling thread works alongside them.
    threads = len(os.listdir("/proc/self/task")) - tasks_before + 1 if qm else 1
    print(json.dumps({"growth_kb": growth, "threads": threads, "peak_reset": reset}))


def run_child(kind, root, warm_root, arg):
    out = subprocess.run([sys.executable, __file__, "--child", kind, root, warm_root, arg],
                         check=True, capture_output=True, text=True, env=os.environ).stdout
    return json.loads(out.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--authors", type=int, default=1_000_000)
    parser.add_argument("--names", type=int, default=1000)
    parser.add_argument("--documents", type=int, default=800_000)
    parser.add_argument("--sections", type=int, default=100_000)
    parser.add_argument("--child", nargs=4, metavar=("KIND", "ROOT", "WARM_ROOT", "ARG"))
    args = parser.parse_args()
    if args.child:
        child(*args.child)
        return

    print(f"cores: {len(os.sched_getaffinity(0))} (nproc {os.cpu_count()})")
    with tempfile.TemporaryDirectory() as tmp:
        root, warm = os.path.join(tmp, "large"), os.path.join(tmp, "tiny")
        section = build_store(root, args.authors, args.names, args.documents, args.sections)
        build_store(warm, 200, 10, 200, 10)
        qm = load_native()
        index_bin = os.path.join(root, ".qm", "index.bin")
        qm.build_index(root)
        os.rename(index_bin, index_bin + ".aside")
        author = "Author 7"
        print(f"store: {args.authors} authors ({args.authors // args.names} per name), "
              f"{args.sections} sections, {args.documents} document-index records; "
              f"{author!r} owns {len(qm.author_query(root, author, None))} ids, "
              f"{len(qm.show_by_author(root, author))} documents")
        # (row, call, its argument, the layers it reads, whether index.bin is there)
        scans = [("author_query", "author_query", author, ["authors"], False),
                 ("show_by_section", "show_by_section", section, ["document-index"], False),
                 ("show_by_author", "show_by_author", author,
                  ["authors", "sections", "document-index"], False),
                 ("  index road", "show_by_author", author,
                  ["authors", "sections", "document-index"], True)]
        print(f"{'scan':>16} {'layer MB':>9} {'shards':>6} {'largest':>7} {'threads':>7} "
              f"{'cold MB':>7} {'peak MB':>7} {'floor':>6} {'/layer':>7} {'/bound':>7} "
              f"{'/floor':>7}")
        for name, kind, arg, layers, indexed in scans:
            if indexed:
                os.rename(index_bin + ".aside", index_bin)
            sizes = [os.path.getsize(p) for layer in layers for p in layer_files(root, layer)]
            cold = run_child(kind, root, "-", arg)
            native = run_child(kind, root, warm, arg)
            floor = run_child("python:" + ",".join(layers), root, warm, "-")
            layer_mb, largest = sum(sizes) / MB, max(sizes) / MB
            peak, floor_mb = native["growth_kb"] / 1024, floor["growth_kb"] / 1024
            bound = native["threads"] * largest
            print(f"{name:>16} {layer_mb:>9.1f} {len(sizes):>6} {largest:>7.2f} "
                  f"{native['threads']:>7} {cold['growth_kb'] / 1024:>7.2f} {peak:>7.2f} "
                  f"{floor_mb:>6.2f} {peak / layer_mb:>7.3f} {peak / bound:>7.2f} "
                  f"{peak / max(floor_mb, 1 / 1024):>6.1f}x")
            if not (cold["peak_reset"] and native["peak_reset"] and floor["peak_reset"]):
                print("  (the peak could not be reset: the growth counts from the start)")
        print("MB of peak resident growth in a fresh process during one call. cold: the "
              "process's first call; peak: after one call on a tiny store (code paged in, "
              "pool started); floor: one open().read() per shard of the same layers in "
              "turn; layer: the layers the call reads; bound: threads x the largest shard")


if __name__ == "__main__":
    main()
