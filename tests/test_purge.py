import calendar
import errno
import json
import math
import os
import random
import re
import stat
import struct
import time

import pytest

from conftest import (append_raw, canonical, content_hash, needs_binding_file_modes,
                      qm_path, read_bytes, write_bytes, qm)
from faults import run_in_mount_namespace, run_with_file_size_limit, run_with_shim

LOG_LINE = re.compile(rb"^\d+-\d\d:\d\d:\d\d (.*)$")
STAMP = re.compile(r"^purge\.(\d{8}T\d{6})$")
RESULT_KEYS = ["purged", "kept", "archived"]

RECORDS = [
    {"a": 1, "text": "first"},
    {"b": [1, 2], "text": "second"},
    {"c": {"y": 1, "x": 2}, "text": "third"},
    {"d": "ü", "text": "fourth"},
    {"e": None, "text": "fifth"},
]


def log_entries(root):
    path = os.path.join(root, ".qm", "log")
    if not os.path.exists(path):
        return []
    return [LOG_LINE.match(x).group(1) for x in read_bytes(path).split(b"\n")[:-1]]


def archive_dir(root):
    return os.path.join(root, ".qm", "archive")


def archives(root):
    d = archive_dir(root)
    return sorted(os.listdir(d)) if os.path.isdir(d) else []


def result(purged, kept, archived):
    return {"purged": purged, "kept": kept, "archived": archived}


def lines_bytes(lines):
    return "".join(x + "\n" for x in lines).encode("utf-8")


def stamp_of(seconds):
    return time.strftime("%Y%m%dT%H%M%S", time.gmtime(seconds))


@pytest.fixture
def tracked(store):
    """A data file of RECORDS (written with spaces, as json.dumps does); records 0 and 3
    come from section `gone`, revoked; record 1 from section `kept`, not revoked."""
    gone = qm.register_section("src/gone.jsonl", ["a1"], [], "MIT", "2024", store)
    kept = qm.register_section("src/kept.jsonl", ["a2"], [], "MIT", "2024", store)
    for i in (0, 3):
        qm.track(RECORDS[i], "data.jsonl", [gone], store)
    qm.track(RECORDS[1], "data.jsonl", [kept], store)
    assert qm.revoke_section(store, gone) == 1
    data = "data.jsonl"
    write_bytes(data, lines_bytes(json.dumps(r, ensure_ascii=False) for r in RECORDS))
    return store, data


def kept_bytes():
    return lines_bytes(json.dumps(RECORDS[i], ensure_ascii=False) for i in (1, 2, 4))


# --- purge_revoked ---------------------------------------------------------------------


def test_purge_removes_revoked_lines_archives_them_and_logs(tracked):
    store, data = tracked
    start = int(time.time())
    got = qm.purge_revoked(store, data, False)
    end = int(time.time())
    assert got == result(2, 3, 2) and list(got) == RESULT_KEYS
    assert read_bytes(data) == kept_bytes()
    [name] = archives(store)
    stamp = STAMP.match(name).group(1)
    assert stamp in {stamp_of(s) for s in range(start, end + 1)}
    path = os.path.join(store, ".qm", "archive", name)
    assert read_bytes(path) == lines_bytes(
        canonical({"archived_at": stamp, "line": RECORDS[i]}) for i in (0, 3))
    assert log_entries(store)[-2:] == [
        ("purge_archive archived 2 lines to " + path).encode(),
        b"purge purged 2 lines from data.jsonl"]
    assert sorted(os.listdir(".")) == ["data.jsonl", "store"]


def test_purge_then_reverse_gives_back_every_record_with_its_hash(tracked):
    store, data = tracked
    qm.purge_revoked(store, data, False)
    [name] = archives(store)
    assert qm.purge_reverse(store, data) == 2
    restored = read_bytes(data).decode().splitlines()
    assert restored[3:] == [canonical(RECORDS[0]), canonical(RECORDS[3])]
    assert sorted(content_hash(json.loads(x)) for x in restored) == sorted(
        content_hash(r) for r in RECORDS)
    assert archives(store) == []
    assert log_entries(store)[-1] == (
        "purge_reverse restored 2 lines from " + os.path.join(store, ".qm", "archive", name)
    ).encode()


def test_purge_keeps_unparsable_lines_and_purges_every_spelling_of_a_record(tracked):
    store, data = tracked
    spellings = [
        json.dumps(RECORDS[0]),
        '  {"text" : "first", "a" : 1}  ',
        canonical(RECORDS[0]),
        "{not json " + canonical(RECORDS[0]),
        canonical(RECORDS[0]) + " trailing",
        '{"a":1.0,"text":"first"}',  # another number: another value
    ]
    write_bytes(data, lines_bytes(spellings))
    assert qm.purge_revoked(store, data, False) == result(3, 3, 3)
    assert read_bytes(data) == lines_bytes(spellings[3:])
    [name] = archives(store)
    records = [json.loads(x) for x in read_bytes(os.path.join(archive_dir(store), name)).splitlines()]
    assert [r["line"] for r in records] == [RECORDS[0]] * 3


def test_nothing_revoked_still_normalises_the_file_and_writes_no_archive(store):
    data = "data.jsonl"
    write_bytes(data, b'{"a": 1}\r\n\n\r\n[1,2]\r\n\n  x y \r\r\n{"last": true}')
    assert qm.purge_revoked(store, data, False) == result(0, 4, 0)
    assert read_bytes(data) == b'{"a": 1}\n[1,2]\n  x y \r\n{"last": true}\n'
    assert not os.path.exists(archive_dir(store))
    assert log_entries(store) == [b"purge purged 0 lines from data.jsonl"]


def test_purge_on_a_root_without_data_directory_rewrites_then_fails_on_the_log(root):
    write_bytes("data.jsonl", b'{"a": 1}\r\n\n[2]')
    with pytest.raises(RuntimeError) as e:
        qm.purge_revoked(str(root), "data.jsonl", False)
    assert str(e.value) == os.strerror(errno.ENOENT)
    assert read_bytes("data.jsonl") == b'{"a": 1}\n[2]\n'
    assert not root.exists()


def test_a_file_whose_every_line_is_purged_becomes_empty(tracked):
    store, data = tracked
    write_bytes(data, lines_bytes([json.dumps(RECORDS[0]), json.dumps(RECORDS[3])]))
    assert qm.purge_revoked(store, data, False) == result(2, 0, 2)
    assert read_bytes(data) == b""
    with pytest.raises(RuntimeError) as e:
        qm.purge_revoked(store, data, False)
    assert str(e.value) == "data file not found: data.jsonl"
    assert qm.purge_revoked(store, data, True) == result(0, 0, 0)


@pytest.mark.parametrize("make", ["missing", "empty", "directory"])
def test_a_data_file_that_cannot_be_purged_changes_nothing(tracked, make):
    store, data = tracked
    name = os.path.join("sub", "data file.jsonl")
    os.mkdir("sub")
    if make == "empty":
        write_bytes(name, b"")
    elif make == "directory":
        os.mkdir(name)
    log_before = log_entries(store)
    with pytest.raises(RuntimeError) as e:
        qm.purge_revoked(store, name, False)
    if make != "directory":
        assert str(e.value) == "data file not found: " + name
    else:
        assert str(e.value) == os.strerror(errno.EISDIR)
    assert log_entries(store) == log_before
    assert archives(store) == []
    assert os.listdir("sub") == ([] if make == "missing" else ["data file.jsonl"])


def test_set_errors_come_before_a_missing_data_file(store):
    os.makedirs(os.path.join(store, ".qm", "document-index", "revoked", "all"))
    with pytest.raises(RuntimeError) as e:
        qm.purge_revoked(store, "missing.jsonl", False)
    assert "data file not found" not in str(e.value)
    assert str(e.value) == os.strerror(errno.EISDIR)


def test_revoked_all_lists_line_hashes_and_the_dry_run_counts_its_lines(store):
    data = "data.jsonl"
    write_bytes(data, lines_bytes(json.dumps(r) for r in RECORDS))
    rec = lambda i: canonical({"file": "f", "line_hash": content_hash(RECORDS[i]), "sources": []})  # noqa: E731
    revoked_all = os.path.join(store, ".qm", "document-index", "revoked", "all")
    os.makedirs(os.path.dirname(revoked_all))
    write_bytes(revoked_all, lines_bytes([rec(2), "not json", rec(2), '{"line_hash":"x"}']) + b"\n")
    assert qm.purge_revoked(store, data, True) == result(4, 0, 0)
    assert read_bytes(data) == lines_bytes(json.dumps(r) for r in RECORDS)
    assert log_entries(store) == []
    assert qm.purge_revoked(store, data, False) == result(1, 4, 1)


def test_dry_run_of_three_lines_with_a_repeat_and_a_non_record(store):
    revoked_all = os.path.join(store, ".qm", "document-index", "revoked", "all")
    os.makedirs(os.path.dirname(revoked_all))
    line = canonical({"file": "f", "line_hash": "h", "sources": []})
    write_bytes(revoked_all, lines_bytes([line, "oops", line]))
    assert qm.purge_revoked(store, "never-opened.jsonl", True) == result(3, 0, 0)
    assert qm.purge_revoked(store, "never-opened.jsonl", True) == result(3, 0, 0)
    assert not os.path.exists(archive_dir(store))


def test_purge_reads_sections_of_any_name_but_document_shards_of_two_hex_digits(store):
    data = "data.jsonl"
    write_bytes(data, lines_bytes(json.dumps(r) for r in RECORDS))
    sec = lambda h, revoked: canonical({"section_hash": h, "revoked": revoked})  # noqa: E731
    doc = lambda i, src: canonical({"file": "f", "line_hash": content_hash(RECORDS[i]),  # noqa: E731
                                    "revoked": False, "sources": [src]})
    layer = lambda name, lines: write_bytes(os.path.join(store, ".qm", name), lines_bytes(lines))  # noqa: E731
    layer("sections/stray name", [sec("S", True)])
    layer("sections/ab", [sec("T", "true"), sec("U", 1)])
    layer("document-index/AB", [doc(0, "S"), doc(2, "T")])
    layer("document-index/ab", [doc(1, "S"), doc(3, "U")])
    layer("document-index/abc", [doc(2, "S")])
    # A record that spells the source with an escape still counts.
    write_bytes(os.path.join(store, ".qm", "document-index", "0f"),
                b'{"file":"f","line_hash":"' + content_hash(RECORDS[4]).encode()
                + b'","sources":["\\u0053"]}\n')
    assert qm.purge_revoked(store, data, False) == result(3, 2, 3)
    assert read_bytes(data) == lines_bytes(json.dumps(RECORDS[i]) for i in (2, 3))


# Section hashes of one shape or of many: 64 hex digits (as registered), texts of more
# distinct lengths than the one-pass matcher pairs quotes for, and texts that need
# escaping, which a line can only hold spelled with a backslash.
HASH_SHAPES = {
    "hex": lambda i: content_hash({"section": i}),
    "lengths": lambda i: "s" * (1 + i % 11) + str(i),
    "escaped": lambda i: f'q"{i}' if i % 3 == 0 else (f"b\\{i}" if i % 3 == 1 else f"ü{i}"),
}


def spelled_with_escapes(text):
    """The JSON string literal of `text` with every character written as \\uXXXX."""
    return '"' + "".join("\\u%04x" % ord(ch) for ch in text) + '"'


@pytest.mark.parametrize("shape", sorted(HASH_SHAPES))
@pytest.mark.parametrize("revoked_count", [1, 3, 4, 40])
def test_purge_finds_the_records_of_every_revoked_section(store, shape, revoked_count):
    """However many sections are revoked and whatever their hashes look like, exactly the
    records naming one of them go: plain, spelled with escapes, among other sources; not
    those naming a longer text that starts with a revoked hash, nor non-revoked ones."""
    hashes = [HASH_SHAPES[shape](i) for i in range(2 * revoked_count)]
    revoked, other = hashes[:revoked_count], hashes[revoked_count:]
    layer = os.path.join(store, ".qm")
    sections = [canonical({"section_hash": h, "revoked": h in revoked}) for h in hashes]
    write_bytes(os.path.join(layer, "sections", "00"), lines_bytes(sections))
    values = [{"n": i, "text": "line %d" % i} for i in range(6 * len(revoked) + 2)]
    docs, gone = [], set()
    for i, h in enumerate(revoked):
        base = 6 * i
        doc = lambda k, sources: {"file": "f", "line_hash": content_hash(values[k]),  # noqa: E731
                                  "revoked": False, "sources": sources}
        docs.append(canonical(doc(base, [h])))
        docs.append(canonical(doc(base + 1, [other[i], h])))
        docs.append(canonical(doc(base + 2, [other[i]])))
        docs.append(canonical(doc(base + 3, [h + "x"])))
        spelled = canonical(doc(base + 4, ["placeholder"]))
        docs.append(spelled.replace('"placeholder"', spelled_with_escapes(h)))
        docs.append(canonical(doc(base + 5, [])))
        gone |= {base, base + 1, base + 4}
    # Records of the revoked sections spread over several shards, one named in capitals.
    for n, shard in enumerate(["0a", "AB", "ff"]):
        write_bytes(os.path.join(layer, "document-index", shard), lines_bytes(docs[n::3]))
    write_bytes("data.jsonl", lines_bytes(json.dumps(v, ensure_ascii=False) for v in values))
    kept = [k for k in range(len(values)) if k not in gone]
    assert qm.purge_revoked(store, "data.jsonl", False) == result(len(gone), len(kept), len(gone))
    assert read_bytes("data.jsonl") == lines_bytes(json.dumps(values[k], ensure_ascii=False)
                                                   for k in kept)


@needs_binding_file_modes
@pytest.mark.parametrize("unreadable", ["sections/stray", "document-index/7f",
                                        "document-index/revoked/all"])
def test_a_layer_file_that_cannot_be_read_fails_the_purge_before_the_data_file(
        tracked, unreadable):
    store, data = tracked
    path = os.path.join(store, ".qm", unreadable)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    write_bytes(path, b'{"section_hash":"x","revoked":true}\n')
    os.chmod(path, 0)
    before = read_bytes(data)
    with pytest.raises(RuntimeError) as e:
        qm.purge_revoked(store, data, False)
    assert str(e.value) == os.strerror(errno.EACCES)
    assert read_bytes(data) == before and archives(store) == []


@pytest.mark.parametrize("layer", ["sections", "document-index"])
def test_a_shard_truncated_during_the_purge_never_faults(tracked, layer):
    # Each shard of the layer is cut to nothing as soon as it is mapped: a map would then
    # fault on its first byte (SIGBUS); shards read with read() are read as they were.
    store, data = tracked
    ran = run_with_shim("qm.purge_revoked(%r, %r, False)" % (store, data),
                        QM_SHIM_TRUNCATE_MAPPED=os.sep + layer + os.sep)
    if ran is None:
        pytest.skip("no C compiler for the file-operation shim")
    assert ran == (0, "OK " + repr(result(2, 3, 2)))
    assert read_bytes(data) == kept_bytes()


def test_two_purges_within_one_second_share_one_archive(tracked):
    store, data = tracked
    other = "other.jsonl"
    for _ in range(5):
        for name in archives(store):
            os.remove(os.path.join(archive_dir(store), name))
        write_bytes(data, lines_bytes(json.dumps(r) for r in RECORDS))
        write_bytes(other, lines_bytes([json.dumps(RECORDS[3])]))
        qm.purge_revoked(store, data, False)
        qm.purge_revoked(store, other, False)
        if len(archives(store)) == 1:
            break
    [name] = archives(store)
    assert len(read_bytes(os.path.join(archive_dir(store), name)).splitlines()) == 3
    assert qm.purge_reverse(store, data) == 3
    assert archives(store) == []


# --- the temporary file and failures after the archive -------------------------------


TEMP_NAMES = [
    ("data.jsonl", "data.tmp"),
    ("data", "data.tmp"),
    ("a.b.jsonl", "a.b.tmp"),
    (".hidden", ".hidden.tmp"),
    ("data.tmp", "data.tmp.tmp"),
    ("data.TMP", "data.TMP.tmp"),
]


def data_with_revoked_line(store, name):
    gone = qm.register_section("src", ["a"], [], "MIT", "2024", store)
    qm.track(RECORDS[0], name, [gone], store)
    qm.revoke_section(store, gone)
    raw = lines_bytes(json.dumps(r) for r in RECORDS[:3])
    write_bytes(name, raw)
    return raw


@pytest.mark.parametrize("name,temp", TEMP_NAMES)
def test_the_temporary_file_is_named_after_the_data_file(store, name, temp):
    os.mkdir("d")
    name, temp = os.path.join("d", name), os.path.join("d", temp)
    raw = data_with_revoked_line(store, name)
    # A directory at the name is not in the way of the call's own temporary, whose name
    # only begins so, and is left as it was; so is a file.
    os.mkdir(temp)
    write_bytes(os.path.join(temp, "keep"), b"x")
    assert qm.purge_revoked(store, name, False) == result(1, 2, 1)
    assert read_bytes(os.path.join(temp, "keep")) == b"x"
    assert sorted(os.listdir("d")) == sorted([os.path.basename(name), os.path.basename(temp)])
    assert read_bytes(name) == raw[raw.index(b"\n") + 1:]
    os.remove(os.path.join(temp, "keep"))
    os.rmdir(temp)
    write_bytes(temp, b"stale")
    assert qm.purge_revoked(store, name, False) == result(0, 2, 0)
    assert read_bytes(temp) == b"stale"
    assert sorted(os.listdir("d")) == sorted([os.path.basename(name), os.path.basename(temp)])
    # Killed before its rename, a purge leaves its temporary, named after the data file,
    # and the data file keeps its name.
    ran = run_with_shim("qm.purge_revoked(%r, %r, False)" % (store, name),
                        QM_SHIM_KILL_AT_RENAME=os.path.basename(name))
    if ran is None:
        pytest.skip("no C compiler for the file-operation shim")
    assert ran == (-9, None)
    left = [n for n in os.listdir("d") if n.startswith(os.path.basename(temp) + ".")]
    assert len(left) == 1 and read_bytes(os.path.join("d", left[0])) == read_bytes(name)


@pytest.mark.parametrize("mode", [0o600, 0o640, 0o444, 0o755, 0o2644], ids=oct)
def test_the_rewritten_data_file_keeps_its_permission_bits(tracked, mode):
    store, data = tracked
    os.chmod(data, mode)
    assert qm.purge_revoked(store, data, False) == result(2, 3, 2)
    assert read_bytes(data) == kept_bytes()
    assert stat.S_IMODE(os.stat(data).st_mode) == mode


@pytest.mark.skipif(os.geteuid() != 0, reason="only root may give a file to another owner")
def test_the_rewritten_data_file_keeps_its_owner_and_group(tracked):
    store, data = tracked
    os.chown(data, 4242, 4343)  # still readable by all (0644), so modes need not bind
    os.chmod(data, 0o6644)  # set-ID bits that stay with the owner and group they belong to
    assert qm.purge_revoked(store, data, False) == result(2, 3, 2)
    after = os.stat(data)
    assert (after.st_uid, after.st_gid, stat.S_IMODE(after.st_mode)) == (4242, 4343, 0o6644)


def test_a_data_file_given_through_a_link_is_rewritten_where_it_lies(tracked):
    store, data = tracked
    os.mkdir("real")
    os.rename(data, os.path.join("real", data))
    os.symlink(os.path.join("real", data), "link.jsonl")
    assert qm.purge_revoked(store, "link.jsonl", False) == result(2, 3, 2)
    assert os.readlink("link.jsonl") == os.path.join("real", data)
    assert read_bytes(os.path.join("real", data)) == kept_bytes()
    assert sorted(os.listdir("real")) == [data]
    assert sorted(os.listdir(".")) == ["link.jsonl", "real", "store"]
    assert log_entries(store)[-1] == b"purge purged 2 lines from link.jsonl"


def test_a_failed_purge_truncates_an_archive_it_shared_back_to_its_old_length(store):
    raw = data_with_revoked_line(store, "data.jsonl")
    now = int(time.time())
    os.makedirs(archive_dir(store))
    old = b'{"archived_at":"x","line":"older purge"}\n'
    for s in range(now - 1, now + 5):
        write_bytes(os.path.join(archive_dir(store), "purge." + stamp_of(s)), old)
    # Enough kept lines that writing them fails part-way, after the archive was written.
    raw += lines_bytes(canonical({"n": i, "pad": "x" * 200}) for i in range(400))
    write_bytes("data.jsonl", raw)
    report = run_with_file_size_limit(32 * 1024, "qm.purge_revoked(%r, 'data.jsonl', False)" % store)
    assert report == "RuntimeError " + os.strerror(errno.EFBIG)
    assert read_bytes("data.jsonl") == raw
    assert len(archives(store)) == 6
    for name in archives(store):
        assert read_bytes(os.path.join(archive_dir(store), name)) == old


def test_a_failed_rename_keeps_the_data_file_and_takes_the_archive_back(store):
    raw = data_with_revoked_line(store, "data.jsonl")
    report = run_in_mount_namespace([os.path.abspath("data.jsonl")],
                                    "qm.purge_revoked(%r, 'data.jsonl', False)" % store)
    if report is None:
        pytest.skip("no bind mounts on this machine")
    assert report == "RuntimeError " + os.strerror(errno.EBUSY)
    assert read_bytes("data.jsonl") == raw
    assert archives(store) == []
    assert sorted(os.listdir(".")) == ["data.jsonl", "store"]


def test_a_write_failing_part_way_keeps_the_data_file_and_takes_the_archive_back(store):
    gone = qm.register_section("src", ["a"], [], "MIT", "2024", store)
    qm.track(RECORDS[0], "data.jsonl", [gone], store)
    qm.revoke_section(store, gone)
    filler = [canonical({"n": i, "pad": "x" * 200}) for i in range(400)]
    raw = lines_bytes([json.dumps(RECORDS[0])] + filler)
    write_bytes("data.jsonl", raw)
    report = run_with_file_size_limit(32 * 1024, "qm.purge_revoked(%r, 'data.jsonl', False)" % store)
    assert report == "RuntimeError " + os.strerror(errno.EFBIG)
    assert read_bytes("data.jsonl") == raw
    assert archives(store) == []
    assert sorted(os.listdir(".")) == ["data.jsonl", "store"]


# --- large data files: the lines go through the pool in blocks of about 1 MiB ---------


def padded(n, width=1000):
    """The canonical text of a record of about `width` bytes."""
    return canonical({"n": n, "pad": "p" * (width - 20)})


def revoked_records(store, count):
    """`count` records tracked under one revoked section, as canonical texts."""
    gone = qm.register_section("src/gone.jsonl", ["a1"], [], "MIT", "2024", store)
    texts = [padded(-1 - k) for k in range(count)]
    for text in texts:
        qm.track(json.loads(text), "data.jsonl", [gone], store)
    qm.revoke_section(store, gone)
    return texts


def expected_purge(raw, revoked):
    """The kept bytes and the purged lines by the JSON Lines rule: split at LF, one CR
    dropped, empty pieces skipped; a line is purged when it is one of `revoked`."""
    kept, purged = [], []
    for piece in raw.split(b"\n"):
        piece = piece[:-1] if piece.endswith(b"\r") else piece
        if piece:
            (purged if piece.decode() in revoked else kept).append(piece)
    return b"".join(x + b"\n" for x in kept), len(kept), purged


def shaped_data(shape, gone):
    """Data lines of about 1 KB (several MiB in all, so several blocks); `gone` are the
    revoked texts, of which some lines are copies."""
    n = 4500
    if shape == "one kept line":
        return padded(0).encode()
    if shape == "one purged line":
        return (gone[0] + "\n").encode()
    if shape == "all purged":
        return lines_bytes(gone[i % len(gone)] for i in range(n))
    if shape == "none purged":
        return lines_bytes(padded(i) for i in range(n))
    out = []
    for i in range(n):
        line = gone[i % len(gone)] if i % 997 == 5 else padded(i)
        if shape == "crlf, empty lines, no last LF":
            # A CR ends every seventh line, empty lines (bare or a lone CR) follow some,
            # and the runs they break straddle the blocks' ends as well.
            out.append(line + ("\r\n" if i % 7 == 0 else "\n"))
            if i % 11 == 0:
                out.append("\n" if i % 2 else "\r\n")
        else:
            out.append(line + "\n")
    raw = "".join(out).encode()
    return raw.rstrip(b"\r\n") if shape == "crlf, empty lines, no last LF" else raw


DATA_SHAPES = ["runs across blocks", "crlf, empty lines, no last LF", "all purged",
               "none purged", "one kept line", "one purged line"]


@pytest.mark.parametrize("shape", DATA_SHAPES)
def test_a_large_data_file_is_rewritten_and_archived_line_for_line(store, shape):
    gone = revoked_records(store, 3)
    raw = shaped_data(shape, gone)
    write_bytes("data.jsonl", raw)
    want, kept, purged = expected_purge(raw, set(gone))
    got = qm.purge_revoked(store, "data.jsonl", False)
    assert got == result(len(purged), kept, len(purged))
    assert read_bytes("data.jsonl") == want
    assert sorted(os.listdir(".")) == ["data.jsonl", "store"]
    if not purged:
        assert archives(store) == []
        assert log_entries(store)[-1] == b"purge purged 0 lines from data.jsonl"
        return
    [name] = archives(store)
    stamp = STAMP.match(name).group(1)
    assert read_bytes(os.path.join(archive_dir(store), name)) == lines_bytes(
        canonical({"archived_at": stamp, "line": json.loads(x)}) for x in purged)
    assert log_entries(store)[-2:] == [
        ("purge_archive archived %d lines to %s"
         % (len(purged), os.path.join(store, ".qm", "archive", name))).encode(),
        ("purge purged %d lines from data.jsonl" % len(purged)).encode()]


def test_a_temporary_file_failing_in_a_later_block_still_archives_then_withdraws(store):
    # The temporary file cannot grow past 1.5 MiB, while purged lines stand after that
    # point: the archive gets every record and its log line, and is then taken back out.
    gone = revoked_records(store, 2)
    raw = lines_bytes(gone[i % 2] if i % 400 == 399 else padded(i) for i in range(3000))
    write_bytes("data.jsonl", raw)
    report = run_with_file_size_limit(3 << 19, "qm.purge_revoked(%r, 'data.jsonl', False)" % store)
    assert report == "RuntimeError " + os.strerror(errno.EFBIG)
    assert read_bytes("data.jsonl") == raw
    assert archives(store) == []
    assert sorted(os.listdir(".")) == ["data.jsonl", "store"]
    assert log_entries(store)[-1].startswith(b"purge_archive archived 7 lines to ")


def test_an_archive_that_cannot_be_written_fails_a_large_purge_without_a_temporary(store):
    gone = revoked_records(store, 1)
    raw = lines_bytes(gone[0] if i % 1000 == 999 else padded(i) for i in range(3000))
    write_bytes("data.jsonl", raw)
    write_bytes(archive_dir(store), b"not a directory")
    before = log_entries(store)
    with pytest.raises(RuntimeError):
        qm.purge_revoked(store, "data.jsonl", False)
    assert read_bytes("data.jsonl") == raw
    assert sorted(os.listdir(".")) == ["data.jsonl", "store"]
    assert log_entries(store) == before


# --- purge_reverse ---------------------------------------------------------------------


def archive_record(line, stamp="20260101T000000"):
    return canonical({"archived_at": stamp, "line": line})


def put_archive(root, name, lines):
    os.makedirs(archive_dir(root), exist_ok=True)
    write_bytes(os.path.join(archive_dir(root), name), lines_bytes(lines))


@pytest.mark.parametrize("layout", ["no archive directory", "layer archives only"])
def test_purge_reverse_without_an_archive_prints_and_returns_zero(store, capfd, layout):
    if layout != "no archive directory":
        put_archive(store, "sections.ab", [canonical({"revoked": True})])
    assert qm.purge_reverse(store, "data.jsonl") == 0
    assert capfd.readouterr().out == "No purge archive found\n"
    assert log_entries(store) == []
    assert not os.path.exists("data.jsonl")


def test_purge_reverse_takes_the_greatest_name_first(store):
    put_archive(store, "purge.20251231T235959", [archive_record("old")])
    put_archive(store, "purge.20260101T000000", [archive_record("new")])
    put_archive(store, "purge.zzz", [archive_record("zzz")])
    put_archive(store, "sections.zz", [archive_record("layer")])
    assert [qm.purge_reverse(store, "data.jsonl") for _ in range(3)] == [1, 1, 1]
    assert read_bytes("data.jsonl") == b'"zzz"\n"new"\n"old"\n'
    assert archives(store) == ["sections.zz"]


def test_purge_reverse_restores_line_members_only(store):
    put_archive(store, "purge.1", [
        canonical({"archived_at": "t"}), archive_record(None), "not json",
        canonical([1, 2]), archive_record({"z": 1, "a": [1.5, "é"]})])
    assert qm.purge_reverse(store, "data.jsonl") == 2
    assert read_bytes("data.jsonl") == 'null\n{"a":[1.5,"é"],"z":1}\n'.encode()
    assert archives(store) == []
    assert log_entries(store) == [
        ("purge_reverse restored 2 lines from " + os.path.join(archive_dir(store), "purge.1")).encode()]


def test_purge_reverse_of_an_empty_archive_deletes_it_and_logs_zero(store):
    put_archive(store, "purge.x", [])
    assert qm.purge_reverse(store, "data.jsonl") == 0
    assert archives(store) == []
    assert not os.path.exists("data.jsonl")
    assert log_entries(store) == [
        ("purge_reverse restored 0 lines from " + os.path.join(archive_dir(store), "purge.x")).encode()]


def test_purge_reverse_puts_a_line_feed_before_the_first_restored_line(store):
    put_archive(store, "purge.x", [archive_record({"r": 1})])
    write_bytes("data.jsonl", b'{"last": "line without a line feed"}')
    assert qm.purge_reverse(store, "data.jsonl") == 1
    assert read_bytes("data.jsonl") == b'{"last": "line without a line feed"}\n{"r":1}\n'


def test_purge_reverse_of_a_directory_candidate_fails_and_changes_nothing(store):
    put_archive(store, "purge.a", [archive_record(1)])
    os.makedirs(os.path.join(archive_dir(store), "purge.b"))
    with pytest.raises(RuntimeError, match=re.escape(os.strerror(errno.EISDIR))):
        qm.purge_reverse(store, "data.jsonl")
    assert archives(store) == ["purge.a", "purge.b"]
    assert not os.path.exists("data.jsonl")


def test_purge_reverse_into_a_missing_directory_keeps_the_archive(store):
    put_archive(store, "purge.a", [archive_record(1)])
    with pytest.raises(RuntimeError) as e:
        qm.purge_reverse(store, os.path.join("missing", "data.jsonl"))
    assert str(e.value) == os.strerror(errno.ENOENT)
    assert archives(store) == ["purge.a"]


def test_purge_reverse_failing_part_way_truncates_the_data_file_back(store):
    raw = b'{"kept": 1}\n' * 100
    write_bytes("data.jsonl", raw)
    put_archive(store, "purge.a", [archive_record("x" * 40)] * 3)
    before = read_bytes(os.path.join(archive_dir(store), "purge.a"))
    report = run_with_file_size_limit(len(raw) + 60, "qm.purge_reverse(%r, 'data.jsonl')" % store)
    assert report == "RuntimeError " + os.strerror(errno.EFBIG)
    assert read_bytes("data.jsonl") == raw
    assert read_bytes(os.path.join(archive_dir(store), "purge.a")) == before
    # A retry restores each line once.
    assert qm.purge_reverse(store, "data.jsonl") == 3
    assert read_bytes("data.jsonl") == raw + lines_bytes(['"' + "x" * 40 + '"'] * 3)


@pytest.mark.parametrize("data_name,existed", [("data.jsonl", True), ("new.jsonl", False)])
def test_purge_reverse_that_cannot_delete_the_archive_keeps_every_restored_line(
        store, data_name, existed):
    # The lines are all in the data file by then; the archive may have been taken by
    # another call, whose restored lines a put-back would cut along with these.
    raw = b'{"kept": 1}\n' if existed else b""
    if existed:
        write_bytes(data_name, raw)
    put_archive(store, "purge.a", [archive_record(1), archive_record(2)])
    path = os.path.join(archive_dir(store), "purge.a")
    before = read_bytes(path)
    report = run_in_mount_namespace([path], "qm.purge_reverse(%r, %r)" % (store, data_name))
    if report is None:
        pytest.skip("no bind mounts on this machine")
    assert report == "RuntimeError " + os.strerror(errno.EBUSY)
    assert read_bytes(data_name) == raw + b"1\n2\n"
    assert read_bytes(path) == before
    assert log_entries(store) == []


# --- purge_by_author_indexd ------------------------------------------------------------

NOT_REVOKED = ("author '{0}' is not revoked. Revoke first with `qm revoke --author '{0}'` "
               "before purging.")


def revoke_one_record(root, author_id):
    """Sets `revoked` of one author's stored record alone (revoke_by_author would flip
    every author of the name)."""
    path = os.path.join(root, ".qm", "authors", author_id[:2])
    lines = read_bytes(path).decode().splitlines()
    out = []
    for line in lines:
        value = json.loads(line)
        if value["id"] == author_id:
            value["revoked"] = True
        out.append(canonical(value))
    write_bytes(path, lines_bytes(out))


@pytest.fixture
def indexed(store):
    """Two authors named Ann (one revoked), a Bob; records 0, 1 and 3 come from Ann's
    sections, record 2 from Bob's; index.bin built."""
    ann1 = qm.author_add("Ann", "ann@one.example", store)
    ann2 = qm.author_add("Ann", "ann@two.example", store)
    bob = qm.author_add("Bob", "bob@example.org", store)
    s1 = qm.register_section("s1", [ann1], [], "MIT", "2024", store)
    s2 = qm.register_section("s2", ["someone", ann2], [], "MIT", "2024", store)
    s3 = qm.register_section("s3", [bob], [], "MIT", "2024", store)
    for i, sources in [(0, [s1]), (1, [s2]), (2, [s3]), (3, [s3, s1])]:
        qm.track(RECORDS[i], "data.jsonl", sources, store)
    write_bytes("data.jsonl", lines_bytes(json.dumps(r) for r in RECORDS))
    qm.build_index(store)
    revoke_one_record(store, ann1)
    return store, ann1


def test_purge_by_author_follows_the_index_to_every_author_of_the_name(indexed):
    store, _ = indexed
    assert qm.purge_by_author_indexd(store, "Ann", "data.jsonl", True) == result(3, 0, 0)
    assert log_entries(store) == []
    got = qm.purge_by_author_indexd(store, "Ann", "data.jsonl", False)
    assert got == result(3, 2, 3) and list(got) == RESULT_KEYS
    assert read_bytes("data.jsonl") == lines_bytes(json.dumps(RECORDS[i]) for i in (2, 4))
    assert log_entries(store)[-1] == b"purge purged 3 lines from data.jsonl (indexed, author=Ann)"
    assert qm.purge_reverse(store, "data.jsonl") == 3


@pytest.mark.parametrize("name", ["Bob", "Nobody", "ann"])
def test_purge_by_author_refuses_an_author_not_revoked(indexed, name):
    store, _ = indexed
    os.remove(os.path.join(store, ".qm", "index.bin"))
    with pytest.raises(RuntimeError) as e:
        qm.purge_by_author_indexd(store, name, "data.jsonl", False)
    assert str(e.value) == NOT_REVOKED.format(name)


def test_purge_by_author_without_index_bin_asks_for_a_build(indexed):
    store, _ = indexed
    os.remove(os.path.join(store, ".qm", "index.bin"))
    with pytest.raises(RuntimeError) as e:
        qm.purge_by_author_indexd(store, "Ann", "data.jsonl", True)
    assert str(e.value) == "binary index not found, run `qm index build` first"


def test_purge_by_author_does_not_see_what_came_after_the_build(indexed):
    store, ann1 = indexed
    s4 = qm.register_section("s4", [ann1], [], "MIT", "2024", store)
    qm.track(RECORDS[4], "data.jsonl", [s4], store)
    assert qm.purge_by_author_indexd(store, "Ann", "data.jsonl", False) == result(3, 2, 3)
    assert read_bytes("data.jsonl") == lines_bytes(json.dumps(RECORDS[i]) for i in (2, 4))

@pytest.mark.parametrize("layer", ["sections", "document-index"])
def test_purge_by_author_reads_the_named_shards_in_ascending_order(indexed, layer):
    # Each shard the purge reads is a FIFO, which is refused with its path: the error is
    # that of the first in ascending name order, the same in every process.
    store, ann1 = indexed
    ids = [json.loads(a)["id"] for a in qm.author_query(store, "Ann", None)]
    hashes = [qm.register_section("more/%d" % i, [ann1], [], "MIT", "2024", store)
              for i in range(8)]
    for i, section in enumerate(hashes):
        qm.track({"n": i}, "data.jsonl", [section], store)
    qm.build_index(store)
    wanted = ids if layer == "sections" else hashes
    named = []
    for name in sorted(os.listdir(qm_path(store, layer))):
        path = qm_path(store, layer, name)
        if len(name) == 2 and any(w.encode() in read_bytes(path) for w in wanted):
            named.append(path)
    assert len(named) >= 2
    for path in named:
        os.remove(path)
        os.mkfifo(path)
    with pytest.raises(RuntimeError) as e:
        qm.purge_by_author_indexd(store, "Ann", "data.jsonl", True)
    assert str(e.value) == named[0] + " is not a regular file"


def test_purge_by_author_with_a_missing_data_file_fails_after_the_set(indexed):
    store, _ = indexed
    with pytest.raises(RuntimeError) as e:
        qm.purge_by_author_indexd(store, "Ann", "gone.jsonl", False)
    assert str(e.value) == "data file not found: gone.jsonl"
    assert archives(store) == []


# --- floats the float rule reads back as a neighbour -----------------------------------

# The reader's float rule is not correctly rounded, so a line can read as a neighbour of
# the double it was written from, or of the value that was tracked. Hard cases: the
# rule's own examples, the ends of the double range and of its power table, 2^53 + 1,
# and doubles whose text, as the module writes it, the rule reads as a neighbour.
HARD_FLOATS = [
    1.602176634e-19, 64665.802616226836, 5e-324, 2.225073858507201e-308,
    2.2250738585072014e-308, 1.7976931348623157e308, 8.98846567431158e307, 1e23,
    9007199254740993.0, 1.2345678901234567e-300, -1.8226019816232835e-66,
    7.721876539108463e-81, 2.6961627473899032e73, 0.30000000000000004, -2.5e-7,
    # Integers that the reader makes floats of.
    -9223372036854775809, 18446744073709551616, 10**300,
]


def random_floats(n, seed):
    """Doubles of random bit patterns, the finite ones."""
    rng = random.Random(seed)
    out = []
    while len(out) < n:
        (x,) = struct.unpack("<d", rng.getrandbits(64).to_bytes(8, "little"))
        if math.isfinite(x):
            out.append(x)
    return out


FLOAT_RECORDS = [{"i": i, "x": x} for i, x in enumerate(random_floats(400, 18))]
FLOAT_RECORDS.append({"xs": random_floats(8, 19), "nested": {"y": random_floats(1, 20)}})
WRITERS = ["jsonl_append", "json.dumps", "jsonl_read"]


def write_float_data(how, records):
    """Writes `records` to data.jsonl the way `how` names; returns the values to track:
    the records themselves, or, for jsonl_read, the values read back from the file."""
    if how == "jsonl_append":
        for r in records:
            qm.jsonl_append("data.jsonl", r)
        return records
    write_bytes("data.jsonl", lines_bytes(json.dumps(r) for r in records))
    return records if how == "json.dumps" else qm.jsonl_read("data.jsonl")


def revoked_float_store(store, how, purge, records):
    """Tracks the float data from one section of author Ann and revokes it as `purge`
    needs it (the section, or the author with index.bin built); checks that blame finds
    every line's record."""
    ann = qm.author_add("Ann", "ann@one.example", store)
    section = qm.register_section("floats", [ann], [], "MIT", "2024", store)
    values = write_float_data(how, records)
    hashes = [qm.track(v, "data.jsonl", [section], store) for v in values]
    lines = read_bytes("data.jsonl").decode().splitlines()
    for line, line_hash in zip(lines, hashes, strict=True):
        record = {"file": "data.jsonl", "line_hash": line_hash, "sources": [section]}
        assert qm.blame(store, "data.jsonl", line) == [record], line
    if purge == "purge_revoked":
        assert qm.revoke_section(store, section) == 1
        return qm.purge_revoked(store, "data.jsonl", False)
    qm.build_index(store)
    assert qm.revoke_by_author(store, "Ann") == 1
    return qm.purge_by_author_indexd(store, "Ann", "data.jsonl", False)


@pytest.mark.parametrize("how", WRITERS)
@pytest.mark.parametrize("purge", ["purge_revoked", "purge_by_author_indexd"])
def test_float_lines_are_found_and_purged_whatever_wrote_them(store, how, purge):
    n = len(FLOAT_RECORDS)
    assert revoked_float_store(store, how, purge, FLOAT_RECORDS) == result(n, 0, n)
    assert read_bytes("data.jsonl") == b""


@pytest.mark.parametrize("how", WRITERS)
@pytest.mark.parametrize("x", HARD_FLOATS, ids=repr)
def test_hard_floats_are_found_and_purged_whatever_wrote_them(store, x, how):
    assert revoked_float_store(store, how, "purge_revoked", [[x]]) == result(1, 0, 1)


def round_trip_records(kind):
    """Records of floats as other programs hold them (seeded): five of random.random() or
    of random bit patterns each, or one float of HARD_FLOATS each."""
    rng = random.Random(1103)
    if kind == "hard floats":
        return [{"i": i, "x": [x]} for i, x in enumerate(HARD_FLOATS) if isinstance(x, float)]
    if kind == "random.random":
        return [{"i": i, "x": [rng.random() for _ in range(5)]} for i in range(300)]
    return [{"i": i, "x": random_floats(5, rng.getrandbits(64))} for i in range(300)]


def archived_line_texts(root):
    """The text of the "line" member of each record of the one purge archive."""
    [name] = archives(root)
    lines = read_bytes(os.path.join(archive_dir(root), name)).decode().splitlines()
    prefix = '{"archived_at":"%s","line":' % STAMP.match(name).group(1)
    assert all(x.startswith(prefix) and x.endswith("}") for x in lines)
    return [x[len(prefix):-1] for x in lines]


@pytest.mark.parametrize("kind", ["random.random", "bit patterns", "hard floats"])
def test_a_purge_and_its_reversal_keep_the_values_of_floats(store, kind):
    records = round_trip_records(kind)
    n = len(records)
    section = qm.register_section("floats", ["a1"], [], "MIT", "2024", store)
    write_bytes("data.jsonl", lines_bytes(json.dumps(r) for r in records))
    hashes = [qm.track(r, "data.jsonl", [section], store) for r in records]
    assert qm.revoke_section(store, section) == 1
    assert qm.purge_revoked(store, "data.jsonl", False) == result(n, 0, n)
    archived = archived_line_texts(store)
    assert [json.loads(x) for x in archived] == records
    assert qm.purge_reverse(store, "data.jsonl") == n
    restored = read_bytes("data.jsonl").decode().splitlines()
    assert restored == archived
    assert [json.loads(x) for x in restored] == records
    assert [qm.compute_hash(json.loads(x)) for x in restored] == hashes
    # The section is still revoked: every restored line is found and archived again.
    assert qm.purge_revoked(store, "data.jsonl", False) == result(n, 0, n)
    assert read_bytes("data.jsonl") == b""
    assert archived_line_texts(store) == archived


def test_purge_reverse_keeps_the_drifting_floats_of_an_archive_of_shortest_texts(store):
    """An archive may hold the texts of the doubles the rule read (older archives do): a
    float whose text the rule reads as a neighbour comes back as that text, every other
    one laid out as ever; of a repeated "line" member the last counts."""
    put_archive(store, "purge.1", [
        '{"archived_at":"t","line":[7.721876539108461e-81,1.50,1E2]}',
        '{"archived_at": "t", "line": {"b": 64665.80261622683, "a": 0.1} }',
        '{"line":1.602176634e-19,"archived_at":"t","line":[ 1.602176634e-19 ]}'])
    assert qm.purge_reverse(store, "data.jsonl") == 3
    assert read_bytes("data.jsonl") == (
        b'[7.721876539108461e-81,1.5,100.0]\n{"a":0.1,"b":64665.80261622683}\n'
        b'[1.602176634e-19]\n')


@pytest.mark.parametrize("section_count", [2, 5])
def test_purge_by_author_reads_a_record_only_where_a_hash_stands_as_bare_bytes(
        store, section_count):
    """Every section of the author is looked for at once. A record naming one purges its
    line; one that spells the hash only with escapes is not read and stays, unless the
    hash's bytes stand elsewhere in it."""
    ann = qm.author_add("Ann", "ann@example.org", store)
    bob = qm.author_add("Bob", "bob@example.org", store)
    mine = [qm.register_section("s%d" % i, [ann], [], "MIT", "2024", store)
            for i in range(section_count)]
    theirs = qm.register_section("t", [bob], [], "MIT", "2024", store)
    values = [{"n": i} for i in range(5 * section_count)]
    shards, gone = {}, []
    for i, h in enumerate(mine):
        def doc(k, sources, file="f"):
            # A record lies in the shard its line hash names, as the index build expects.
            line_hash = content_hash(values[5 * i + k])
            line = canonical({"file": file, "line_hash": line_hash, "revoked": False,
                              "sources": sources or ["placeholder"]})
            if not sources:
                line = line.replace('"placeholder"', spelled_with_escapes(h))
            shards.setdefault(line_hash[:2], []).append(line)
        doc(0, [h])
        doc(1, None)
        doc(2, None, file=h)
        doc(3, [h + "x"])
        doc(4, [theirs])
        gone += [5 * i, 5 * i + 2]
    for shard, lines in shards.items():
        write_bytes(os.path.join(store, ".qm", "document-index", shard), lines_bytes(lines))
    write_bytes("data.jsonl", lines_bytes(json.dumps(v) for v in values))
    qm.build_index(store)
    revoke_one_record(store, ann)
    assert qm.purge_by_author_indexd(store, "Ann", "data.jsonl", True) == result(len(gone), 0, 0)
    kept = [k for k in range(len(values)) if k not in gone]
    assert qm.purge_by_author_indexd(store, "Ann", "data.jsonl", False) == result(
        len(gone), len(kept), len(gone))
    assert read_bytes("data.jsonl") == lines_bytes(json.dumps(values[k]) for k in kept)
