import hashlib
import json
import os

import pytest

from conftest import content_hash, read_bytes, qm


def section_hash(path, authors, contributors, license, year):
    return content_hash(
        {"path": path, "authors": authors, "contributors": contributors, "license": license,
         "year": year})


def section_line(path, authors, contributors, license, year):
    """The stored text of a fresh Section, members in declaration order."""
    dump = lambda v: json.dumps(v, ensure_ascii=False, separators=(",", ":"))  # noqa: E731
    h = section_hash(path, authors, contributors, license, year)
    return (
        '{"section_hash":' + dump(h) + ',"path":' + dump(path) + ',"authors":' + dump(authors)
        + ',"contributors":' + dump(contributors) + ',"license":' + dump(license)
        + ',"year":' + dump(year) + "}"
    )


def shard(root, h):
    return os.path.join(root, ".qm", "sections", h[:2])


SECTIONS = [
    ("data/a.jsonl", ["a1", "a2"], ["c1"], "MIT", "2024"),
    ("", [], [], "", ""),
    ("données/é.jsonl", ["é"], ["日本"], "CC-BY-4.0", "MMXXIV"),
    ('q"uote\\back', ["\x00nul", "\x1f"], ["tab\t", "nl\n"], "lic\r", " 2024 "),
    ("dup", ["a", "a"], ["a"], "x", "y"),
    # The path is recorded, never opened: a NUL in it is stored, escaped.
    ("src/\x00nul.jsonl", [], [], "MIT", "2024"),
]


@pytest.mark.parametrize("args", SECTIONS)
def test_register_section_returns_hash_and_appends_declaration_order_line(store, args):
    h = qm.register_section(*args, store)
    assert h == section_hash(*args)
    assert read_bytes(shard(store, h)) == (section_line(*args) + "\n").encode("utf-8")
    assert os.listdir(os.path.join(store, ".qm", "sections")) == [h[:2]]


def test_section_line_begins_with_its_hash_which_is_not_hashed(store):
    h = qm.register_section("p", ["a"], ["c"], "l", "y", store)
    line = read_bytes(shard(store, h)).decode()
    assert line.startswith('{"section_hash":"%s","path":"p",' % h)
    hashed = b'{"authors":["a"],"contributors":["c"],"license":"l","path":"p","year":"y"}'
    assert h == hashlib.sha256(hashed).hexdigest()


def test_register_section_twice_stores_two_identical_lines(store):
    args = ("p", ["a"], [], "MIT", "2024")
    first = qm.register_section(*args, store)
    second = qm.register_section(*args, store)
    assert first == second
    line = (section_line(*args) + "\n").encode()
    assert read_bytes(shard(store, first)) == line + line
    assert qm.shard_read(store, "sections", first) == [json.loads(line)] * 2


@pytest.mark.parametrize(
    "changed",
    [
        ("p", ["b", "a"], ["c"], "MIT", "2024"),  # authors reordered
        ("p", ["a", "b", "a"], ["c"], "MIT", "2024"),  # a duplicate kept
        ("p", ["a", "b"], ["c"], "MIT", "2024 "),  # trailing space in the year
        ("p", ["a", "b"], ["c"], "mit", "2024"),  # letter case of the licence
        ("p", ["a"], ["b", "c"], "MIT", "2024"),  # an author moved to contributors
        ("p ", ["a", "b"], ["c"], "MIT", "2024"),
    ],
)
def test_nothing_is_normalised_before_hashing(store, changed):
    base = qm.register_section("p", ["a", "b"], ["c"], "MIT", "2024", store)
    other = qm.register_section(*changed, store)
    assert other != base
    assert other == section_hash(*changed)


def test_sequences_of_any_kind_are_accepted_in_order(store):
    h = qm.register_section("p", ("a", "b"), ["c"], "l", "y", store)
    assert h == section_hash("p", ["a", "b"], ["c"], "l", "y")


def test_register_section_without_init_fails_with_the_os_message(root):
    with pytest.raises(RuntimeError) as e:
        qm.register_section("p", [], [], "l", "y", str(root))
    assert str(e.value) == os.strerror(2)
    assert not root.exists()
