"""jsonl_read and shard_read build their objects while reading the text; shard_iterate_all
still reads each line into a value first and converts it after. The two must give the
same objects for every line, the skipped ones included."""

import json
import os
import random
import sys

import pytest

from conftest import qm

WORDS = ["a", "b", "id", "text", "Z", "é", "ü1", "東京", "", "key with space", "a\u0000b",
         "x" * 70, "ключ", "\U0001F600", "aa", "ab", "a" * 9, "a" * 8 + "b"]


def shape(v):
    """The value with its types spelled out: bool is not int, -0.0 is not 0.0, and dict
    key order counts."""
    if isinstance(v, dict):
        return ("d", tuple((k, shape(x)) for k, x in v.items()))
    if isinstance(v, list):
        return ("l", tuple(shape(x) for x in v))
    if isinstance(v, bool):
        return ("b", v)
    if isinstance(v, float):
        return ("f", v.hex())
    if isinstance(v, int):
        return ("i", v)
    return (type(v).__name__, v)


def ws(rng):
    return rng.choice(["", "", "", " ", "\t", " \r "])


def string_text(rng):
    """A JSON string literal, with escapes and non-ASCII text now and then."""
    parts = []
    for _ in range(rng.randrange(0, 6)):
        kind = rng.randrange(10)
        if kind == 0:
            parts.append(rng.choice(["\\n", "\\\"", "\\\\", "\\/", "\\t", "\\u00e9", "\\u0000",
                                     "\\ud83d\\ude00", "\\u001f", "\\b\\f\\r"]))
        elif kind == 1:
            parts.append(rng.choice(["é", "東京", "\U0001F600", "ß", "\u07ff", "\uffff", "\u0080",
                                     "\u00ff", "\u0100", "\U0010ffff", "\ud7ff"]))
        else:
            parts.append(rng.choice(["plain", "a", "longer ascii text " * rng.randrange(1, 4),
                                     "x" * rng.randrange(0, 40)]))
    return '"' + "".join(parts) + '"'


def key_text(rng):
    word = rng.choice(WORDS)
    return '"' + word.replace("\\", "\\\\").replace('"', '\\"').replace("\u0000", "\\u0000") + '"'


def number_text(rng):
    return rng.choice([
        "0", "-0", "1", "-1", "255", "256", "-5", "9223372036854775807", "9223372036854775808",
        "18446744073709551615", "18446744073709551616", "-9223372036854775808",
        "-9223372036854775809", "0.1", "-0.0", "1e400", "1e-400", "-1e-400", "2.5E+3",
        "123456789012345678901234567890", "0.30000000000000004", "1.7976931348623157e308",
        "4.9e-324", "3.141592653589793238462643383279", str(rng.randrange(-10**6, 10**6)),
        f"{rng.random()!r}", f"{rng.uniform(-1e10, 1e10):.6e}",
    ])


def value_text(rng, depth=0):
    kind = rng.randrange(8 if depth < 4 else 5)
    if kind == 0:
        return rng.choice(["null", "true", "false"])
    if kind in (1, 2):
        return number_text(rng)
    if kind in (3, 4):
        return string_text(rng)
    if kind == 5:
        items = [value_text(rng, depth + 1) for _ in range(rng.randrange(0, 5))]
        return "[" + ws(rng) + ("," + ws(rng)).join(items) + ws(rng) + "]"
    # Objects: keys in any order, duplicates now and then.
    members = [key_text(rng) + ws(rng) + ":" + ws(rng) + value_text(rng, depth + 1)
               for _ in range(rng.randrange(0, 7))]
    return "{" + ws(rng) + ("," + ws(rng)).join(members) + ws(rng) + "}"


def spoil(rng, line):
    """A line that fails somewhere, often after objects of it were made."""
    kind = rng.randrange(5)
    data = line.encode("utf-8")
    if kind == 0 and len(data) > 1:
        return data[: rng.randrange(1, len(data))]
    if kind == 1:
        at = rng.randrange(len(data) + 1)
        return data[:at] + rng.choice([b"\xff", b"\xc3", b"\xed\xa0\x80", b"\x01", b"}", b",,"]) + data[at:]
    if kind == 2:
        return data + rng.choice([b" x", b"}", b",1", b"]"])
    if kind == 3:
        return b'{"a":[1,{"b":"' + b"\xf0\x9f" + b'"}]}'
    return b"[" * 128 + b"]" * 128


def generated_lines(seed, count):
    rng = random.Random(seed)
    lines = []
    for _ in range(count):
        line = value_text(rng)
        lines.append(spoil(rng, line) if rng.random() < 0.25 else line.encode("utf-8"))
    return lines


def read_both(store, data):
    """(jsonl_read, shard_read, shard_iterate_all) of one shard holding `data`."""
    shard = os.path.join(store, ".qm", "sections", "ab")
    with open(shard, "wb") as f:
        f.write(data)
    return (qm.jsonl_read(shard), qm.shard_read(store, "sections", "ab"),
            qm.shard_iterate_all(store, "sections"))


@pytest.mark.parametrize("seed", range(4))
def test_objects_built_while_reading_match_the_converted_values(store, seed):
    lines = generated_lines(seed, 1500)
    ends = [b"\n", b"\r\n", b"\n\n"]
    data = b"".join(line + ends[i % 3] for i, line in enumerate(lines))
    direct, shard, converted = read_both(store, data)
    assert len(converted) > 1000
    assert [shape(v) for v in direct] == [shape(v) for v in converted]
    assert [shape(v) for v in shard] == [shape(v) for v in converted]


@pytest.mark.parametrize("data", [
    # Lines far longer than a read block, and a file whose last line has no LF.
    b'{"b":1,"a":"' + b"x" * (3 << 20) + b'"}\n[1,2]\n"' + "é".encode() * (1 << 19) + b'"',
    b"1\n" * 300000 + b'{"z":0,"a":1,"z":2}',
    b"\r\n\n{}\r",
    b"",
], ids=["long-lines", "many-blocks", "empty-lines", "empty"])
def test_block_boundaries_do_not_change_the_lines(store, data):
    direct, _, converted = read_both(store, data)
    assert [shape(v) for v in direct] == [shape(v) for v in converted]


def test_lines_that_fail_part_way_leave_nothing_behind(store):
    # Every cut of this line fails after some of its objects were made, at every depth.
    sample = r'{"k":[1,"two",{"d":[3.5,null,"\u00e9\n"]}],"z":"é","a":{"b":{}}}'.encode()
    cuts = [sample[:n] for n in range(1, len(sample))]
    spoiled = [sample[:n] + b"\xff" + sample[n:] for n in range(1, len(sample))]
    shard = os.path.join(store, ".qm", "sections", "ab")
    with open(shard, "wb") as f:
        f.write(b"\n".join(cuts + spoiled * 20))
    assert qm.jsonl_read(shard) == []
    before = sys.getallocatedblocks()
    for _ in range(5):
        qm.jsonl_read(shard)
    assert sys.getallocatedblocks() - before <= 16


def test_records_share_one_str_per_repeated_key(tmp_path):
    # Forty keys, each in every record: one str per key serves all the records.
    keys = [f"field_{i}" for i in range(40)] + ["a" * 64, "é"]
    p = tmp_path / "d.jsonl"
    p.write_text("".join(
        "{" + ",".join(f'"{k}":{n}' for k in reversed(keys)) + "}\n" for n in range(500)))
    records = qm.jsonl_read(str(p))
    assert list(records[0]) == sorted(keys)
    shared = {id(k) for r in records for k in r if k != "é"}
    assert len(shared) == len(keys) - 1


# A character of each width of the str it ends up in, and of each UTF-8 length.
WIDE = ["é", "ÿ", "\u0100", "—", "東", "\uffff", "\U0001F600", "\U0010ffff"]


@pytest.mark.parametrize("char", WIDE)
def test_strings_decode_wherever_other_characters_fall(tmp_path, char):
    # ASCII runs of every length around the character, so that it falls at each place
    # of a block of bytes and near the end of the text, with ASCII of each kind of str
    # beside it (Latin-1 only, two-byte and four-byte units).
    texts = []
    for before in range(0, 40):
        for after in (0, 1, 15, 16, 17, 33):
            texts.append("a" * before + char + "b" * after)
            texts.append("x" * before + char + "é" + char * 3 + "y" * after + char)
    p = tmp_path / "s.jsonl"
    p.write_text("".join(json.dumps(t, ensure_ascii=False) + "\n" for t in texts),
                 encoding="utf-8")
    assert qm.jsonl_read(str(p)) == texts


@pytest.mark.parametrize("char", ["é", "東", "\U0001F600"])
def test_long_strings_count_every_character(tmp_path, char):
    # Texts of several thousand bytes, past the point where the per-lane counts of
    # characters are summed, with the widest character last or alone.
    rng = random.Random(7)
    texts = ["".join(rng.choice(["word ", char, "ab", "\n"]) for _ in range(n)) + char
             for n in (1000, 2039, 2040, 2041, 5000)]
    texts.append(char * 3000)
    p = tmp_path / "l.jsonl"
    p.write_text("".join(json.dumps(t, ensure_ascii=False) + "\n" for t in texts),
                 encoding="utf-8")
    got = qm.jsonl_read(str(p))
    assert got == texts
    assert [len(s) for s in got] == [len(t) for t in texts]
