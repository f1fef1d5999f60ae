import os
import struct

import pytest

from conftest import NOT_NUMBERED_NAMES, NUMBERED_NAMES, entry_text, qm, read_bytes, write_bytes

BAD_NAME = "a tokenizer name must not contain a slash, a backslash or a NUL byte: "

H1 = "01" * 32  # first byte 0x01
H2 = "fe" * 32  # first byte 0xfe


def entry_line(count, sources, revoked=False, tokenizer="t"):
    return entry_text(count, sources, tokenizer, revoked).encode()


@pytest.fixture
def qm_dir(tmp_path):
    """A root with a bare .qm; returns (root str, .qm path)."""
    d = tmp_path / "r" / ".qm"
    d.mkdir(parents=True)
    return str(tmp_path / "r"), d


def numbered(qm_path, name, data, tokenizer="t"):
    d = qm_path / ("token-index." + tokenizer)
    d.mkdir(exist_ok=True)
    write_bytes(d / name, data)
    return d / name


def bin_path(qm_path, tokenizer="t"):
    return qm_path / ("token-index.%s.bin" % tokenizer)


def header(e, k, postings_offset, fanout_offset):
    return (b"QMIDXTI01" + struct.pack("<IIIIII", 1, e, k, 64, postings_offset, fanout_offset)
            + bytes(31))


def fanout(slots):
    return b"".join(struct.pack("<Q", slots.get(b, 0)) for b in range(256))


def parse(data):
    """Reads a file back by the documented layout, independently of the module."""
    assert data[:9] == b"QMIDXTI01"
    version, e, k, eo, po, fo = struct.unpack_from("<IIIIII", data, 9)
    entries = [struct.unpack_from("<HIIB", data, eo + 16 * i) for i in range(e)]
    postings, p = [], po
    for _ in range(k):
        key = data[p:p + 32].hex()
        (n,) = struct.unpack_from("<H", data, p + 32)
        postings.append((key, list(struct.unpack_from("<%dI" % n, data, p + 34))))
        p += 34 + 4 * n
    slots = struct.unpack_from("<256Q", data, fo)
    assert len(data) == fo + 2048
    return {"version": version, "entries": entries, "postings": postings,
            "slots": {b: s for b, s in enumerate(slots) if s}, "offsets": (eo, po, fo)}


# --- the builder and the bytes it writes -------------------------------------------------


def test_small_index_bytes(qm_dir):
    root, q = qm_dir
    line0 = entry_line(5, [H1, "x"]) + b"\r"  # the CR counts in the line's length
    line3 = b'{"revoked":true,"sources":["' + H2.upper().encode() + b'"],"token_count":7,"tokenizer":"t"}'
    numbered(q, "001", line0 + b"\nnot json\n\n\n" + line3)  # no LF after the last line
    line_b = entry_line(1, [H2, H1])
    numbered(q, "2", line_b + b"\n")

    assert qm.token_index_build_binary_index(root, "t") == "entries=3, sources=2"

    off3 = len(line0) + 1 + len(b"not json") + 1 + 2
    expected = (
        header(3, 2, 112, 196)
        + struct.pack("<HIIB5x", 1, 0, len(line0), 0)
        + struct.pack("<HIIB5x", 1, off3, len(line3), 1)
        + struct.pack("<HIIB5x", 2, 0, len(line_b), 0)
        + bytes.fromhex(H1) + struct.pack("<HII", 2, 0, 2)
        + bytes.fromhex(H2) + struct.pack("<HII", 2, 1, 2)
        + fanout({0x01: 112, 0xFE: 154})
    )
    assert read_bytes(bin_path(q)) == expected
    assert len(expected) == 2244


def test_empty_merged_directory_gives_minimal_file(qm_dir):
    root, q = qm_dir
    (q / "token-index.t").mkdir()
    assert qm.token_index_build_binary_index(root, "t") == "entries=0, sources=0"
    assert read_bytes(bin_path(q)) == header(0, 0, 64, 64) + bytes(2048)


def test_only_unparsable_lines_gives_minimal_file(qm_dir):
    root, q = qm_dir
    numbered(q, "1", b'not json\n{"token_count":1}\n[1,2]\n\n')
    assert qm.token_index_build_binary_index(root, "t") == "entries=0, sources=0"
    assert len(read_bytes(bin_path(q))) == 2112


def test_missing_merged_directory_fails_and_keeps_old_file(qm_dir):
    root, q = qm_dir
    write_bytes(bin_path(q, "gone"), b"old bytes")
    with pytest.raises(RuntimeError) as e:
        qm.token_index_build_binary_index(root, "gone")
    assert str(e.value) == "no merged token-index directory for tokenizer 'gone'"
    assert read_bytes(bin_path(q, "gone")) == b"old bytes"


@pytest.mark.parametrize("bad", ["a/b", "a\\b", "../x"])
def test_bad_tokenizer_refused_before_any_file(tmp_path, bad):
    root = tmp_path / "nothing"
    with pytest.raises(RuntimeError) as e:
        qm.token_index_build_binary_index(str(root), bad)
    assert str(e.value) == BAD_NAME + bad
    assert not root.exists()


def test_numbered_files_in_number_order_and_names_ignored(qm_dir):
    root, q = qm_dir
    for name, number in NUMBERED_NAMES:
        numbered(q, name, entry_line(number, []) + b"\n")
    for name in NOT_NUMBERED_NAMES:
        numbered(q, name, entry_line(99, []) + b"\n")
    assert qm.token_index_build_binary_index(root, "t") == (
        "entries=%d, sources=0" % len(NUMBERED_NAMES))
    assert [e[0] for e in parse(read_bytes(bin_path(q)))["entries"]] == sorted(
        number for _, number in NUMBERED_NAMES)


def test_numbered_subdirectory_fails_the_build(qm_dir):
    root, q = qm_dir
    numbered(q, "1", entry_line(1, []) + b"\n")
    (q / "token-index.t" / "12").mkdir()
    with pytest.raises(RuntimeError) as e:
        qm.token_index_build_binary_index(root, "t")
    assert str(e.value) == "Is a directory"
    assert not bin_path(q).exists()


def test_keys_by_case_and_length(qm_dir):
    root, q = qm_dir
    numbered(q, "1", b"\n".join([
        entry_line(1, [H1, H1.upper()]),                      # one key, posted twice
        entry_line(2, ["0" * 63, "0" * 65, "g" + "0" * 63]),  # no key at all
        entry_line(3, [H1.upper()[:-1] + "f"]),               # another key, same first byte
    ]) + b"\n")
    assert qm.token_index_build_binary_index(root, "t") == "entries=3, sources=2"
    index = parse(read_bytes(bin_path(q)))
    assert index["postings"] == [(H1, [0, 0]), (H1[:-1] + "f", [2])]
    # keys sharing a first byte share one slot, pointing at the first of them
    assert index["slots"] == {0x01: 64 + 48}


def test_unparsable_line_takes_no_number(qm_dir):
    root, q = qm_dir
    numbered(q, "1", entry_line(1, [H1]) + b"\n{oops\n" + entry_line(2, [H1], True) + b"\n")
    qm.token_index_build_binary_index(root, "t")
    index = parse(read_bytes(bin_path(q)))
    assert [e[3] for e in index["entries"]] == [0, 1]
    assert index["postings"] == [(H1, [0, 1])]


def test_fanout_spans_all_256_first_bytes(qm_dir):
    root, q = qm_dir
    keys = ["%02x" % b + "%02x" % i * 31 for b in range(256) for i in (0, 1)]
    numbered(q, "1", b"\n".join(entry_line(i, [k]) for i, k in enumerate(keys)) + b"\n")
    assert qm.token_index_build_binary_index(root, "t") == "entries=512, sources=512"
    index = parse(read_bytes(bin_path(q)))
    po = 64 + 16 * 512
    assert index["slots"] == {b: po + 2 * 38 * b for b in range(256)}
    assert [p[0] for p in index["postings"]] == sorted(keys)


def test_rebuild_replaces_old_file(qm_dir):
    root, q = qm_dir
    write_bytes(bin_path(q), b"x" * 5000)
    numbered(q, "1", entry_line(1, [H1]) + b"\n")
    qm.token_index_build_binary_index(root, "t")
    assert len(read_bytes(bin_path(q))) == 64 + 16 + 38 + 2048
    assert [n for n in os.listdir(q) if n.endswith(".tmp")] == []


@pytest.mark.parametrize("number, ok", [("65535", True), ("65536", False)])
def test_file_number_limit(qm_dir, number, ok):
    root, q = qm_dir
    write_bytes(bin_path(q), b"old")
    numbered(q, number, entry_line(1, [H1]) + b"\n")
    if ok:
        assert qm.token_index_build_binary_index(root, "t") == "entries=1, sources=1"
        assert parse(read_bytes(bin_path(q)))["entries"][0][0] == 65535
    else:
        with pytest.raises(RuntimeError) as e:
            qm.token_index_build_binary_index(root, "t")
        assert "65535" in str(e.value)
        assert read_bytes(bin_path(q)) == b"old"


def test_file_number_beyond_limit_without_entries_is_fine(qm_dir):
    root, q = qm_dir
    numbered(q, "70000", b"not an entry\n")
    numbered(q, "1", entry_line(1, []) + b"\n")
    assert qm.token_index_build_binary_index(root, "t") == "entries=1, sources=0"


def test_postings_per_key_limit(qm_dir):
    root, q = qm_dir
    numbered(q, "1", (entry_line(1, [H1]) + b"\n") * 65535 + entry_line(1, [H2]) + b"\n")
    assert qm.token_index_build_binary_index(root, "t") == "entries=65536, sources=2"
    numbered(q, "2", entry_line(1, [H1]) + b"\n")
    before = read_bytes(bin_path(q))
    with pytest.raises(RuntimeError) as e:
        qm.token_index_build_binary_index(root, "t")
    assert "65535" in str(e.value)
    assert read_bytes(bin_path(q)) == before


def test_build_from_merged_pid_files(qm_dir):
    root, _ = qm_dir
    for i in range(4):
        qm.token_index_write_pid(root, "w", i, [H1] if i % 2 else [H2, "plain"])
    qm.token_index_merge_pid_files(root, "w")
    assert qm.token_index_build_binary_index(root, "w") == "entries=4, sources=2"
