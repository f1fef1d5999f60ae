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
