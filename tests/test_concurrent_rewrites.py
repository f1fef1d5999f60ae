"""Whole-file rewrites: every replaced file keeps the permission bits, owner and group of
the file it replaces, and each call writes through a temporary of its own, so rewrites of
one file by several processes at once neither fail nor damage each other's work, and
leftovers of killed calls at any name neither fail a later call nor get followed."""

import json
import os
import stat
import subprocess
import sys
import time

import pytest

from conftest import canonical, content_hash, qm, qm_path, read_bytes, write_bytes

A = "a" * 64
TOKENIZER = "t"

# --- attributes ------------------------------------------------------------------------

# Another owner and group, with read and write for others: when file modes bind the
# tester (scripts/test.sh drops root's override), it is neither the owner nor in the
# group and still reads and writes the files; 0606 is no mode a new file gets by default.
OWNER, GROUP, MODE = 12345, 12345, 0o606


def _store_with_everything(store):
    """An author, a section of that author with a tracked line in data.jsonl, a numbered
    token file whose entry names the section, the index layer and the token binary index
    built once. Returns (author id, section hash)."""
    author = qm.author_add("Ann", "ann@example.org", store)
    section = qm.register_section("src/a.jsonl", [author], [], "MIT", "2024", store)
    qm.track({"n": 1}, "data.jsonl", [section], store)
    write_bytes(os.path.join(store, "data.jsonl"), b'{"n":1}\n{"n":2}\n')
    qm.token_index_write_pid(store, TOKENIZER, 3, [section, A])
    qm.token_index_merge_pid_files(store, TOKENIZER)
    qm.build_index(store)
    return author, section


def _index_files(store):
    d = qm_path(store, "index")
    return [os.path.join(d, n) for n in sorted(os.listdir(d))
            if os.path.isfile(os.path.join(d, n))]


def _numbered_files(store):
    d = qm_path(store, "token-index." + TOKENIZER)
    return [os.path.join(d, n) for n in sorted(os.listdir(d)) if n.isdigit()]


# (case, the files the call replaces, the call)
REWRITERS = [
    ("revoke_section", lambda s, a, h: [qm_path(s, "sections", h[:2])],
     lambda s, a, h: qm.revoke_section(s, h)),
    ("revoke_by_author", lambda s, a, h: [qm_path(s, "authors", a[:2])],
     lambda s, a, h: qm.revoke_by_author(s, "Ann")),
    ("token_index_revoke_by_sources", lambda s, a, h: _numbered_files(s),
     lambda s, a, h: qm.token_index_revoke_by_sources(s, TOKENIZER, {A})),
    ("build_index", lambda s, a, h: _index_files(s) + [
        qm_path(s, "token-index.%s.bin" % TOKENIZER)],
     lambda s, a, h: qm.build_index(s)),
    ("purge_revoked", lambda s, a, h: [os.path.join(s, "data.jsonl")],
     lambda s, a, h: (qm.revoke_section(s, h), qm.purge_revoked(s, os.path.join(s, "data.jsonl"),
                                                                False))),
]


@pytest.mark.skipif(os.geteuid() != 0, reason="only root may give a file to another owner")
@pytest.mark.parametrize("files, call", [r[1:] for r in REWRITERS], ids=[r[0] for r in REWRITERS])
def test_a_replaced_file_keeps_its_mode_owner_and_group(store, files, call):
    author, section = _store_with_everything(store)
    targets = files(store, author, section)
    assert targets
    before = {}
    for path in targets:
        os.chown(path, OWNER, GROUP)
        os.chmod(path, MODE)
        before[path] = os.stat(path).st_ino
    call(store, author, section)
    for path in targets:
        after = os.stat(path)
        assert after.st_ino != before[path], path + " was not replaced"
        assert (after.st_uid, after.st_gid, stat.S_IMODE(after.st_mode)) == (OWNER, GROUP, MODE), path


def test_a_new_file_gets_the_usual_mode(store):
    # No file at the target: 0666 less the umask, as before any of this.
    umask = os.umask(0o022)
    os.umask(umask)
    qm.token_index_write_pid(store, TOKENIZER, 3, [A])
    qm.token_index_merge_pid_files(store, TOKENIZER)
    qm.build_index(store)
    for path in [qm_path(store, "token-index.%s.bin" % TOKENIZER)] + _numbered_files(store):
        assert stat.S_IMODE(os.stat(path).st_mode) == 0o666 & ~umask, path


# --- several processes at once ---------------------------------------------------------

_WORKER = r"""
import os, sys, time, json
native = os.environ.get("QM_NATIVE_PATH")
if native:
    sys.path.insert(0, native)
import _qm_native as qm
start, ready, calls = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])
open(ready, "wb").close()
while not os.path.exists(start):
    time.sleep(0.001)
out = []
for name, args in calls:
    try:
        out.append(["ok", getattr(qm, name)(*args)])
    except BaseException as e:
        out.append([type(e).__name__, str(e)])
print(json.dumps(out))
"""


def run_together(tmp_path, call_lists):
    """Starts one child per list of (function name, arguments) calls, lets them all begin
    at once and returns, per child, the outcome of each call: ["ok", result] or
    [exception type, message]."""
    gate = tmp_path / "gate"
    gate.mkdir(exist_ok=True)
    for name in os.listdir(gate):
        os.remove(gate / name)
    start = gate / "start"
    children = [subprocess.Popen(
        [sys.executable, "-c", _WORKER, str(start), str(gate / str(i)), json.dumps(calls)],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        for i, calls in enumerate(call_lists)]
    deadline = time.monotonic() + 60
    while len(os.listdir(gate)) < len(children) and time.monotonic() < deadline:
        time.sleep(0.005)
    start.write_bytes(b"")
    outcomes = []
    for child in children:
        out, err = child.communicate(timeout=120)
        assert child.returncode == 0, err
        outcomes.append(json.loads(out.strip().splitlines()[-1]))
    return outcomes


def sections_in_one_shard(store, count):
    """Registers `count` sections whose hashes share their first two characters; returns
    the hashes."""
    by_shard = {}
    for i in range(256 * count * 2):
        fields = dict(authors=[], contributors=[], license="MIT", path="src/%d" % i, year="2024")
        by_shard.setdefault(content_hash(fields)[:2], []).append(i)
        chosen = by_shard[content_hash(fields)[:2]]
        if len(chosen) == count:
            break
    hashes = [qm.register_section("src/%d" % i, [], [], "MIT", "2024", store) for i in chosen]
    assert len({h[:2] for h in hashes}) == 1
    return hashes


PROCESSES = 4
RUNS = 5


def test_processes_revoking_sections_of_one_shard_at_once_all_succeed(store, tmp_path):
    per_process = 4
    hashes = sections_in_one_shard(store, PROCESSES * per_process)
    shard = qm_path(store, "sections", hashes[0][:2])
    for _ in range(RUNS):
        calls = [[["revoke_section", [store, h]] for h in hashes[p::PROCESSES]]
                 for p in range(PROCESSES)]
        outcomes = run_together(tmp_path, calls)
        assert [o for child in outcomes for o in child] == [["ok", 1]] * len(hashes)
        lines = read_bytes(shard).splitlines()
        assert sorted(json.loads(x)["section_hash"] for x in lines) == sorted(hashes)
    assert os.listdir(os.path.dirname(shard)) == [os.path.basename(shard)]


def _purge_fixture(store, data, lines):
    """A data file of `lines` records; every third is listed in revoked/all. Returns the
    kept lines and the purged lines, as bytes."""
    kept, purged, revoked = [], [], []
    with open(data, "wb") as out:
        for n in range(lines):
            record = {"n": n, "pad": "x" * 80}
            text = canonical(record).encode()
            out.write(text + b"\n")
            if n % 3:
                kept.append(text)
                continue
            purged.append(text)
            revoked.append(canonical({"line_hash": content_hash(record), "file": "data.jsonl",
                                      "sources": [A]}))
    os.makedirs(qm_path(store, "document-index", "revoked"), exist_ok=True)
    write_bytes(qm_path(store, "document-index", "revoked", "all"),
                "".join(x + "\n" for x in revoked).encode())
    return kept, purged


def test_processes_purging_one_data_file_at_once_all_succeed(store, tmp_path):
    data = str(tmp_path / "data.jsonl")
    archive = qm_path(store, "archive")
    for _ in range(RUNS):
        kept, purged = _purge_fixture(store, data, 6000)
        if os.path.isdir(archive):
            for name in os.listdir(archive):
                os.remove(os.path.join(archive, name))
        outcomes = run_together(tmp_path, [[["purge_revoked", [store, data, False]]]] * PROCESSES)
        assert all(child[0][0] == "ok" for child in outcomes), outcomes
        assert read_bytes(data) == b"".join(x + b"\n" for x in kept)
        archived = set()
        for name in os.listdir(archive):
            # Every line parses; empty pieces are no lines by the JSON Lines rule.
            for line in filter(None, read_bytes(os.path.join(archive, name)).split(b"\n")):
                archived.add(canonical(json.loads(line)["line"]).encode())
        assert archived == set(purged)
        assert sorted(os.listdir(tmp_path)) == ["data.jsonl", "gate", "store"]


# --- leftovers at the temporary names --------------------------------------------------

# The name each rewrite's temporaries began with, from the store root and the data file.
OLD_TEMPORARIES = [
    ("revoke_section", lambda s, h: qm_path(s, "sections", ".tmp", h[:2])),
    ("purge_revoked", lambda s, h: os.path.join(s, "data.tmp")),
    ("token_index_revoke_by_sources", lambda s, h: qm_path(s, "token-index." + TOKENIZER, ".001.tmp")),
]


def _run_rewrite(case, store, section):
    if case == "revoke_section":
        assert qm.revoke_section(store, section) == 1
    elif case == "purge_revoked":
        qm.revoke_section(store, section)
        assert qm.purge_revoked(store, os.path.join(store, "data.jsonl"), False)["purged"] == 1
    else:
        assert qm.token_index_revoke_by_sources(store, TOKENIZER, {A}) == 1


@pytest.mark.parametrize("kind", ["file", "directory", "link"])
@pytest.mark.parametrize("case, temp", OLD_TEMPORARIES, ids=[t[0] for t in OLD_TEMPORARIES])
def test_a_leftover_at_a_temporary_name_fails_nothing_and_is_not_followed(
        store, tmp_path, case, temp, kind):
    _, section = _store_with_everything(store)
    assert _numbered_files(store) == [qm_path(store, "token-index." + TOKENIZER, "001")]
    path = temp(store, section)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    outside = tmp_path / "outside"
    write_bytes(outside, b"precious\n")
    if kind == "file":
        write_bytes(path, b"stale")
    elif kind == "directory":
        os.mkdir(path)
    else:
        os.symlink(outside, path)
    _run_rewrite(case, store, section)
    assert read_bytes(outside) == b"precious\n"
    # A leftover is nobody's to remove but the call that made it, and the call's own
    # temporary is gone.
    base = os.path.basename(path)
    assert [n for n in os.listdir(os.path.dirname(path)) if n.startswith(base)] == [base]
    assert os.path.islink(path) == (kind == "link")
