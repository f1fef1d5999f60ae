"""Every appender of the store writes whole lines: a file whose last line lacks its line
feed gets one before the new line, so two records are never glued into one, and a FIFO
where a file should be is refused instead of blocking the caller."""

import hashlib
import json
import os
import subprocess
import sys
import time

import pytest

from conftest import content_hash, qm, read_bytes, write_bytes

SOURCES = ["s" * 64]
AUTHOR_ID = content_hash({"email": "e@x", "name": "n"})
SECTION = content_hash(
    {"authors": [], "contributors": [], "license": "MIT", "path": "p", "year": "2026"})
LINE_HASH = "ab" + "0" * 62


def _pid_file(store, tokenizer="tok"):
    return os.path.join(store, ".qm", f"token-index.{tokenizer}.{os.getpid()}")


# (name, the file the call appends to, the call)
APPENDERS = [
    ("jsonl_append", lambda s: os.path.join(s, "data.jsonl"),
     lambda s: qm.jsonl_append(os.path.join(s, "data.jsonl"), {"k": 1})),
    ("index_document", lambda s: os.path.join(s, ".qm", "document-index", "ab"),
     lambda s: qm.index_document(s, LINE_HASH, "f", SOURCES)),
    ("track", lambda s: os.path.join(s, ".qm", "document-index", content_hash({"k": 1})[:2]),
     lambda s: qm.track({"k": 1}, "f", SOURCES, s)),
    ("track token count", _pid_file,
     lambda s: qm.track({"k": 2}, "f", SOURCES, s, 3, "tok")),
    ("author_add", lambda s: os.path.join(s, ".qm", "authors", AUTHOR_ID[:2]),
     lambda s: qm.author_add("n", "e@x", s)),
    ("register_section", lambda s: os.path.join(s, ".qm", "sections", SECTION[:2]),
     lambda s: qm.register_section("p", [], [], "MIT", "2026", s)),
    ("token_index_write_pid", _pid_file,
     lambda s: qm.token_index_write_pid(s, "tok", 5, SOURCES)),
    ("oplog_append", lambda s: os.path.join(s, ".qm", "log"),
     lambda s: qm.oplog_append(s, "op", "detail")),
]


@pytest.mark.parametrize("target, call", [a[1:] for a in APPENDERS],
                         ids=[a[0] for a in APPENDERS])
@pytest.mark.parametrize("before", [b"", b'{"old":1}\n', b'{"old":1}', b'{"old":1}\r'])
def test_appended_line_never_joins_the_last_line(store, target, call, before):
    path = target(store)
    write_bytes(path, before)
    call(store)
    data = read_bytes(path)
    expected_prefix = before if before.endswith(b"\n") or not before else before + b"\n"
    assert data.startswith(expected_prefix)
    new = data[len(expected_prefix):]
    assert new.endswith(b"\n") and new.count(b"\n") == 1 and not new.startswith(b"\n")


def test_appended_records_both_read_back_after_an_unterminated_line(store):
    path = os.path.join(store, "data.jsonl")
    write_bytes(path, b'{"a":1}')
    qm.jsonl_append(path, {"b": 2})
    assert qm.jsonl_read(path) == [{"a": 1}, {"b": 2}]


# How each appender refuses what is not a regular file; the authors layer says which
# shard it could not open.
REFUSAL = {"author_add": "opening shard {}"}


@pytest.mark.parametrize("name, target, call", APPENDERS, ids=[a[0] for a in APPENDERS])
def test_a_fifo_in_place_of_the_file_is_refused_without_blocking(store, name, target, call):
    path = target(store)
    if os.path.exists(path):
        os.remove(path)  # init leaves an empty log
    os.mkfifo(path)
    # A reader keeps the open from failing at once, so the kind check is what refuses.
    reader = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
    try:
        with pytest.raises(RuntimeError) as e:
            call(store)
        assert str(e.value) == REFUSAL.get(name, "{} is not a regular file").format(path)
    finally:
        os.close(reader)


# --- several processes appending to one file at once -----------------------------------

CHILDREN = 8
PER_CHILD = 60
PAD = "p" * 3000  # lines of some kilobytes, so a write cut in two would show
LONG_FILE = "f" * 3000
SHARD = "ab"

# Each child imports the module, then waits for its job on stdin, so that all of them
# start appending at about the same moment.
_APPENDING_CHILD = """
import json, os, sys
native = os.environ.get("QM_NATIVE_PATH")
if native:
    sys.path.insert(0, native)
import _qm_native as qm
job = json.loads(sys.stdin.readline())
store, call = job["store"], job["call"]
for x in job["items"]:
    eval(call)
"""


def _salted(prefix, suffix, count, used):
    """`count` salts s, none in `used`, for which the canonical text prefix + s + suffix
    hashes into SHARD. The padded prefix is hashed once and copied for each try."""
    head = hashlib.sha256(prefix.encode())
    salts, s = [], 0
    while len(salts) < count:
        s += 1
        h = head.copy()
        h.update(("%d" % s + suffix).encode())
        if h.hexdigest()[:2] == SHARD and s not in used:
            salts.append(s)
            used.add(s)
    return salts


def _author_names(count):
    prefix = '{"email":"e@x","name":"' + PAD
    names = [PAD + "%d" % s for s in _salted(prefix, '"}', count, set())]
    assert content_hash({"email": "e@x", "name": names[0]})[:2] == SHARD
    return names


def _tracked_records(count):
    prefix = '{"pad":"' + PAD + '","salt":'
    records = [{"pad": PAD, "salt": s} for s in _salted(prefix, "}", count, set())]
    assert content_hash(records[0])[:2] == SHARD
    return records


def _section_paths(count):
    prefix = '{"authors":[],"contributors":[],"license":"MIT","path":"' + PAD
    paths = [PAD + "%d" % s for s in _salted(prefix, '","year":"2026"}', count, set())]
    assert content_hash({"authors": [], "contributors": [], "license": "MIT", "path": paths[0],
                         "year": "2026"})[:2] == SHARD
    return paths


# (name, the file all children append to, the call with x as the item, the items, the
# key each item leaves in its stored line)
CONCURRENT = [
    ("author_add", lambda s: os.path.join(s, ".qm", "authors", SHARD),
     "qm.author_add(x, 'e@x', store)", _author_names,
     lambda x: content_hash({"email": "e@x", "name": x}), lambda v: v["id"]),
    ("track", lambda s: os.path.join(s, ".qm", "document-index", SHARD),
     "qm.track(x, %r, %r, store)" % (LONG_FILE, SOURCES), _tracked_records,
     content_hash, lambda v: v["line_hash"]),
    ("index_document", lambda s: os.path.join(s, ".qm", "document-index", SHARD),
     "qm.index_document(store, x, %r, %r)" % (LONG_FILE, SOURCES),
     lambda n: [SHARD + "%062x" % i for i in range(n)], lambda x: x, lambda v: v["line_hash"]),
    ("register_section", lambda s: os.path.join(s, ".qm", "sections", SHARD),
     "qm.register_section(x, [], [], 'MIT', '2026', store)", _section_paths,
     lambda x: content_hash({"authors": [], "contributors": [], "license": "MIT", "path": x,
                             "year": "2026"}), lambda v: v["section_hash"]),
    ("jsonl_append", lambda s: os.path.join(s, "data.jsonl"),
     "qm.jsonl_append(os.path.join(store, 'data.jsonl'), x)",
     lambda n: [{"n": i, "pad": PAD} for i in range(n)], lambda x: x["n"], lambda v: v["n"]),
]


@pytest.mark.parametrize("target, call, make_items, key_of_item, key_of_line",
                         [c[1:] for c in CONCURRENT], ids=[c[0] for c in CONCURRENT])
def test_processes_appending_to_one_file_at_once_leave_every_line_whole(
        store, target, call, make_items, key_of_item, key_of_line):
    items = make_items(CHILDREN * PER_CHILD)
    children = [subprocess.Popen([sys.executable, "-c", _APPENDING_CHILD], stdin=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True)
                for _ in range(CHILDREN)]
    deadline = time.monotonic() + 120
    try:
        for i, child in enumerate(children):
            mine = items[i * PER_CHILD:(i + 1) * PER_CHILD]
            child.stdin.write(json.dumps({"store": store, "call": call, "items": mine}) + "\n")
            child.stdin.flush()
        for child in children:
            _, err = child.communicate(timeout=max(1, deadline - time.monotonic()))
            assert child.returncode == 0, err
    finally:
        for child in children:
            if child.poll() is None:
                child.kill()
                child.wait()
    data = read_bytes(target(store))
    assert data.endswith(b"\n")
    # Every line is one whole record. An appender that looks at the last byte while another
    # process's write is still under way sees it unterminated and puts a line feed of its
    # own first, so empty lines may come between records; every reader skips them.
    records = [json.loads(line) for line in data.split(b"\n") if line]
    assert sorted(key_of_line(v) for v in records) == sorted(key_of_item(x) for x in items)
