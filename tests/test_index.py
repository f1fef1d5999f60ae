"""build_index: the index layer, index.bin with its trailer, and the counts."""

import json
import os
import struct
import subprocess
import sys

import pytest

from conftest import append_raw, qm, qm_path, read_bytes, write_bytes
from faults import run_child

KEY_A = "ab" + "0" * 62
KEY_B = "ab" + "1" * 62


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def put_lines(path, values):
    """Writes values as JSON Lines (str values are written as they stand)."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        for v in values:
            f.write((v if isinstance(v, str) else compact(v)).encode() + b"\n")


def section(section_hash, authors=None):
    record = {"section_hash": section_hash, "path": "p", "contributors": [],
              "license": "MIT", "year": "2024"}
    if authors is not None:
        record["authors"] = authors
    return record


def document(line_hash, sources):
    return {"file": "d.jsonl", "line_hash": line_hash, "revoked": False, "sources": sources}


def index_layer(root):
    """{group file name: sorted list of its lines}."""
    d = qm_path(root, "index")
    out = {}
    for name in os.listdir(d):
        p = os.path.join(d, name)
        if os.path.isfile(p):
            out[name] = sorted(read_bytes(p).decode().splitlines())
    return out


def index_bin(root):
    return read_bytes(qm_path(root, "index.bin"))


def record_count(root):
    return struct.unpack_from("<I", index_bin(root), 8)[0]


def idx_line(id_, refs):
    return compact({"id": id_, "refs": refs})


# --- the whole file, byte for byte ---------------------------------------------------------


def test_small_index_bytes_and_trailer(store):
    put_lines(qm_path(store, "sections", "ab"), [section(KEY_A, []), section(KEY_B)])
    put_lines(qm_path(store, "document-index", "3f"), [document("3f" + "9" * 62, [KEY_A])])
    token_line = '{"sources":["%s"],"token_count":3}\r' % KEY_B
    put_lines(qm_path(store, "token-index.tok", "001"), ['{"sources":[]}', token_line])
    write_bytes(os.path.join(store, "data.jsonl"), b'{"a":1}\r\n{"b":2}\nc')

    result = qm.build_index(store)
    assert list(result.items()) == [
        ("authors", 0), ("sections", 2), ("total", 2), ("token_index_entries", 2)]
    assert index_layer(store) == {"ab": sorted([idx_line(KEY_A, ["3f"]), idx_line(KEY_B, [])])}

    assert len(token_line) == 97  # the CR counts, the LF does not
    expected = (
        b"QMIDXF02"
        + bytes.fromhex("02000000" "00000000" "6d00000000000000")  # 2 records, T = 109
        # record of KEY_A at 24: key, payload length 2, shard reference 0x3f
        + bytes.fromhex(KEY_A) + bytes.fromhex("0200" "003f")
        # record of KEY_B at 60: key, payload length 15, token line reference
        + bytes.fromhex(KEY_B) + bytes.fromhex("0f00" "0103") + b"tok"
        + bytes.fromhex("0100" "0f000000" "61000000")  # file 1, offset 15, length 97
        # fan-out at 109: slot 0xab = 24, every other slot 0
        + bytes(8 * 0xAB) + bytes.fromhex("1800000000000000") + bytes(8 * (255 - 0xAB))
        # trailer: 3 line starts of data.jsonl
        + bytes.fromhex("03000000" "00000000" "09000000" "11000000")
    )
    assert index_bin(store) == expected


def test_missing_data_directory_gives_an_empty_index(root):
    assert qm.build_index(str(root)) == {
        "authors": 0, "sections": 0, "total": 0, "token_index_entries": 0}
    assert os.listdir(qm_path(root, "index")) == []
    expected = b"QMIDXF02" + bytes(8) + bytes([24]) + bytes(7) + bytes(2048)
    assert index_bin(root) == expected


# --- what the build counts and writes ------------------------------------------------------


def test_counts_with_unknown_authors_two_tokenizers_and_no_data_file(store):
    s1, s2 = "12" + "a" * 62, "12" + "b" * 62
    # The authors layer is not read: the authors are the texts that sections name.
    put_lines(qm_path(store, "sections", "12"),
              [section(s1, ["author-x", "author-y"]), section(s2, ["author-x"])])
    put_lines(qm_path(store, "token-index.t1", "001"),
              [{"sources": [s1], "token_count": 1}, {"sources": [], "token_count": 2}])
    put_lines(qm_path(store, "token-index.t2", "002"), [{"sources": [s2, s1]}])
    put_lines(qm_path(store, "token-index.t2", "1"), [{"sources": "not a list"}, "not json"])
    write_bytes(os.path.join(store, "notes.JSONL"), b"a\n")

    assert qm.build_index(store) == {
        "authors": 2, "sections": 2, "total": 4, "token_index_entries": 3}
    assert index_layer(store) == {
        "au": sorted([idx_line("author-x", ["12"]), idx_line("author-y", ["12"])]),
        "12": sorted([idx_line(s1, []), idx_line(s2, [])]),
    }
    # Only the two sections have keys; no trailer without a *.jsonl file.
    assert record_count(store) == 2
    t = struct.unpack_from("<Q", index_bin(store), 16)[0]
    assert len(index_bin(store)) == t + 2048


def test_author_refs_are_distinct_sorted_section_shards(store):
    author = "c" * 64
    put_lines(qm_path(store, "sections", "x"), [
        section("f1" + "0" * 62, [author, author]),
        section("f1" + "1" * 62, [author, 7, "", "z"]),
        section("0a" + "0" * 62, [author]),
    ])
    result = qm.build_index(store)
    assert (result["authors"], result["sections"]) == (1, 3)
    assert index_layer(store)["cc"] == [idx_line(author, ["0a", "f1"])]
    assert record_count(store) == 4


def test_document_index_records_that_give_no_shard(store):
    s = "e5" + "0" * 62
    put_lines(qm_path(store, "document-index", "any name"), [
        document("aa" + "0" * 62, [s, 3, s]),
        document("bb" + "0" * 62, "not a list"),
        {"sources": [s]},
        document("", [s]),
        document(5, [s]),
        document("c", [s]),
        document("d\u00e9f", [s]),  # the third byte continues the second character
        document("\u00e9xyz", [s]),
        document("AA" + "0" * 62, [s]),
        "not json",
    ])
    os.makedirs(qm_path(store, "document-index", "revoked"))
    put_lines(qm_path(store, "document-index", "revoked", "all"), [document("ee", [s])])
    put_lines(qm_path(store, "sections", "e5"), [section(s), section(s.upper())])
    qm.build_index(store)
    # Byte order: "AA" < "aa" < "\u00e9"; the upper-case hash is another text, unmatched.
    assert index_layer(store) == {"e5": [idx_line(s, ["AA", "aa", "\u00e9"])],
                                  "E5": [idx_line(s.upper(), [])]}
    # Both spellings decode to one key: two records.
    assert record_count(store) == 2


def test_index_layer_is_replaced_whole(store):
    put_lines(qm_path(store, "index", "zz"), [idx_line("z" * 64, ["01"])])
    write_bytes(qm_path(store, "index", "old.txt"), b"x")
    os.makedirs(qm_path(store, "index", "sub"))
    put_lines(qm_path(store, "sections", "11"),
              [section("11" + "0" * 62, ["/x", "a:b", "..", "\u0000k", "ok"])])
    result = qm.build_index(store)
    assert result["authors"] == 5  # counted, though four of them get no group file
    assert sorted(os.listdir(qm_path(store, "index"))) == ["11", "ok", "sub"]
    assert index_layer(store)["ok"] == [idx_line("ok", ["11"])]


def test_refs_read_back_as_shard_bytes(store):
    # A section's refs come from document-index shard names, hexadecimal or not; only
    # those that read as a byte become shard references in index.bin.
    s = "77" + "0" * 62
    put_lines(qm_path(store, "document-index", "a"),
              [document(name + "0" * 62, [s]) for name in ["0F", "zz", "+1", "ff"]])
    put_lines(qm_path(store, "sections", "77"), [section(s)])
    qm.build_index(store)
    assert index_layer(store)["77"] == [idx_line(s, ["+1", "0F", "ff", "zz"])]
    data = index_bin(store)
    assert data[24:24 + 32] == bytes.fromhex(s)
    assert data[56:58 + 6] == bytes.fromhex("0600" "0001" "000f" "00ff")


def test_token_sources_without_a_record_get_entries_of_their_own(store):
    loose = "9" * 64
    put_lines(qm_path(store, "token-index.t", "001"), [
        {"sources": [loose, loose.upper(), "short", 5]},
        {"token_count": 1},
    ])
    assert qm.build_index(store)["token_index_entries"] == 1
    data = index_bin(store)
    assert record_count(store) == 1
    # One key, named twice by the line: two references (12 + 1 bytes each).
    assert data[24:56] == bytes.fromhex(loose)
    assert struct.unpack_from("<H", data, 56)[0] == 26


def test_only_the_first_listed_jsonl_file_gets_a_trailer(store):
    for name in ["a.jsonl.bak", ".jsonl", "b.JSONL", "x.jsonlx"]:
        write_bytes(os.path.join(store, name), b"1\n2\n")
    qm.build_index(store)
    assert len(index_bin(store)) == 2072
    write_bytes(os.path.join(store, "c.jsonl"), b"q\nr\n")
    write_bytes(os.path.join(store, "d.jsonl"), b"q\nr\n")
    qm.build_index(store)
    assert index_bin(store)[2072:] == bytes.fromhex("02000000" "00000000" "02000000")


def test_tokenizer_without_a_merged_directory_does_not_fail_the_build(store):
    qm.token_index_write_pid(store, "pidonly", 3, ["1" * 64])
    assert qm.build_index(store)["token_index_entries"] == 0
    assert record_count(store) == 0


def test_token_binary_indexes_are_those_their_own_build_writes(store):
    # Gathered while the build reads the token lines: the same files as a build of each
    # tokenizer alone, and none where that build fails (a name it refuses, a numbered
    # file past its limit), without failing the index build.
    s, u = "77" + "0" * 62, "78" + "f" * 62
    lines = [{"revoked": False, "sources": [s, u], "token_count": 3, "tokenizer": "t"},
             '{"token_count":7,"sources":["%s"],"tokenizer":"t","revoked":true}\r' % u.upper(),
             {"sources": [s]}, "not json",
             {"revoked": True, "sources": [u, "x"], "token_count": 1, "tokenizer": "t"}]
    for tokenizer, number in [("t", "002"), ("t", "+10"), ("b\\s", "1"), ("big", "65536")]:
        put_lines(qm_path(store, "token-index." + tokenizer, number), lines)
    assert qm.build_index(store)["token_index_entries"] == 4 * 4
    built = read_bytes(qm_path(store, "token-index.t.bin"))
    assert sorted(n for n in os.listdir(qm_path(store)) if n.endswith(".bin")) == [
        "index.bin", "token-index.t.bin"]
    os.remove(qm_path(store, "token-index.t.bin"))
    assert qm.token_index_build_binary_index(store, "t") == "entries=6, sources=2"
    assert read_bytes(qm_path(store, "token-index.t.bin")) == built


# --- limits of index.bin ---------------------------------------------------------------


def test_token_lines_in_files_numbered_above_u16_count_without_references(store):
    s = "44" + "0" * 62
    put_lines(qm_path(store, "token-index.t", "65536"), [{"sources": [s]}])
    put_lines(qm_path(store, "token-index.t", "65535"), [{"sources": [s]}])
    assert qm.build_index(store)["token_index_entries"] == 2
    data = index_bin(store)
    assert record_count(store) == 1
    assert data[56:58 + 13] == bytes.fromhex("0d00" "0101") + b"t" + bytes.fromhex(
        "ffff" "00000000" "50000000")


def test_data_file_of_4_gib_is_refused_before_the_trailer(store):
    big = os.path.join(store, "big.jsonl")
    with open(big, "wb") as f:
        f.truncate(1 << 32)  # sparse: nothing is written
    with pytest.raises(RuntimeError) as e:
        qm.build_index(store)
    assert str(e.value) == (
        f"cannot record the line starts of {big}: data files of 4 GiB or more do not fit index.bin")
    assert len(index_bin(store)) == 2072


# --- failures --------------------------------------------------------------------------


def test_index_bin_that_cannot_be_created_fails_with_its_path(store):
    os.makedirs(qm_path(store, "index.bin"))
    with pytest.raises(RuntimeError) as e:
        qm.build_index(store)
    assert str(e.value) == f"creating {qm_path(store, 'index.bin')}"


def test_a_fifo_at_index_bin_is_refused_without_blocking(store):
    path = qm_path(store, "index.bin")
    os.mkfifo(path)  # without a reader, an open to write it would wait for one
    assert run_child("qm.build_index(%r)" % store) == (0, "RuntimeError creating " + path)


def test_unreadable_layer_file_ends_the_build_with_the_os_message(store):
    os.makedirs(qm_path(store, "token-index.t", "001"))  # a numbered name that is a directory
    with pytest.raises(RuntimeError) as e:
        qm.build_index(store)
    assert str(e.value) == "Is a directory"


def test_token_lines_in_the_shapes_the_system_writes(store):
    s = "66" + "0" * 62
    qm.token_index_write_pid(store, "t", 5, [s, "not a key"])
    qm.token_index_merge_pid_files(store, "t")  # the sorted form
    (name,) = os.listdir(qm_path(store, "token-index.t"))
    merged = read_bytes(qm_path(store, "token-index.t", name))
    entry_text = '{"token_count":7,"sources":["%s"],"tokenizer":"t","revoked":true}\r\n' % s
    append_raw(qm_path(store, "token-index.t", name), entry_text.encode())
    assert qm.build_index(store)["token_index_entries"] == 2
    data = index_bin(store)
    assert record_count(store) == 1
    assert data[24:56] == bytes.fromhex(s)
    number = int(name)
    assert data[56:58 + 26] == (
        bytes.fromhex("1a00")
        + bytes.fromhex("0101") + b"t" + struct.pack("<HII", number, 0, len(merged) - 1)
        + bytes.fromhex("0101") + b"t" + struct.pack("<HII", number, len(merged), len(entry_text) - 1))


S_DOC = "d0" + "0" * 62
LH = "ab" + "1" * 62
DOC_LINES_READ = [
    '{"file":"f","line_hash":"%s","revoked":false,"sources":["%s"]}' % (LH, S_DOC),
    '{"file":"f","line_hash":"%s","revoked":true,"sources":["x","%s"]}\r' % (LH, S_DOC),
    ' { "sources" : [ "%s" ] , "line_hash" : "%s" } ' % (S_DOC, LH),
    '{"file":"f","line_hash":"%s","revoked":false,"sources":["\\u0064%s"]}' % (LH, S_DOC[1:]),
    '{"file":"f\\n","line_hash":"%s","revoked":false,"sources":["%s"]}' % (LH, S_DOC),
    '{"sources":"no","line_hash":"%s","sources":["%s"]}' % (LH, S_DOC),
]
DOC_LINES_SKIPPED = [
    '{"file":"f","line_hash":"%s","revoked":false,"sources":["%s"]}x' % (LH, S_DOC),
    '{"file":"f","line_hash":"%s","revoked":false,"sources":["%s"]' % (LH, S_DOC),
    '{"file":"f","line_hash":"%s","revoked":nope,"sources":["%s"]}' % (LH, S_DOC),
    '{"sources":["%s"],"line_hash":"%s","sources":"no"}' % (S_DOC, LH),
    '["%s","%s"]' % (LH, S_DOC),
]


@pytest.mark.parametrize("line", DOC_LINES_READ + DOC_LINES_SKIPPED)
def test_document_lines_are_read_as_the_json_reader_reads_them(store, line):
    # The shape the system writes is read by a shortcut: every other spelling of the
    # same values must give the same refs, and lines the reader refuses none.
    put_lines(qm_path(store, "document-index", "ab"), [line])
    put_lines(qm_path(store, "sections", "d0"), [section(S_DOC)])
    qm.build_index(store)
    refs = ["ab"] if line in DOC_LINES_READ else []
    assert index_layer(store)["d0"] == [idx_line(S_DOC, refs)]


def test_document_line_with_bytes_that_are_not_utf8_is_skipped(store):
    line = ('{"file":"\xff","line_hash":"%s","revoked":false,"sources":["%s"]}\n' % (LH, S_DOC))
    write_bytes(qm_path(store, "document-index", "ab"), line.encode("latin-1"))
    put_lines(qm_path(store, "sections", "d0"), [section(S_DOC)])
    qm.build_index(store)
    assert index_layer(store)["d0"] == [idx_line(S_DOC, [])]


# --- against the Python peer kept beside the repository ------------------------------------

PEERS = os.environ.get("QM_PEERS") or os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "..", "shared", "peers")

# Token lines of the shapes the fast paths leave to the readers, appended to a numbered
# file: the entry text with an upper-case key and a CR, a source that is not a key, a
# line without the other members (a token line here, no entry of the binary index),
# a run of line feeds, and a line that is not JSON.
ODD_TOKEN_LINES = (
    b'{"token_count":7,"sources":["%s"],"tokenizer":"tok0","revoked":true}\r\n'
    b'{"revoked":false,"sources":["%s","not-a-key"],"token_count":1,"tokenizer":"tok0"}\n'
    b'{"sources":["%s"]}\n\n\n'
    b'{"sources":[\n'
)


def peer_outputs(folder):
    """name -> bytes of the files a build writes, the index layer's lines sorted (their
    order within a group is not defined)."""
    out = {}
    for name in os.listdir(os.path.join(folder, "index")):
        out["index/" + name] = sorted(read_bytes(os.path.join(folder, "index", name)).splitlines())
    for name in os.listdir(folder):
        if name == "index.bin" or (name.startswith("token-index.") and name.endswith(".bin")):
            out[name] = read_bytes(os.path.join(folder, name))
    return out


@pytest.mark.skipif(not os.path.isfile(os.path.join(PEERS, "py_build_index.py")),
                    reason="needs the peers in ../shared/peers (or $QM_PEERS)")
@pytest.mark.parametrize("odd_lines", [False, True], ids=["generated", "odd-token-lines"])
def test_outputs_are_the_python_peers_on_a_generated_store(tmp_path, odd_lines):
    # Several numbered files of a megabyte each, so lines cross the pieces they are read in.
    root = str(tmp_path / "gen")
    subprocess.run([sys.executable, os.path.join(PEERS, "gen_store.py"), root, "--authors", "50",
                    "--sections", "300", "--docs", "3000", "--tokenizers", "2", "--entries",
                    "20000", "--entries-per-file", "6000", "--procs", "1"],
                   check=True, stdout=subprocess.DEVNULL)
    if odd_lines:
        merged = qm_path(root, "token-index.tok0")
        first = sorted(os.listdir(merged))[0]
        data = read_bytes(os.path.join(merged, first))
        at = data.index(b'"sources":["') + 12
        key = data[at:at + 64]
        append_raw(os.path.join(merged, first), ODD_TOKEN_LINES % (key.upper(), key, key))
    out = str(tmp_path / "peer")
    subprocess.run([sys.executable, os.path.join(PEERS, "py_build_index.py"), root, "--out", out,
                    "--token-bin"], check=True, stdout=subprocess.DEVNULL)
    counts = qm.build_index(root)
    assert counts["token_index_entries"] == 2 * 20000 + (3 if odd_lines else 0)
    mine, theirs = peer_outputs(qm_path(root)), peer_outputs(out)
    assert sorted(mine) == sorted(theirs)
    for name in mine:
        assert mine[name] == theirs[name], name
