import os

import pytest

from conftest import (NOT_NUMBERED_NAMES, NUMBERED_NAMES, entry_text, qm, read_bytes, root_of,
                      write_bytes)
from faults import run_child

A = "a" * 64
T = 10**18  # a fixed last-write time, in nanoseconds


def line(count, revoked=False, sources=(A,)):
    return entry_text(count, sources, "t", revoked).encode()


def bin_file(token_dir):
    return token_dir.parent / "token-index.t.bin"


def build_fresh(token_dir):
    """Builds the index and pins every time so that it is exactly as new as its files."""
    qm.token_index_build_binary_index(root_of(token_dir), "t")
    for p in [bin_file(token_dir), *token_dir.iterdir()]:
        os.utime(p, ns=(T, T))


def set_index_flag(token_dir, i, flag):
    """Sets entry i's revoked byte as an in-place revocation would (entries start at 64)."""
    data = bytearray(read_bytes(bin_file(token_dir)))
    data[64 + 16 * i + 10] = flag
    write_bytes(bin_file(token_dir), bytes(data))
    os.utime(bin_file(token_dir), ns=(T, T))


def forget(token_dir):
    return qm.generate_forget_set(root_of(token_dir), "t")


def test_no_token_index_gives_empty_bytes(tmp_path):
    assert qm.generate_forget_set(str(tmp_path / "nothing"), "t") == b""
    assert not (tmp_path / "nothing").exists()


@pytest.mark.parametrize("with_index", [True, False])
def test_nine_entries_last_revoked(token_dir, with_index):
    write_bytes(token_dir / "1", b"".join(line(i, i == 8) + b"\n" for i in range(9)))
    if with_index:
        build_fresh(token_dir)
    assert forget(token_dir) == b"\x00\x01"


@pytest.mark.parametrize("with_index, expected", [(True, b"\x02"), (False, b"\x04")])
def test_the_two_numberings_around_an_unparsable_line(token_dir, with_index, expected):
    write_bytes(token_dir / "1", b"{broken\n" + line(1) + b"\n" + line(2, True) + b"\n")
    if with_index:
        build_fresh(token_dir)
    assert forget(token_dir) == expected


@pytest.mark.parametrize("newer_ns, road", [
    (0, "index"),                 # the same time keeps the index fresh
    (1_000_000_000, "lines"),     # one second later makes it stale
    (1, "lines"),                 # so does one nanosecond
])
def test_freshness_decides_the_road(token_dir, newer_ns, road):
    write_bytes(token_dir / "1", line(1) + b"\n")
    build_fresh(token_dir)
    set_index_flag(token_dir, 0, 1)       # only the index says revoked
    os.utime(token_dir / "1", ns=(T + newer_ns, T + newer_ns))
    assert forget(token_dir) == (b"\x01" if road == "index" else b"\x00")


def test_newer_subdirectory_and_missing_directory_keep_the_index_fresh(token_dir):
    write_bytes(token_dir / "1", line(1) + b"\n")
    build_fresh(token_dir)
    set_index_flag(token_dir, 0, 1)
    (token_dir / "sub").mkdir()
    os.utime(token_dir / "sub", ns=(T + 10**9, T + 10**9))
    assert forget(token_dir) == b"\x01"
    os.remove(token_dir / "1")
    os.rmdir(token_dir / "sub")
    os.rmdir(token_dir)
    assert forget(token_dir) == b"\x01"


def test_pid_files_do_not_make_the_index_stale(token_dir):
    write_bytes(token_dir / "1", line(1) + b"\n")
    build_fresh(token_dir)
    set_index_flag(token_dir, 0, 1)
    qm.token_index_write_pid(root_of(token_dir), "t", 5, [A])
    assert forget(token_dir) == b"\x01"


@pytest.mark.parametrize("content", [
    b"", b"garbage", b"QMIDXTI01" + bytes(55), b"QMIDXTI01\x02\x00\x00\x00" + bytes(51),
    b"XMIDXTI01\x01\x00\x00\x00" + bytes(2100),
])
def test_index_that_fails_to_open_falls_back_to_the_lines(token_dir, content):
    write_bytes(token_dir / "1", line(1, True) + b"\n")
    write_bytes(bin_file(token_dir), content)
    assert forget(token_dir) == b"\x01"


def test_lines_road_reads_numbered_files_in_number_order_and_no_other(token_dir):
    # One entry per numbered file, the one of number 7 revoked: its bit says which place
    # the file took. Files with other names hold revoked entries that must not count.
    for name, number in NUMBERED_NAMES:
        write_bytes(token_dir / name, line(number, number == 7) + b"\n")
    for name in NOT_NUMBERED_NAMES:
        write_bytes(token_dir / name, line(99, True) + b"\n")
    place = sorted(number for _, number in NUMBERED_NAMES).index(7)
    assert forget(token_dir) == bytes([1 << place])


def test_lines_builder_counts_lines_not_entries(token_dir):
    write_bytes(token_dir / "2", b"".join([
        line(1, True) + b"\r\n",                                    # 0: CR dropped, revoked
        b"\n\n",                                                   # empty: no bit
        b'{"token_count":1,"sources":[],"tokenizer":"t","revoked": true}\n',  # 1: blank: not counted
        b'{"x":{"revoked":true},"token_count":1,"sources":[],"tokenizer":"t","revoked":false}\n',  # 2
        b"not json at all\n",                                      # 3: a bit that stays 0
        b'"revoked":true',                                          # 4: the literal alone
    ]))
    write_bytes(token_dir / "10", line(1, True) + b"\n")                    # 5: after file 2
    assert forget(token_dir) == bytes([0b00110101])


def test_after_in_place_flags_then_a_new_numbered_file(token_dir):
    write_bytes(token_dir / "1", line(1) + b"\n" + line(2) + b"\n")
    build_fresh(token_dir)
    set_index_flag(token_dir, 1, 1)
    assert forget(token_dir) == b"\x02"
    write_bytes(token_dir / "2", line(3) + b"\n")
    os.utime(token_dir / "2", ns=(T + 10**9, T + 10**9))
    assert forget(token_dir) == b"\x00"


# --- write_forget_set ---------------------------------------------------------------------


def test_write_over_a_longer_file_leaves_exactly_the_new_bytes(tmp_path):
    path = tmp_path / "set.bin"
    write_bytes(path, b"0123456789")
    assert qm.write_forget_set(str(path), b"\x00\x01") is None
    assert read_bytes(path) == b"\x00\x01"
    qm.write_forget_set(str(path), b"")
    assert read_bytes(path) == b""


def test_write_into_missing_directory_fails_with_the_system_message(tmp_path):
    with pytest.raises(RuntimeError) as e:
        qm.write_forget_set(str(tmp_path / "no" / "set.bin"), b"\x01")
    assert str(e.value) == "No such file or directory"
    assert not (tmp_path / "no").exists()


@pytest.mark.parametrize("path", ["fifo", "/dev/null"])
def test_write_refuses_what_is_not_a_regular_file_without_blocking(path):
    if path == "fifo":
        os.mkfifo(path)  # without a reader, an open to write it would wait for one
    assert run_child("qm.write_forget_set(%r, b'x')" % path) == (
        0, "RuntimeError %s is not a regular file" % path)


def test_generated_set_round_trips_through_a_file(token_dir, tmp_path):
    write_bytes(token_dir / "1", b"".join(line(i, i % 3 == 0) + b"\n" for i in range(20)))
    bits = forget(token_dir)
    qm.write_forget_set(str(tmp_path / "f"), bits)
    assert read_bytes(tmp_path / "f") == bits == bytes([0b01001001, 0b10010010, 0b00000100])


@pytest.mark.parametrize("bad", ["a/b", "a\\b"])
def test_bad_tokenizer_refused(tmp_path, bad):
    with pytest.raises(RuntimeError) as e:
        qm.generate_forget_set(str(tmp_path / "r"), bad)
    assert str(e.value) == ("a tokenizer name must not contain a slash, a backslash or a NUL "
                            "byte: " + bad)
    assert not (tmp_path / "r").exists()


def test_damaged_index_never_takes_the_reader_out_of_the_file(token_dir):
    """Truncated and bit-flipped copies of a real index: the forget set either comes from
    the copy (one bit per entry its header announces) or, when it no longer opens, from
    the lines; the sanitizer run of the suite catches any read outside the map."""
    write_bytes(token_dir / "1",
                b"".join(line(i, i % 3 == 0, (A, "b" * 64)) + b"\n" for i in range(7)))
    qm.token_index_build_binary_index(root_of(token_dir), "t")
    good = read_bytes(bin_file(token_dir))
    os.utime(token_dir / "1", ns=(T, T))
    from_lines = bytes([0b01001001])

    def check(data):
        write_bytes(bin_file(token_dir), data)
        os.utime(bin_file(token_dir), ns=(T, T))
        bits = forget(token_dir)
        if len(data) < 64 or data[:9] != b"QMIDXTI01" or data[9:13] != b"\x01\x00\x00\x00":
            assert bits == from_lines
        else:
            assert len(bits) == (int.from_bytes(data[13:17], "little") + 7) // 8

    # Every cut and flip within the header, entries and postings; a sample of the fan-out.
    fanout = len(good) - 2048
    positions = [*range(fanout + 16), *range(fanout + 16, len(good), 11)]
    for length in positions + [len(good)]:
        check(good[:length])
    for offset in positions:
        bad = bytearray(good)
        # Flipping every bit of the entry count's top bytes would ask for a bitmap of
        # hundreds of megabytes; one low bit is flipped there instead.
        bad[offset] ^= 0x01 if offset in (15, 16) else 0xFF
        check(bytes(bad))


def test_flags_flipped_in_the_index_by_an_author_revocation(store):
    author = qm.author_add("Ann", "ann@example.org", store)
    section = qm.register_section("part.jsonl", [author], [], "MIT", "2024", store)
    for i, sources in enumerate([[section], ["other"], [section, "x"]]):
        qm.token_index_write_pid(store, "t", i, sources)
    qm.token_index_merge_pid_files(store, "t")
    token_dir = os.path.join(store, ".qm", "token-index.t")
    qm.token_index_build_binary_index(store, "t")
    for p in [os.path.join(store, ".qm", "token-index.t.bin"),
              *(os.path.join(token_dir, n) for n in os.listdir(token_dir))]:
        os.utime(p, ns=(T, T))
    numbered_before = read_bytes(os.path.join(token_dir, "001"))

    assert qm.revoke_by_author_token(store, "Ann", "t") == 2
    assert qm.generate_forget_set(store, "t") == b"\x05"
    assert read_bytes(os.path.join(token_dir, "001")) == numbered_before

    qm.token_index_write_pid(store, "t", 9, ["later"])
    qm.token_index_merge_pid_files(store, "t")
    # The in-place flags moved the index's own time on; the new file is later still.
    later = os.stat(os.path.join(store, ".qm", "token-index.t.bin")).st_mtime_ns + 10**9
    os.utime(os.path.join(token_dir, "002"), ns=(later, later))
    assert qm.generate_forget_set(store, "t") == b"\x00"
