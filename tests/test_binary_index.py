"""index.bin read back through the index road of show_by_author, whole and damaged.

Lookups must stay inside the file whatever its bytes; running this under the sanitizer
pass of the test command shows that no damaged length or byte leads a read astray."""

import errno
import os

import pytest

from conftest import qm, read_bytes, write_bytes
from faults import run_with_file_size_limit


@pytest.fixture
def indexed(store):
    """A store with two authors, sections across several shards, tracked lines, token
    lines and a data file; built, so index.bin holds records, references and a trailer."""
    a = qm.author_add("Ada", "ada@example.org", store)
    b = qm.author_add("Bob", "bob@example.org", store)
    sections = [qm.register_section("p%d" % i, [a] if i % 3 else [a, b], [], "MIT", "2024", store)
                for i in range(12)]
    for i in range(60):
        qm.track({"n": i}, "data.jsonl", [sections[i % 12]], store, i + 1, "tok")
    qm.token_index_merge_pid_files(store, "tok")
    write_bytes(os.path.join(store, "data.jsonl"), b'{"n":0}\n{"n":1}\r\n{"n":2}')
    qm.build_index(store)
    return store


def index_path(store):
    return os.path.join(store, ".qm", "index.bin")


def line_hashes(records):
    return sorted(r["line_hash"] for r in records)


def show(store, name):
    """show_by_author's answer, or None when the opener refuses the file."""
    try:
        return qm.show_by_author(store, name)
    except RuntimeError as e:
        assert str(e).startswith("binary index"), str(e)
        return None


def test_index_road_finds_what_the_scan_finds(indexed):
    on_index = line_hashes(qm.show_by_author(indexed, "Ada"))
    os.remove(index_path(indexed))
    assert on_index == line_hashes(qm.show_by_author(indexed, "Ada"))
    assert len(on_index) == 60


def test_damaged_index_never_reads_astray(indexed):
    whole = read_bytes(index_path(indexed))
    expected = set(line_hashes(qm.show_by_author(indexed, "Ada")))
    # Every length near the opener's limit and the file's end and a spread of the others;
    # bytes flipped at every header offset and at a spread of the others, three ways.
    lengths = sorted(set(range(2066, 2078)) | set(range(len(whole) - 12, len(whole)))
                     | set(range(0, len(whole), 23)))
    damaged = [whole[:n] for n in lengths]
    for offset in sorted(set(range(24)) | set(range(24, len(whole), 13))):
        for mask in (0x01, 0x80, 0xFF):
            damaged.append(whole[:offset] + bytes([whole[offset] ^ mask]) + whole[offset + 1:])
    refused = 0
    for data in damaged:
        write_bytes(index_path(indexed), data)
        found = show(indexed, "Ada")
        if found is None:
            refused += 1
            continue
        # Whatever the index names, only the author's own records come back.
        assert set(line_hashes(found)) <= expected
    assert refused > 0


def unfinished_header(store):
    """index.bin as the writer leaves it until its last step: fan-out position still 0."""
    data = read_bytes(index_path(store))
    write_bytes(index_path(store), data[:16] + bytes(8) + data[24:])


def build_stopped_by_a_size_limit(store):
    """A build whose writes may not take a file past 2100 bytes: index.bin is cut short
    after its header and some records, its fan-out position never written."""
    os.remove(index_path(store))
    assert run_with_file_size_limit(2100, "qm.build_index(%r)" % store) == (
        "RuntimeError " + os.strerror(errno.EFBIG))
    assert len(read_bytes(index_path(store))) == 2100


@pytest.mark.parametrize("damage", [unfinished_header, build_stopped_by_a_size_limit])
def test_an_unfinished_index_reads_as_no_index(indexed, damage):
    expected = line_hashes(qm.show_by_author(indexed, "Ada"))
    assert len(expected) == 60
    qm.revoke_by_author(indexed, "Ada")
    damage(indexed)
    # The show query scans the layers instead; the purge refuses, as without index.bin.
    assert line_hashes(qm.show_by_author(indexed, "Ada")) == expected
    with pytest.raises(RuntimeError) as e:
        qm.purge_by_author_indexd(indexed, "Ada", os.path.join(indexed, "data.jsonl"), True)
    assert str(e.value) == "binary index not found, run `qm index build` first"
