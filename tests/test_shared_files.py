"""Several processes on one store at once: what a call takes back after a failure, and
what it replaces, never removes a line another process wrote. Each case starts its
processes together and checks every line over several runs."""

import json
import os
import subprocess
import sys
import time

import pytest

from conftest import content_hash, qm, read_bytes, write_bytes

_CHILD = """
import json, os, sys, time
native = os.environ.get("QM_NATIVE_PATH")
if native:
    sys.path.insert(0, native)
import _qm_native as qm
go = sys.argv[1]
while not os.path.exists(go):
    time.sleep(0.0005)
try:
    result = None
{code}
    print("OK", json.dumps(result))
except BaseException as e:
    print(type(e).__name__, str(e))
"""


def start(code, go, preexec_fn=None):
    """A child that runs `code` (statements using `qm`, setting `result`) as soon as the
    file `go` exists."""
    body = "\n".join("    " + line for line in code.strip("\n").splitlines())
    return subprocess.Popen([sys.executable, "-c", _CHILD.replace("{code}", body), go],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            preexec_fn=preexec_fn)


def report(child):
    out, err = child.communicate(timeout=120)
    assert child.returncode == 0, err
    return out.strip().splitlines()[-1]


def go_file(tmp_path, run):
    return str(tmp_path / f"go.{run}")


def release(go):
    write_bytes(go, b"")


def parsed_lines(path):
    """Every line of a file, each of which must parse: no line is damaged or glued. An
    empty line is no record (an appender that found another's line still being written
    puts a line feed first)."""
    text = read_bytes(path).decode()
    try:
        return [json.loads(line) for line in text.splitlines() if line]
    except ValueError:
        bad = [i for i, line in enumerate(text.splitlines()) if line and not _parses(line)]
        raise AssertionError(f"{path}: lines {bad[:5]}: "
                             f"{[text.splitlines()[i][:200] for i in bad[:3]]!r}")


def _parses(line):
    try:
        json.loads(line)
        return True
    except ValueError:
        return False


def archived_lines(store):
    folder = os.path.join(store, ".qm", "archive")
    lines = []
    for name in sorted(os.listdir(folder)) if os.path.isdir(folder) else []:
        if name.startswith("purge."):
            lines += [record["line"] for record in parsed_lines(os.path.join(folder, name))]
    return lines


def revoke_lines(store, records):
    """Lists the content hashes of `records` in revoked/all, as the host would."""
    path = os.path.join(store, ".qm", "document-index", "revoked", "all")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    for record in records:
        qm.jsonl_append(path, {"file": "f", "line_hash": content_hash(record), "sources": []})


def counted(lines):
    counts = {}
    for line in lines:
        key = json.dumps(line, sort_keys=True)
        counts[key] = counts.get(key, 0) + 1
    return counts


# --- put-backs -----------------------------------------------------------------------------


def test_a_failing_purge_never_takes_back_another_purges_archive_records(store, tmp_path):
    # Both purges archive into the archive of the same second; the one whose new data file
    # outgrows its file-size limit takes its own records back out, and only those.
    failing = [{"f": i} for i in range(1500)]
    passing = [{"p": i} for i in range(1500)]
    revoke_lines(store, failing + passing)
    pad = "x" * 2000
    limit = 600_000

    def limited():
        import resource
        import signal
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

    for run in range(5):
        write_bytes("a.jsonl", b"".join(
            (json.dumps(r) + "\n" + json.dumps({"keep": i, "pad": pad}) + "\n").encode()
            for i, r in enumerate(failing)))
        write_bytes("b.jsonl", b"".join((json.dumps(r) + "\n").encode() for r in passing))
        go = go_file(tmp_path, run)
        children = [start(f"result = qm.purge_revoked({store!r}, 'a.jsonl', False)", go, limited),
                    start(f"result = qm.purge_revoked({store!r}, 'b.jsonl', False)", go)]
        release(go)
        failed, passed = (report(c) for c in children)
        assert failed.startswith("RuntimeError"), failed
        assert passed == "OK " + json.dumps({"purged": 1500, "kept": 0, "archived": 1500})
        assert read_bytes("b.jsonl") == b""
        archived = counted(archived_lines(store))
        assert all(archived.get(json.dumps(r, sort_keys=True), 0) >= 1 for r in passing), run
        assert len(parsed_lines("a.jsonl")) == 3000
        # Cleared for the next run: the archives hold this run's records only.
        for name in os.listdir(os.path.join(store, ".qm", "archive")):
            os.remove(os.path.join(store, ".qm", "archive", name))


def test_reversals_of_one_archive_at_once_lose_no_restored_line(store, tmp_path):
    kept = [{"kept": i} for i in range(200)]
    purged = [{"purged": i} for i in range(2000)]
    revoke_lines(store, purged)
    for run in range(10):
        write_bytes("data.jsonl", b"".join(
            (json.dumps(r) + "\n").encode() for pair in zip(kept * 10, purged) for r in pair))
        assert qm.purge_revoked(store, "data.jsonl", False)["purged"] == 2000
        go = go_file(tmp_path, run)
        children = [start(f"result = qm.purge_reverse({store!r}, 'data.jsonl')", go)
                    for _ in range(3)]
        release(go)
        reports = [report(c) for c in children]
        assert any(r == "OK 2000" for r in reports), reports
        lines = counted(parsed_lines("data.jsonl"))
        # A loser that read the archive before the winner deleted it restores its lines a
        # second time; none is ever cut.
        assert all(lines.get(json.dumps(r, sort_keys=True), 0) >= 1 for r in purged), reports
        assert all(lines[json.dumps(r, sort_keys=True)] == 10 for r in kept)
        assert archived_lines(store) == []


# --- lines appended while a file is replaced -----------------------------------------------

APPENDER = """
path, stop, revoked = sys.argv[2], sys.argv[3], sys.argv[4]
record = json.loads(revoked)
n = 0
while not os.path.exists(stop):
    # Every tenth line is a revoked record, which the purge must archive, not keep.
    qm.jsonl_append(path, record if n % 10 == 9 else {"late": n})
    n += 1
result = n
"""


def test_lines_appended_during_a_purge_reach_the_new_file_or_the_archive(store, tmp_path):
    revoked = {"revoked": True}
    records = [{"i": i, "pad": "p" * 120} for i in range(20_000)]
    revoke_lines(store, [revoked] + records[::7])
    path = str(tmp_path / "data.jsonl")
    for run in range(20):
        write_bytes(path, b"".join((json.dumps(r) + "\n").encode() for r in records))
        before = os.path.getsize(path)
        go, stop = go_file(tmp_path, run), str(tmp_path / f"stop.{run}")
        body = "\n".join("    " + line for line in APPENDER.strip().splitlines())
        child = subprocess.Popen(
            [sys.executable, "-c", _CHILD.replace("{code}", body), go, path, stop,
             json.dumps(revoked)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        release(go)
        while os.path.getsize(path) < before + 2000:  # the appender is under way
            time.sleep(0.001)
        done = qm.purge_revoked(store, path, False)
        write_bytes(stop, b"")
        appended = json.loads(report(child)[3:])
        lines = counted(parsed_lines(path))
        late = [n for n in range(appended) if n % 10 != 9]
        assert [n for n in late if lines.get(json.dumps({"late": n})) != 1] == [], run
        assert all(lines[json.dumps(r)] == 1 for i, r in enumerate(records) if i % 7)
        # Each revoked late line the purge saw is in the archive; those appended after it
        # had stopped following the old file are in the data file; none is in neither.
        gone = sum(1 for r in archived_lines(store) if r == revoked)
        assert gone == done["archived"] - len(records[::7])
        assert gone + lines.get(json.dumps(revoked), 0) == appended // 10, run
        assert done["purged"] == done["archived"]
        for name in os.listdir(os.path.join(store, ".qm", "archive")):
            os.remove(os.path.join(store, ".qm", "archive", name))


def authors_in_shard(shard, count, prefix):
    """`count` author names whose ids fall in `shard`."""
    names, i = [], 0
    while len(names) < count:
        name = f"{prefix}{i}"
        if content_hash({"email": "e@x", "name": name})[:2] == shard:
            names.append(name)
        i += 1
    return names


def test_authors_added_while_a_revoker_rewrites_their_shard_are_all_kept(store, tmp_path):
    target = qm.author_add("target", "e@x", store)
    adders = [authors_in_shard(target[:2], 40, f"adder{k}-") for k in range(3)]
    for run in range(20):
        shard = os.path.join(store, ".qm", "authors", target[:2])
        write_bytes(shard, read_bytes(shard).splitlines(keepends=True)[0])
        go, stop = go_file(tmp_path, run), str(tmp_path / f"stop.{run}")
        revoker = start(f"""
n = 0
while not os.path.exists({stop!r}):
    qm.revoke_by_author({store!r}, "target")
    n += 1
result = n
""", go)
        children = [start(f"""
for name in {names!r}:
    qm.author_add(name, "e@x", {store!r})
    time.sleep(0.001)
""", go) for names in adders]
        release(go)
        assert [report(c) for c in children] == ["OK null"] * 3
        write_bytes(stop, b"")
        assert report(revoker).startswith("OK ")
        names = sorted(a["name"] for a in parsed_lines(shard))
        assert names == sorted(["target"] + [n for names in adders for n in names]), run
