import difflib
import itertools
import os
import random

import pytest

from conftest import content_hash, qm, read_bytes

# --- blame -----------------------------------------------------------------------------

SECTION = "ab" * 32


def tracked(store, data, file="data.jsonl", sources=(SECTION,)):
    """Tracks `data` and returns the document record it must be found as."""
    line_hash = qm.track(data, file, list(sources), store)
    assert line_hash == content_hash(data)
    return {"file": file, "line_hash": line_hash, "sources": list(sources)}


def test_blame_finds_a_json_line_by_its_value_whatever_its_spacing(store):
    record = tracked(store, {"a": 1, "b": [True, None, "x"]})
    assert qm.blame(store, "data.jsonl", '{ "b" : [true, null, "x"],\t"a": 1 }') == [record]
    # A JSON line with a carriage return at its end is the same value.
    assert qm.blame(store, "data.jsonl", '{"a":1,"b":[true,null,"x"]}\r') == [record]


@pytest.mark.parametrize(
    "line_content, value",
    [
        ("", ""),
        ("plain text", "plain text"),
        ("plain text\r", "plain text\r"),
        (" padded ", " padded "),
        ('{"a":1} trailing', '{"a":1} trailing'),
        ("[1,", "[1,"),
        ("NaN", "NaN"),
    ],
    ids=["empty", "text", "carriage-return", "untrimmed", "text-after-value", "cut-short", "nan"],
)
def test_blame_looks_text_that_is_not_json_up_as_its_string(store, line_content, value):
    record = tracked(store, value)
    assert qm.blame(store, "data.jsonl", line_content) == [record]


def test_blame_returns_every_record_of_the_line_in_line_order_and_ignores_file(store):
    first = tracked(store, [1, 2], file="one.jsonl", sources=["s1"])
    second = tracked(store, [1, 2], file="two.jsonl", sources=["s2", "s3"])
    tracked(store, [1, 3])
    assert qm.blame(store, "one.jsonl", "[1, 2]") == [first, second]
    assert qm.blame(store, "elsewhere", "[1, 2]") == [first, second]


@pytest.mark.parametrize(
    "x, order",
    [(-1.8226019816232835e-66, ["read-back", "given"]),
     (7.721876539108463e-81, ["given", "read-back"])],
)
def test_blame_gives_a_float_lines_records_by_its_own_hash_first(store, x, order):
    # The module writes x in digits that its float rule reads as a neighbour: x is found
    # by the line's correctly rounded value. The value read back is found by the line's
    # own hash (first x) or, read back again, by its canonical text's (second x).
    qm.jsonl_append("data.jsonl", x)
    [line] = read_bytes("data.jsonl").decode().splitlines()
    [read_back] = qm.jsonl_read("data.jsonl")
    values = {"given": x, "read-back": read_back}
    # Tracked in the other order, so that the order of the shard's lines cannot decide.
    records = {}
    for name in reversed(order):
        line_hash = qm.track(values[name], name, [SECTION], store)
        records[name] = {"file": name, "line_hash": line_hash, "sources": [SECTION]}
    assert records["given"]["line_hash"] != records["read-back"]["line_hash"]
    assert qm.blame(store, "data.jsonl", line) == [records[name] for name in order]


def test_blame_of_an_untracked_line_is_empty(store, tmp_path):
    assert qm.blame(store, "f", "[1]") == []
    # Not even a data directory.
    assert qm.blame(str(tmp_path / "nowhere"), "f", "[1]") == []


def test_blame_gives_the_error_of_a_shard_that_cannot_be_read(store):
    shard = os.path.join(store, ".qm", "document-index", content_hash([1])[:2])
    os.makedirs(shard)
    with pytest.raises(RuntimeError) as e:
        qm.blame(store, "f", "[1]")
    assert str(e.value) == os.strerror(21)  # a directory where the shard should be


# --- blame_diff ------------------------------------------------------------------------


def check_form(ops, a, b):
    """The opcode invariants; returns the number of deleted plus inserted lines."""
    i = j = edits = 0
    for k, (tag, i1, i2, j1, j2) in enumerate(ops):
        assert (i1, j1) == (i, j), ops
        assert i1 <= i2 and j1 <= j2 and (i1, j1) != (i2, j2), ops
        if tag == "equal":
            assert a[i1:i2] == b[j1:j2], ops
        else:
            assert tag in {"delete", "insert", "replace"}
            assert (tag == "delete") == (j1 == j2) and (tag == "insert") == (i1 == i2), ops
            edits += (i2 - i1) + (j2 - j1)
        if k:
            assert (ops[k - 1][0] == "equal") != (tag == "equal"), ops
        i, j = i2, j2
    assert (i, j) == (len(a), len(b)), ops
    return edits


def lcs_length(a, b):
    row = [0] * (len(b) + 1)
    for x in a:
        nxt = [0]
        for j, y in enumerate(b):
            nxt.append(row[j] + 1 if x == y else max(row[j + 1], nxt[j]))
        row = nxt
    return row[-1]


@pytest.mark.parametrize(
    "old, new, expected",
    [
        ([], [], []),
        (["a"], [], [("delete", 0, 1, 0, 0)]),
        ([], ["a"], [("insert", 0, 0, 0, 1)]),
        (["a", "b", "c"], ["a", "b", "c"], [("equal", 0, 3, 0, 3)]),
        (["a", "b"], ["a", "c"], [("equal", 0, 1, 0, 1), ("replace", 1, 2, 1, 2)]),
        (["a", "b "], ["a", "b"], [("equal", 0, 1, 0, 1), ("replace", 1, 2, 1, 2)]),
        (["A", "b"], ["a", "b"], [("replace", 0, 1, 0, 1), ("equal", 1, 2, 1, 2)]),
        # A deleted line that could slide goes as late as it can.
        (["a", "b", "b", "c"], ["a", "b", "c"],
         [("equal", 0, 2, 0, 2), ("delete", 2, 3, 2, 2), ("equal", 3, 4, 2, 3)]),
        # Two deletes joined across the equal line between them.
        (["x", "a", "a"], ["a"], [("delete", 0, 2, 0, 0), ("equal", 2, 3, 0, 1)]),
        (["a", "a", "x"], ["a"], [("equal", 0, 1, 0, 1), ("delete", 1, 3, 1, 1)]),
        # A delete meeting an insert passes it and slides on.
        (["a", "x", "x"], ["a", "y", "x"],
         [("equal", 0, 1, 0, 1), ("insert", 1, 1, 1, 2), ("equal", 1, 2, 2, 3),
          ("delete", 2, 3, 3, 3)]),
        (["a", "b"], ["a", "b", "b"], [("equal", 0, 2, 0, 2), ("insert", 2, 2, 2, 3)]),
        (["p", "q"], ["r", "s", "t"], [("replace", 0, 2, 0, 3)]),
        (["", "é", "\u6771"], ["", "\u6771"],
         [("equal", 0, 1, 0, 1), ("delete", 1, 2, 1, 1), ("equal", 2, 3, 1, 2)]),
    ],
)
def test_blame_diff_cases(old, new, expected):
    ops = qm.blame_diff(old, new)
    assert ops == expected
    assert all(type(op) is tuple and type(op[0]) is str for op in ops)


def test_blame_diff_matches_difflib_where_both_are_fixed():
    for a, b in [([], []), (["a", "b"], []), ([], ["a", "b"]), (["a", "b"], ["a", "b"])]:
        expected = difflib.SequenceMatcher(None, a, b, autojunk=False).get_opcodes()
        assert qm.blame_diff(a, b) == expected


def test_blame_diff_is_a_shortest_script_over_random_lists():
    rng = random.Random(1216)
    for round_ in range(3000):
        alphabet = "abcd"[: 1 + round_ % 4]
        shift = round_ % 3 == 0  # some lines in one list only
        a = [rng.choice(alphabet) for _ in range(rng.randrange(13))]
        b = [rng.choice("bcde"[: len(alphabet)] if shift else alphabet)
             for _ in range(rng.randrange(13))]
        ops = qm.blame_diff(a, b)
        assert check_form(ops, a, b) == len(a) + len(b) - 2 * lcs_length(a, b), (a, b)


def test_blame_diff_runs_end_as_late_as_they_can():
    rng = random.Random(5)
    for _ in range(500):
        a = [rng.choice("xy") for _ in range(rng.randrange(20))]
        b = [rng.choice("xy") for _ in range(rng.randrange(20))]
        ops = qm.blame_diff(a, b)
        for (tag, i1, i2, j1, j2), nxt in zip(ops, ops[1:]):
            if tag != "equal":
                assert i1 == i2 or a[i1] != a[i2], (a, b, ops)
                assert j1 == j2 or b[j1] != b[j2], (a, b, ops)


@pytest.mark.parametrize(
    "make, edits",
    [
        # Millions of equal lines around one change.
        (lambda: (["same"] * 2_000_000, ["same"] * 1_000_000 + ["other"] + ["same"] * 999_999),
         2),
        # One long repeated line against fewer of it, with lines of its own between.
        (lambda: (["x" * 200] * 200_000,
                  list(itertools.chain.from_iterable(
                      ["x" * 200] * 999 + ["y%d" % k] for k in range(150)))),
         50_000 + 150 + 150),
        # Nothing in common.
        (lambda: ([str(k) for k in range(300_000)], ["n%d" % k for k in range(300_000)]),
         600_000),
    ],
    ids=["equal-lines", "repeated-line", "nothing-in-common"],
)
def test_blame_diff_of_huge_lists_is_quick_and_shortest(make, edits):
    a, b = make()
    assert check_form(qm.blame_diff(a, b), a, b) == edits


# --- blame_diff: lines taken where the interpreter keeps them ---------------------------


class Text(str):
    pass


# Outputs recorded from the engine that copied every line into UTF-8 first: taking the
# lines in their own form (one, two or four bytes a character) must not change them.
RECORDED = [
    # The bytes of "ab" are those of the one two-byte character U+6261.
    (["ab", "\u6261", "x"], ["\u6261", "ab", "x"],
     [("delete", 0, 1, 0, 0), ("equal", 1, 2, 0, 1), ("insert", 2, 2, 1, 2),
      ("equal", 2, 3, 2, 3)]),
    (["a", "é", "東", "😀", "a"], ["é", "a", "😀", "東", "a", "é"],
     [("delete", 0, 1, 0, 0), ("equal", 1, 2, 0, 1), ("replace", 2, 3, 1, 2),
      ("equal", 3, 4, 2, 3), ("insert", 4, 4, 3, 4), ("equal", 4, 5, 4, 5),
      ("insert", 5, 5, 5, 6)]),
    (["\x00", "", "\x00\x00"], ["", "\x00", "\x00"],
     [("delete", 0, 1, 0, 0), ("equal", 1, 2, 0, 1), ("replace", 2, 3, 1, 3)]),
    (["ÿ", "ÿĀ", "Āb"], ["ÿĀ", "ÿ", "😀"],
     [("delete", 0, 1, 0, 0), ("equal", 1, 2, 0, 1), ("replace", 2, 3, 1, 3)]),
    (["a\n", "b\n", "c\n", "a\n", "b\n", "b\n", "a\n"], ["c\n", "b\n", "a\n", "b\n", "a\n", "c\n"],
     [("delete", 0, 2, 0, 0), ("equal", 2, 3, 0, 1), ("delete", 3, 4, 1, 1),
      ("equal", 4, 5, 1, 2), ("insert", 5, 5, 2, 3), ("equal", 5, 7, 3, 5),
      ("insert", 7, 7, 5, 6)]),
    (["x" * 40, "x" * 39 + "y", "x" * 40, "é" * 20], ["x" * 39 + "y", "x" * 40, "é" * 20, "é" * 21],
     [("delete", 0, 1, 0, 0), ("equal", 1, 4, 0, 3), ("insert", 4, 4, 3, 4)]),
]


@pytest.mark.parametrize("old, new, expected", RECORDED)
def test_blame_diff_gives_the_recorded_opcodes_in_every_character_width(old, new, expected):
    assert qm.blame_diff(old, new) == expected
    # The same texts as other objects, and as str subclass instances, pair alike.
    assert qm.blame_diff([s.encode().decode() for s in old], [Text(s) for s in new]) == expected


def fresh(lines):
    return [s.encode().decode() for s in lines]


@pytest.mark.parametrize("width", ["a", "é", "東", "😀"])
def test_blame_diff_of_identical_lists_is_one_equal_run(width):
    lines = [width * (k % 50) + str(k) for k in range(3000)] + [width] * 5
    whole = [("equal", 0, len(lines), 0, len(lines))]
    assert qm.blame_diff(lines, lines) == whole
    assert qm.blame_diff(lines, list(lines)) == whole
    assert qm.blame_diff(lines, fresh(lines)) == whole
    assert qm.blame_diff(lines, [Text(s) for s in lines]) == whole


def test_blame_diff_pairs_lines_shared_at_shifted_places():
    # The new list holds the old list's own objects, shifted by insertions and deletions,
    # so that a line found at its place from the start or from the end is not always the
    # same text as at the other count.
    rng = random.Random(3)
    for _ in range(300):
        old = [rng.choice(["a", "é", "東", "😀", "b" * 20]) for _ in range(rng.randrange(12))]
        new = list(old)
        for _ in range(rng.randrange(4)):
            at = rng.randrange(len(new) + 1)
            if rng.random() < 0.5 and new:
                del new[min(at, len(new) - 1)]
            else:
                new.insert(at, rng.choice(old + ["c", "ü"]))
        ops = qm.blame_diff(old, new)
        assert check_form(ops, old, new) == len(old) + len(new) - 2 * lcs_length(old, new)
        assert ops == qm.blame_diff(fresh(old), fresh(new))
        assert ops == qm.blame_diff(old, fresh(new))


def cast(param, given):
    return f"argument '{param}': '{given}' object cannot be cast as 'str'"


@pytest.mark.parametrize(
    "old, new, exc, message",
    [
        ([b"a"], [], TypeError, cast("old_lines", "bytes")),
        (["a", "b"], ["a", "b", None], TypeError, cast("new_lines", "NoneType")),
        (["a", "b"], ["a", bytearray(b"b")], TypeError, cast("new_lines", "bytearray")),
        (["é"] * 5, ["é"] * 4 + [5], TypeError, cast("new_lines", "int")),
        # The first refusal in list order decides, whichever kind it is.
        (["a", "\ud800", 1], [], UnicodeEncodeError, None),
        (["a", 1, "\ud800"], [], TypeError, cast("old_lines", "int")),
        (["a"], ["a", "\udfff"], UnicodeEncodeError, None),
        # Lone surrogates in two- and four-byte strs, at the start, the end and between,
        # in lines short and long enough to be read a vector at a time.
        (["\udc80" + "東" * 40], [], UnicodeEncodeError, None),
        (["東" * 41 + "\udbff"], [], UnicodeEncodeError, None),
        (["😀" * 17 + "\ud800" + "x" * 17], [], UnicodeEncodeError, None),
        (["😀" * 40 + "\udfff"], [], UnicodeEncodeError, None),
        ([Text("a\ud800")], [], UnicodeEncodeError, None),
        ([], ["ok", Text("😀\udc00")], UnicodeEncodeError, None),
        # Among new texts equal to the old ones, and beside them.
        (["東"] * 9, ["東" * 1] * 4 + ["\ud800"] + ["東"] * 4, UnicodeEncodeError, None),
        (["東", "\ud7ff"], ["東", "\ud800"], UnicodeEncodeError, None),
    ],
)
def test_blame_diff_refuses_items_as_the_text_kind_does(old, new, exc, message):
    with pytest.raises(BaseException) as e:
        qm.blame_diff(old, new)
    assert type(e.value) is exc
    if message is None:
        assert e.value.reason == "surrogates not allowed"
    else:
        assert str(e.value) == message


def test_blame_diff_takes_the_characters_around_the_surrogates():
    edges = ["\ud7ff", "\ue000", "\uffff", "\U00010000", "\U0010ffff", "\xff"]
    lines = [c * n for c in edges for n in (1, 17, 40)]
    assert qm.blame_diff(lines, lines[::-1]) == qm.blame_diff(fresh(lines), fresh(lines[::-1]))
    assert check_form(qm.blame_diff(lines, lines[::-1]), lines, lines[::-1]) > 0
