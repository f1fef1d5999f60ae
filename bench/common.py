"""Pieces every benchmark shares: loading the module under test, timing, independent
hashing, and one generator of realistic records."""

import gc
import hashlib
import importlib
import json
import os
import random
import sys
import time

WORDS = (
    "data provenance record line source section author licence token index merge "
    "archive shard revoke purge tracked file value hash digest canonical text "
    "Straße naïve café Zürich 東京 データ 数据 München résumé façade ñandú данные λόγος"
).split()


def load_native():
    """The module from QM_NATIVE_PATH when set (a developer build), else the installed one."""
    path = os.environ.get("QM_NATIVE_PATH")
    if path:
        sys.path.insert(0, path)
    return importlib.import_module("_qm_native")


def best_of(fn, rounds):
    """(fastest wall time in seconds, result of the last call) over `rounds` calls."""
    best = float("inf")
    result = None
    for _ in range(rounds):
        result = None
        gc.collect()  # neither side pays for the other's garbage
        start = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - start)
    return best, result


def canonical(value):
    """Canonical text of a value without floats, by the interpreter's own encoder."""
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False)


def content_hash(value):
    return hashlib.sha256(canonical(value).encode("utf-8")).hexdigest()


def sentence(rng, n):
    return " ".join(rng.choice(WORDS) for _ in range(n))


def make_record(rng, i):
    """About 1.2 KB: nested objects, floats, some non-ASCII, the odd escape."""
    return {
        "id": i,
        "uuid": "%032x" % rng.getrandbits(128),
        "title": sentence(rng, 8),
        "text": sentence(rng, 70) + ("\n\t\"quoted\" \\ path/%d" % i if i % 7 == 0 else ""),
        "lang": rng.choice(["en", "de", "ja", "fr"]),
        "score": rng.random(),
        "weights": [round(rng.uniform(-5, 5), rng.randrange(1, 8)) for _ in range(6)],
        "meta": {
            "source": {"path": "corpus/part-%05d.jsonl" % rng.randrange(100000), "line": i,
                       "sha": "%064x" % rng.getrandbits(256)},
            "tags": [rng.choice(WORDS) for _ in range(5)],
            "stats": {"tokens": rng.randrange(10, 5000), "ratio": rng.random() * 100,
                      "tiny": rng.random() * 1e-9, "flag": rng.random() < 0.5, "none": None},
        },
        "authors": [{"name": sentence(rng, 2), "email": "u%d@example.org" % rng.randrange(10**6)}
                    for _ in range(2)],
    }


def write_records(path, count, seed=1):
    """Writes `count` records as a JSON Lines file and returns them."""
    rng = random.Random(seed)
    records = [make_record(rng, i) for i in range(count)]
    with open(path, "w", encoding="utf-8") as f:
        for r in records:
            f.write(json.dumps(r, ensure_ascii=False) + "\n")
    return records


def compact(value):
    """A stored line's text: no spaces, raw UTF-8, members in the writer's order."""
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def write_shards(layer, lines_by_shard):
    """Writes each shard of a layer from its list of lines (each ending in a line feed)."""
    os.makedirs(layer, exist_ok=True)
    for shard, lines in lines_by_shard.items():
        with open(os.path.join(layer, shard), "w", encoding="utf-8") as f:
            f.writelines(lines)


def write_author_layer(qm_dir, count, name_of):
    """The authors layer as author_add leaves it, author i named name_of(i) with the
    address author<i>@example.org. Returns the ids in order."""
    ids = []
    lines = {}
    for i in range(count):
        name, email = name_of(i), f"author{i}@example.org"
        aid = content_hash({"email": email, "name": name})
        ids.append(aid)
        lines.setdefault(aid[:2], []).append(
            compact({"id": aid, "name": name, "email": email, "revoked": False}) + "\n")
    write_shards(os.path.join(qm_dir, "authors"), lines)
    return ids


def jsonl_values(path):
    """The values of a JSON Lines file by the system's line rule (split at LF, one CR
    dropped, empty pieces and lines that do not parse skipped), as the Python peers
    read them."""
    with open(path, "rb") as f:
        data = f.read()
    for piece in data.split(b"\n"):
        if piece.endswith(b"\r"):
            piece = piece[:-1]
        if not piece:
            continue
        try:
            yield json.loads(piece)
        except ValueError:
            continue


# --- the reference workloads, peers and floors kept beside the repository -----------------
#
# The peers and the workload generators live in ../shared/peers (or $QM_PEERS). A bench
# that needs them calls require_peers(), which prints why and exits 0 where they are not
# there. Generated workloads are kept in build/bench-data (or $QM_BENCH_DATA) and reused.

import statistics
import subprocess

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def peers_dir():
    """The folder of peers and generators, or None when it is not beside the repo."""
    path = os.environ.get("QM_PEERS") or os.path.join(REPO, "..", "shared", "peers")
    return path if os.path.isfile(os.path.join(path, "gen_store.py")) else None


def require_peers(bench):
    path = peers_dir()
    if path is None:
        print(f"{bench}: skipped, it needs the peers in ../shared/peers (or $QM_PEERS)")
        sys.exit(0)
    return path


def bench_data(*names):
    path = os.path.join(os.environ.get("QM_BENCH_DATA") or os.path.join(REPO, "build", "bench-data"),
                        *names)
    os.makedirs(os.path.dirname(path) if names else path, exist_ok=True)
    return path


def _generate(target, argv):
    """Runs a generator into target once; a finished target has a .done marker beside it."""
    if os.path.exists(target + ".done"):
        return target
    subprocess.run([sys.executable, *argv], check=True, stdout=subprocess.DEVNULL)
    open(target + ".done", "w").close()
    return target


def reference_store(docs):
    """The reference store at `docs` records (10**5 or 10**6): 10^3 authors, 10^4 sections
    of which 100 revoked, two tokenizers of `docs` token entries, ROOT/data.jsonl."""
    root = bench_data(f"store-{docs}")
    peers = require_peers("reference store")
    if not os.path.exists(root + ".done") and os.path.exists(root):
        subprocess.run(["rm", "-rf", root], check=True)
    return _generate(root, [os.path.join(peers, "gen_store.py"), root, "--authors", "1000",
                            "--sections", "10000", "--docs", str(docs), "--tokenizers", "2",
                            "--entries", str(docs), "--revoked-frac", "0.01",
                            "--procs", str(os.cpu_count())])


def diff_pair(n, frac):
    """(base, new): gen_data.py diff pairs of data lines of about 1.4 KB."""
    folder = bench_data(f"diff-{n}-{frac}")
    os.makedirs(folder, exist_ok=True)
    base, new = os.path.join(folder, "base.jsonl"), os.path.join(folder, "new.jsonl")
    _generate(folder, [os.path.join(require_peers("diff pair"), "gen_data.py"), "diff", base, new,
                       "--n", str(n), "--frac", str(frac)])
    return base, new


def c_floor(name):
    """The C floor <name>.c of the peers, built once into the bench data folder."""
    out = bench_data("bin", name)
    src = os.path.join(require_peers(name), name + ".c")
    if not os.path.exists(out) or os.path.getmtime(out) < os.path.getmtime(src):
        subprocess.run(["gcc", "-O2", "-o", out, src, "-lcrypto", "-lpthread"], check=True)
    return out


def warm(path):
    """Brings a file into the page cache before any timing that reads it."""
    with open(path, "rb") as f:
        while f.read(1 << 24):
            pass


def interleaved(sides, rounds):
    """Times every side once per round, round by round, the order of the sides turned
    each round so none always goes first. `sides` maps a name to a function returning
    either None (timed here) or its own seconds (a peer that times itself in a child
    process). Returns name -> list of seconds."""
    names = list(sides)
    times = {n: [] for n in names}
    for r in range(rounds):
        order = names if r % 2 == 0 else names[::-1]
        for n in order:
            gc.collect()
            start = time.perf_counter()
            own = sides[n]()
            elapsed = time.perf_counter() - start
            times[n].append(own if isinstance(own, float) else elapsed)
    return times


def min_median(ts):
    return min(ts), statistics.median(ts)


def report(times, against, unit=1e3, suffix="ms"):
    """One line a side: min / median, and each side's ratio to `against` on both."""
    ref_min, ref_med = min_median(times[against])
    for name, ts in times.items():
        lo, med = min_median(ts)
        print(f"  {name:<34} {lo * unit:10.2f} / {med * unit:10.2f} {suffix}"
              f"   x{ref_min / lo:7.2f} / x{ref_med / med:7.2f} of {against}")


def peer_seconds(argv, pattern=r"([0-9.]+) s\b"):
    """Runs a peer script once in a child process and returns the seconds it printed for
    its own timed work (the last match of `pattern` in its output)."""
    import re
    out = subprocess.run([sys.executable, *argv], check=True, capture_output=True, text=True).stdout
    found = re.findall(pattern, out)
    if not found:
        raise RuntimeError(f"no time in the output of {argv[0]}:\n{out}")
    return float(found[-1])

import shutil
import tempfile


def store_copy(store, parts, linked=()):
    """A writable copy of `parts` of a reference store's .qm folder (every part when
    empty) in a temporary folder beside it, with `linked` files of the store's root hard
    linked (copied where links cannot be made): for operations that write into the store,
    which must never touch the shared one. Returns the copy's root."""
    root = tempfile.mkdtemp(prefix="qm_bench_copy_", dir=os.path.dirname(store))
    qm = os.path.join(root, ".qm")
    os.makedirs(qm)
    for part in parts or os.listdir(os.path.join(store, ".qm")):
        subprocess.run(["cp", "-r", "--reflink=auto", os.path.join(store, ".qm", part), qm],
                       check=True)
    subprocess.run(["chmod", "-R", "u+w", qm], check=True)
    for name in linked:
        try:
            os.link(os.path.join(store, name), os.path.join(root, name))
        except OSError:
            shutil.copyfile(os.path.join(store, name), os.path.join(root, name))
    return root


def hardware_floor(inputs, output_bytes, out_dir):
    """Seconds the hardware needs to read() every file of `inputs` from the page cache
    into one reused buffer and write `output_bytes` bytes to a new file renamed into
    place: what any implementation of a whole-store pass has to pay."""
    buffer = bytearray(1 << 20)
    view = memoryview(buffer)
    chunk = memoryview(bytes(1 << 20))
    start = time.perf_counter()
    for path in inputs:
        fd = os.open(path, os.O_RDONLY)
        try:
            while os.readv(fd, [view]):
                pass
        finally:
            os.close(fd)
    tmp = os.path.join(out_dir, ".floor.tmp")
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    try:
        left = output_bytes
        while left > 0:
            left -= os.write(fd, chunk[:min(left, len(chunk))])
    finally:
        os.close(fd)
    os.rename(tmp, os.path.join(out_dir, ".floor"))
    elapsed = time.perf_counter() - start
    os.remove(os.path.join(out_dir, ".floor"))
    return elapsed
