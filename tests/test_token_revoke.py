import errno
import json
import os

import pytest

from conftest import NOT_NUMBERED_NAMES, qm, read_bytes, root_of, write_bytes
from faults import run_with_file_size_limit

BAD_NAME = "a tokenizer name must not contain a slash, a backslash or a NUL byte: "
A = "a" * 64
B = "b" * 64


def sorted_line(count, sources, revoked=False, tokenizer="t", **extra):
    value = dict(token_count=count, sources=sources, tokenizer=tokenizer, revoked=revoked, **extra)
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode()


def revoke(token_dir, targets, tokenizer="t"):
    return qm.token_index_revoke_by_sources(root_of(token_dir), tokenizer, set(targets))


def test_revocation_twice_restores_merged_files(tmp_path):
    root = str(tmp_path / "r")
    for i in range(6):
        qm.token_index_write_pid(root, "t", i, [[A], [B], [A, B], []][i % 4])
    qm.token_index_merge_pid_files(root, "t")
    path = tmp_path / "r" / ".qm" / "token-index.t" / "001"
    before = read_bytes(path)
    assert qm.token_index_revoke_by_sources(root, "t", {A}) == 3
    flags = [json.loads(l)["revoked"] for l in read_bytes(path).splitlines()]
    assert flags == [True, False, True, False, True, False]
    assert qm.token_index_revoke_by_sources(root, "t", {A}) == 3
    assert read_bytes(path) == before


def test_rewritten_file_is_canonical_and_loses_what_does_not_parse(token_dir):
    write_bytes(token_dir / "1", b"".join([
        b'{"token_count":1,"sources":["' + A.encode() + b'"],"tokenizer":"t","revoked":false,"x":1}\r\n',
        b"\n",
        b"not json\n",
        b'{"b":2,"a":[1, 2]}\n',                     # JSON but no entry: kept, compact
        b'{"token_count":2,"sources":["q"],"tokenizer":"t","revoked":true,"x":1}\n',
        b"17",
    ]))
    assert revoke(token_dir, [A]) == 1
    assert read_bytes(token_dir / "1") == b"".join([
        sorted_line(1, [A], True) + b"\n",           # changed: the four members only
        b'{"a":[1,2],"b":2}\n',
        sorted_line(2, ["q"], True, x=1) + b"\n",    # unchanged entry keeps its extra member
        b"17\n",
    ])


def test_file_without_change_keeps_bytes_and_mtime(token_dir):
    untouched = b'{"token_count":1,"sources":["x"],"tokenizer":"t","revoked":false}\r\n\n'
    write_bytes(token_dir / "1", untouched)
    write_bytes(token_dir / "2", sorted_line(1, [A]) + b"\n")
    os.utime(token_dir / "1", ns=(1_000_000_000, 1_000_000_000))
    assert revoke(token_dir, [A]) == 1
    assert read_bytes(token_dir / "1") == untouched
    assert os.stat(token_dir / "1").st_mtime_ns == 1_000_000_000


@pytest.mark.parametrize("targets, sources, count", [
    ([A, B], [A, B], 1),        # two sources in the set: inverted once
    ([A], [], 0),               # empty sources meet nothing
    ([], [A], 0),               # an empty set meets nothing
    (['a"b\\c'], ['a"b\\c'], 1),  # needs escaping in JSON: found, since every line is parsed
    (["x"], ["x"], 1),          # short targets are found too
    ([A.upper()], [A], 0),      # byte for byte, no case folding
])
def test_which_entries_meet_the_set(token_dir, targets, sources, count):
    original = sorted_line(1, sources) + b"\n"
    write_bytes(token_dir / "1", original)
    assert revoke(token_dir, targets) == count
    if count:
        assert json.loads(read_bytes(token_dir / "1"))["revoked"] is True
    else:
        assert read_bytes(token_dir / "1") == original


def test_escaped_spelling_in_the_line_is_found(token_dir):
    write_bytes(token_dir / "1", b'{"token_count":1,"sources":["\\u0061' + A[1:].encode()
                + b'"],"tokenizer":"t","revoked":false}\n')
    assert revoke(token_dir, [A]) == 1
    assert read_bytes(token_dir / "1") == sorted_line(1, [A], True) + b"\n"


def test_counts_over_files_in_number_order(token_dir):
    write_bytes(token_dir / "2", sorted_line(1, [A]) + b"\n" + sorted_line(2, [A]) + b"\n")
    write_bytes(token_dir / "+1", sorted_line(3, [A]) + b"\n")
    for name in NOT_NUMBERED_NAMES:  # never read
        write_bytes(token_dir / name, sorted_line(4, [A]) + b"\n")
    assert revoke(token_dir, [A]) == 3
    for name in NOT_NUMBERED_NAMES:
        assert read_bytes(token_dir / name) == sorted_line(4, [A]) + b"\n"


def test_without_merged_directory_nothing_happens(tmp_path):
    root = tmp_path / "r"
    assert qm.token_index_revoke_by_sources(str(root), "t", {A}) == 0
    assert not root.exists()


@pytest.mark.parametrize("bad", ["a/b", "a\\b"])
def test_bad_tokenizer_refused(tmp_path, bad):
    with pytest.raises(RuntimeError) as e:
        qm.token_index_revoke_by_sources(str(tmp_path / "r"), bad, {A})
    assert str(e.value) == BAD_NAME + bad


def test_numbered_subdirectory_fails(token_dir):
    (token_dir / "3").mkdir()
    with pytest.raises(RuntimeError) as e:
        revoke(token_dir, [A])
    assert str(e.value) == "Is a directory"


def test_failed_rewrite_leaves_the_old_file_whole(token_dir):
    original = b"".join(sorted_line(i, [A if i % 2 else B]) + b"\n" for i in range(200))
    write_bytes(token_dir / "1", original)
    # The replacement's write fails part-way at the file-size limit.
    report = run_with_file_size_limit(
        4096, "qm.token_index_revoke_by_sources(%r, 't', {%r})" % (root_of(token_dir), A))
    assert report == "RuntimeError " + os.strerror(errno.EFBIG)
    assert read_bytes(token_dir / "1") == original
    assert os.listdir(token_dir) == ["1"]


def test_rewrite_makes_the_binary_index_stale(token_dir):
    root = root_of(token_dir)
    write_bytes(token_dir / "1", sorted_line(1, [A]) + b"\n")
    qm.token_index_build_binary_index(root, "t")
    binary = token_dir.parent / "token-index.t.bin"
    os.utime(binary, ns=(10**18, 10**18))
    os.utime(token_dir / "1", ns=(10**18, 10**18))
    assert qm.generate_forget_set(root, "t") == b"\x00"  # fresh: from the index
    revoke(token_dir, [A])
    os.utime(binary, ns=(10**18, 10**18))
    os.utime(token_dir / "1", ns=(10**18 + 1, 10**18 + 1))
    assert qm.generate_forget_set(root, "t") == b"\x01"  # stale: from the lines


def test_each_line_form_is_rewritten_canonically(token_dir):
    write_bytes(token_dir / "1", b"".join([
        sorted_line(1, [A]) + b"\r\r\n",                                  # a CR left as white space
        b'{"token_count":2,"sources":["' + A.encode() + b'"],"tokenizer":"t","revoked":true}\n',
        b'{"revoked":false,"revoked":true,"sources":["' + A.encode()
        + b'"],"token_count":3,"tokenizer":"t"}\n',                       # a member given twice
        b' {"revoked":false,"sources":["q"],"token_count":4,"tokenizer":"t"}\n',
        sorted_line(5, ["é", A]) + b"\n",
    ]))
    parsed_twice = json.loads(b'{"revoked":false,"revoked":true}')["revoked"]
    assert revoke(token_dir, [A]) == 4
    assert read_bytes(token_dir / "1") == b"".join([
        sorted_line(1, [A], True) + b"\n",
        sorted_line(2, [A], False) + b"\n",
        sorted_line(3, [A], not parsed_twice) + b"\n",
        sorted_line(4, ["q"]) + b"\n",
        sorted_line(5, ["é", A], True) + b"\n",
    ])
