import errno
import json
import os
import re

import pytest

from conftest import canonical, content_hash, counts_in_order, qm, qm_path, read_bytes, write_bytes
from faults import run_with_shim

THRESHOLD = 10_485_760
KEYS = ["document_merged", "pid_files_deleted", "archived_records", "log_rotated",
        "token_index_merged", "token_index_pid_deleted"]
CLEAN_LINE = re.compile(rb"\A\d+-\d\d:\d\d:\d\d clean split=(true|false)\n\Z")


def counts(result):
    return counts_in_order(result, KEYS)


def doc(line_hash, file="data.jsonl", **extra):
    return {"file": file, "line_hash": line_hash, "revoked": False, "sources": [], **extra}


def write_lines(path, values):
    write_bytes(path, b"".join(json.dumps(v).encode() + b"\n" for v in values))


def lines_of(path):
    return read_bytes(path).decode().splitlines()


# --- the whole pass ---------------------------------------------------------------------


def test_root_without_qm_gives_zeros_and_creates_nothing(root):
    root.mkdir()
    assert counts(qm.clean(str(root), True)) == [0] * 6
    assert os.listdir(root) == []
    assert counts(qm.clean(str(root / "missing"), False)) == [0] * 6
    assert not (root / "missing").exists()


def test_fresh_store_logs_one_line_and_creates_archive(store):
    assert counts(qm.clean(store, False)) == [0] * 6
    assert CLEAN_LINE.match(read_bytes(qm_path(store, "log")))
    assert os.listdir(qm_path(store, "archive")) == []


@pytest.mark.parametrize("size,rotated", [(THRESHOLD, 0), (THRESHOLD + 1, 1)])
def test_log_rotation_threshold(store, size, rotated):
    old = b"x" * (size - 1) + b"\n"
    write_bytes(qm_path(store, "log"), old)
    write_bytes(qm_path(store, "log.1"), b"older\n")
    result = qm.clean(store, True)
    assert result["log_rotated"] == rotated and type(result["log_rotated"]) is int
    log = read_bytes(qm_path(store, "log"))
    if rotated:
        assert read_bytes(qm_path(store, "log.1")) == old
        assert CLEAN_LINE.match(log) and log.endswith(b"split=true\n")
    else:
        assert read_bytes(qm_path(store, "log.1")) == b"older\n"
        assert log.startswith(old) and CLEAN_LINE.match(log[len(old):])


def test_missing_log_is_created_by_the_clean_line(store):
    os.remove(qm_path(store, "log"))
    assert counts(qm.clean(store, False)) == [0] * 6
    assert CLEAN_LINE.match(read_bytes(qm_path(store, "log")))
    assert not os.path.exists(qm_path(store, "log.1"))


def test_log_that_is_a_directory_fails_before_anything_is_folded(store):
    os.remove(qm_path(store, "log"))
    os.mkdir(qm_path(store, "log"))
    write_lines(qm_path(store, "docidx.x"), [doc("ab" * 32)])
    with pytest.raises(RuntimeError) as e:
        qm.clean(store, False)
    assert str(e.value) == os.strerror(errno.EISDIR)
    assert os.path.exists(qm_path(store, "docidx.x"))
    assert os.listdir(qm_path(store, "document-index")) == []


@pytest.mark.parametrize("truncated", ["/.qm/docidx.", "/.qm/sections/"])
def test_a_file_truncated_during_clean_never_faults(store, truncated):
    write_lines(qm_path(store, "docidx.x"), [doc("ab" * 32)])
    write_lines(qm_path(store, "sections", "cd"), [{"section_hash": "cd1", "revoked": True}])
    # The docidx. file or the shard is cut to nothing as soon as it is mapped: a map
    # would then fault on its first byte (SIGBUS); files read with read() do not.
    ran = run_with_shim("qm.clean(%r, False)" % store, QM_SHIM_TRUNCATE_MAPPED=truncated)
    if ran is None:
        pytest.skip("no C compiler for the file-operation shim")
    assert ran == (0, "OK " + repr(dict(zip(KEYS, [1, 1, 1, 0, 0, 0]))))


# --- docidx. files ----------------------------------------------------------------------


def test_docidx_name_rule(store):
    taken = ["docidx.", "docidx.7", "docidx.xy", "docidx.zz", "docidx.a1.json", "docidx.abc"]
    left = ["docidx.a1", "docidx.3F", "docidx", "Docidx.x", "xdocidx.x"]
    for i, name in enumerate(taken + left):
        write_lines(qm_path(store, name), [doc("%02x" % i + "0" * 62, file=name)])
    os.mkdir(qm_path(store, "docidx.7d"))
    os.mkdir(qm_path(store, "docidx.dir"))
    write_lines(qm_path(store, "docidx.dir", "inside"), [doc("ee" * 32)])
    result = qm.clean(store, False)
    assert result["document_merged"] == len(taken)
    assert result["pid_files_deleted"] == len(taken)
    remaining = set(os.listdir(qm_path(store, ".")))
    assert not remaining & set(taken)
    assert set(left) | {"docidx.7d", "docidx.dir"} <= remaining
    folded = sorted(json.loads(line)["file"]
                    for shard in os.listdir(qm_path(store, "document-index"))
                    for line in lines_of(qm_path(store, "document-index", shard)))
    assert folded == sorted(taken)


def test_docidx_records_go_whole_and_canonical_to_their_shards(store):
    h1, h2 = "ab" + "1" * 62, "cd" + "2" * 62
    raw = (
        '{"sources":["s"],"line_hash":"%s","file":"f","extra":{"z":1,"a":[true]}}\r\n'
        '\n'
        '{"line_hash":"%s","file":"g"}\n'
        '{"line_hash":"%s","file":"f2"}' % (h1, h2, h1)  # last line without LF
    )
    write_bytes(qm_path(store, "docidx.one"), raw.encode())
    assert counts(qm.clean(store, False))[:2] == [3, 1]
    assert lines_of(qm_path(store, "document-index", "ab")) == [
        canonical({"sources": ["s"], "line_hash": h1, "file": "f", "extra": {"z": 1, "a": [True]}}),
        canonical({"line_hash": h1, "file": "f2"}),
    ]
    assert lines_of(qm_path(store, "document-index", "cd")) == [
        canonical({"line_hash": h2, "file": "g"})]


def test_docidx_records_without_a_usable_line_hash_are_dropped_with_their_file(store):
    lines = [
        json.dumps({"file": "no hash"}),
        json.dumps(doc("")),
        json.dumps(doc(7)),
        json.dumps(doc(None)),
        json.dumps(doc("a")),            # one character names no shard
        json.dumps(doc("a/" + "0" * 62)),  # nor does a separator
        json.dumps(doc("..x")),
        json.dumps(["line_hash", "ab"]),
        '{"line_hash": "ab", broken',
        "",
    ]
    write_bytes(qm_path(store, "docidx.bad"), "\n".join(lines).encode())
    assert counts(qm.clean(store, False)) == [0, 1, 0, 0, 0, 0]
    assert not os.path.exists(qm_path(store, "docidx.bad"))
    assert os.listdir(qm_path(store, "document-index")) == []


def test_docidx_key_of_equal_members_is_the_last_one(store):
    write_bytes(qm_path(store, "docidx.x"), b'{"line_hash":"zz1","line_hash":"ab2"}\n')
    qm.clean(store, False)
    assert lines_of(qm_path(store, "document-index", "ab")) == ['{"line_hash":"ab2"}']


def test_docidx_appends_after_a_shard_whose_last_line_lacks_lf(store):
    shard = qm_path(store, "document-index", "ab")
    write_bytes(shard, b'{"a":1}')
    write_lines(qm_path(store, "docidx.x"), [{"line_hash": "ab9"}])
    qm.clean(store, False)
    assert read_bytes(shard) == b'{"a":1}\n{"line_hash":"ab9"}\n'


def test_missing_document_index_fails_keeps_files_and_a_rerun_folds_once(store):
    records = [doc("ab" * 32), doc("cd" * 32), doc("ab" * 32, file="other")]
    write_lines(qm_path(store, "docidx.x"), records)
    os.rmdir(qm_path(store, "document-index"))
    with pytest.raises(RuntimeError) as e:
        qm.clean(store, False)
    assert str(e.value) == os.strerror(errno.ENOENT)
    assert os.path.exists(qm_path(store, "docidx.x"))
    qm.init(store)
    assert counts(qm.clean(store, False))[:2] == [3, 1]
    assert lines_of(qm_path(store, "document-index", "ab")) == [
        canonical(records[0]), canonical(records[2])]
    assert lines_of(qm_path(store, "document-index", "cd")) == [canonical(records[1])]
    assert counts(qm.clean(store, False))[:2] == [0, 0]


# --- layer archives ---------------------------------------------------------------------


def author(name, revoked=False):
    a = {"name": name, "email": name + "@x"}
    return {"id": content_hash(a), **a, "revoked": revoked}


def test_two_cleans_archive_flagged_records_twice(store):
    revoked = author("rev", revoked=True)
    kept = author("kept")
    sect = {"section_hash": "5e" + "0" * 62, "path": "p", "orphan": True}
    for rec, layer, key in [(revoked, "authors", "id"), (kept, "authors", "id"),
                            (sect, "sections", "section_hash")]:
        qm.jsonl_append(qm.shard_path_str(store, layer, rec[key]), rec)
    for _ in range(2):
        assert qm.clean(store, False)["archived_records"] == 2
    assert lines_of(qm_path(store, "archive", "authors." + revoked["id"][:2])) == [
        canonical(revoked)] * 2
    assert lines_of(qm_path(store, "archive", "sections.5e")) == [canonical(sect)] * 2
    assert len(lines_of(qm_path(store, "authors", revoked["id"][:2]))) >= 1  # layers untouched


@pytest.mark.parametrize("record,archived", [
    ({"line_hash": "ab1", "revoked": True}, True),
    ({"line_hash": "ab1", "orphan": True}, True),
    ({"line_hash": "ab1", "revoked": False, "orphan": True}, True),
    ({"line_hash": "ab1", "revoked": "true"}, False),
    ({"line_hash": "ab1", "revoked": 1}, False),
    ({"line_hash": "ab1", "orphan": [True]}, False),
    ({"line_hash": "ab1", "nested": {"revoked": True}}, False),
    ({"line_hash": "ab1", "revoked": True, "revoked ": False}, True),
    ({"line_hash": "", "revoked": True}, False),
    ({"line_hash": "a", "revoked": True}, False),
    ({"line_hash": 12, "revoked": True}, False),
    ({"revoked": True}, False),
    # Keys whose first two characters would not make a plain file name.
    ({"line_hash": "./x", "revoked": True}, False),
    ({"line_hash": "a/", "revoked": True}, False),
    ({"line_hash": "a\\b", "revoked": True}, False),
    ({"line_hash": "..", "revoked": True}, False),
    ({"line_hash": "a\u0000b", "revoked": True}, False),
    ({"line_hash": "\u00e9x", "revoked": True}, True),   # one two-byte character
    ({"line_hash": "a\u00e9", "revoked": True}, False),  # the cut splits a character
])
def test_which_records_are_archived(store, record, archived):
    write_lines(qm_path(store, "document-index", "ab"), [record])
    assert qm.clean(store, False)["archived_records"] == int(archived)
    names = os.listdir(qm_path(store, "archive"))
    if archived:
        assert names == ["document-index." + record["line_hash"].encode()[:2].decode()]
        assert lines_of(qm_path(store, "archive", names[0])) == [canonical(record)]
    else:
        assert names == []
    # A damaged record does not keep later cleans from working.
    assert qm.clean(store, False)["archived_records"] == int(archived)


def test_archive_reads_regular_files_with_two_byte_names_only(store):
    rec = {"line_hash": "zz1", "revoked": True}
    for name in ["zz", "abc", "a"]:
        write_lines(qm_path(store, "document-index", name), [rec])
    os.mkdir(qm_path(store, "document-index", "cd"))
    os.mkfifo(qm_path(store, "document-index", "ef"))
    assert qm.clean(store, False)["archived_records"] == 1


def test_archive_record_split_over_a_crlf_and_with_true_in_text(store):
    shard = qm_path(store, "sections", "ab")
    write_bytes(shard, b'{"section_hash":"ab1","path":"true"}\r\n'
                       b'{"section_hash":"ab2","revoked":true}\r\n'
                       b'not json but true\n'
                       b'{"section_hash":"ab3","orphan" : true }')
    assert qm.clean(store, False)["archived_records"] == 2
    assert lines_of(qm_path(store, "archive", "sections.ab")) == [
        '{"revoked":true,"section_hash":"ab2"}', '{"orphan":true,"section_hash":"ab3"}']


# --- split ------------------------------------------------------------------------------


@pytest.mark.parametrize("split", [False, True])
def test_split_emptied_only_when_asked(store, split):
    os.makedirs(qm_path(store, "split", "deep"))
    write_bytes(qm_path(store, "split", "deep", "f"), b"x")
    write_bytes(qm_path(store, "split", "g"), b"y")
    qm.clean(store, split)
    assert os.path.isdir(qm_path(store, "split"))
    assert (os.listdir(qm_path(store, "split")) == []) == split


def test_split_missing_or_a_file_is_left_alone(store):
    qm.clean(store, True)
    assert not os.path.exists(qm_path(store, "split"))
    write_bytes(qm_path(store, "split"), b"file")
    qm.clean(store, True)
    assert read_bytes(qm_path(store, "split")) == b"file"


# --- token index ------------------------------------------------------------------------


def test_token_files_are_merged_and_counted(store):
    qm.token_index_write_pid(store, "tok", 3, ["a"])
    qm.token_index_write_pid(store, "tok", 4, ["b"])
    qm.token_index_write_pid(store, "other", 5, [])
    write_bytes(qm_path(store, "token-index.tok.1"), b"")
    # A tokenizer known only by a stray binary file has nothing to build from: that
    # failure is dropped.
    write_bytes(qm_path(store, "token-index.stray.bin"), b"junk")
    result = counts(qm.clean(store, False))
    assert result[4:] == [3, 3]
    assert qm.token_index_token_status(store, "tok")["total_entries"] == 2
    assert not [n for n in os.listdir(qm_path(store)) if re.fullmatch(r"token-index\.\w+\.\d+", n)]
    for tok in ["tok", "other"]:  # each binary index rebuilt from the numbered files
        assert os.path.getsize(qm_path(store, f"token-index.{tok}.bin")) > 0
    assert counts(qm.clean(store, False))[4:] == [0, 0]
