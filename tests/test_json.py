"""Canonical JSON text, the reader's rules and the content hash, as Python sees them:
the text jsonl_append stores, the values jsonl_read finds in a file's lines, and
compute_hash. Two seeded property tests tie them to json.dumps and to a small
reference of the float rule."""

import hashlib
import json
import math
import random
import re
from decimal import Decimal

import pytest

from conftest import qm

U64 = 2**64 - 1


def sha(data):
    return hashlib.sha256(data if isinstance(data, bytes) else data.encode()).hexdigest()


def stored_text(tmp_path, value):
    """The bytes jsonl_append stores for `value`, without the line feed."""
    path = tmp_path / "out.jsonl"
    if path.exists():
        path.unlink()
    qm.jsonl_append(str(path), value)
    data = path.read_bytes()
    assert data.endswith(b"\n") and data.count(b"\n") == 1
    return data[:-1]


def read_lines(tmp_path, data):
    path = tmp_path / "in.jsonl"
    path.write_bytes(data)
    return qm.jsonl_read(str(path))


# --- a reference of the float rule and of the float layout ------------------------------

NUMBER = re.compile(r"(-?)(0|[1-9][0-9]*)(?:\.([0-9]+))?(?:[eE]([+-]?[0-9]+))?")


def float_rule(text):
    """The reader's float rule, step by step; None where it reports out of range."""
    m = NUMBER.fullmatch(text)
    negative, int_digits, frac_digits, exp_text = m.group(1) == "-", m.group(2), m.group(3) or "", m.group(4)
    s, d, dropped = 0, 0, False
    for c in int_digits:
        if not dropped and s * 10 + int(c) <= U64:
            s = s * 10 + int(c)
        else:
            dropped = True
            d += 1
    for c in frac_digits:
        # Once a digit is dropped, integer or fraction, every later one is too.
        if not dropped and s * 10 + int(c) <= U64:
            s = s * 10 + int(c)
            d -= 1
        else:
            dropped = True
    if exp_text is not None:
        e = int(exp_text)
        if abs(e) > 2147483647:
            if e < 0 or s == 0:
                return -0.0 if negative else 0.0
            return None
        d += e
    x = float(s)
    if d > 308:
        if x != 0.0:
            return None
    else:
        while d < -308 and x != 0.0:
            x /= 1e308
            d += 308
        if x != 0.0:
            if d >= 0:
                x *= float("1e%d" % d)
                if math.isinf(x):
                    return None
            else:
                x /= float("1e%d" % -d)
    return -x if negative else x


def float_layout(x):
    """The canonical text of a finite double."""
    if x == 0.0:
        return "-0.0" if math.copysign(1.0, x) < 0 else "0.0"
    # Python's repr gives the shortest round-trip digits.
    _, digit_tuple, exponent = Decimal(repr(abs(x))).as_tuple()
    digits = "".join(map(str, digit_tuple)).rstrip("0")
    e = exponent + len(digit_tuple) - 1
    n = len(digits)
    if -5 <= e <= 15 and e >= n - 1:
        body = digits + "0" * (e - n + 1) + ".0"
    elif 0 <= e < n - 1:
        body = digits[: e + 1] + "." + digits[e + 1 :]
    elif -5 <= e < 0:
        body = "0." + "0" * (-e - 1) + digits
    else:
        body = digits[0] + ("." + digits[1:] if n > 1 else "") + "e" + ("-" if e < 0 else "+") + str(abs(e))
    return ("-" if x < 0 else "") + body


def test_reference_layout_matches_the_documented_cases():
    cases = {
        1.0: "1.0", 100.0: "100.0", 1e15: "1000000000000000.0", 12.34: "12.34", -2.5: "-2.5",
        0.1: "0.1", 0.30000000000000004: "0.30000000000000004", 0.0001: "0.0001",
        1e-5: "0.00001", 1.5e-5: "0.000015", 1e16: "1e+16", 1.5e16: "1.5e+16", 1e-6: "1e-6",
        2.5e-7: "2.5e-7", 1.7976931348623157e308: "1.7976931348623157e+308", 5e-324: "5e-324",
    }
    for x, text in cases.items():
        assert float_layout(x) == text


# --- canonical text ---------------------------------------------------------------------


@pytest.mark.parametrize(
    "value, text",
    [
        (0.0, b"0.0"),
        (-0.0, b"-0.0"),
        (1e16, b"1e+16"),
        (1e-6, b"1e-6"),
        (1e-5, b"0.00001"),
        (1e15, b"1000000000000000.0"),
        (123456789.0, b"123456789.0"),
        (2.5e-7, b"2.5e-7"),
        (1.7976931348623157e308, b"1.7976931348623157e+308"),
        (5e-324, b"5e-324"),
        (2**64 - 1, b"18446744073709551615"),
        ("\t\\\x01\u00e9", b'"\\t\\\\\\u0001\xc3\xa9"'),
        ("".join(map(chr, range(0x20))) + '"/\x7f',
         b'"\\u0000\\u0001\\u0002\\u0003\\u0004\\u0005\\u0006\\u0007\\b\\t\\n\\u000b\\f\\r'
         b"\\u000e\\u000f\\u0010\\u0011\\u0012\\u0013\\u0014\\u0015\\u0016\\u0017\\u0018"
         b'\\u0019\\u001a\\u001b\\u001c\\u001d\\u001e\\u001f\\"/\x7f"'),
        ("\u20ac\U0001d11e", '"\u20ac\U0001d11e"'.encode()),
        ({"b": [], "a": {}, "": None}, b'{"":null,"a":{},"b":[]}'),
    ],
    ids=repr,
)
def test_stored_text_is_canonical(tmp_path, value, text):
    assert stored_text(tmp_path, value) == text
    assert qm.compute_hash(value) == sha(text)


@pytest.mark.parametrize("value, text", [({}, "{}"), ([], "[]"), (None, "null")])
def test_hash_of_empty_containers_and_null(value, text):
    assert qm.compute_hash(value) == sha(text)


# --- reading the lines of a file ------------------------------------------------------


def test_equal_values_read_from_different_texts(tmp_path):
    values = read_lines(
        tmp_path,
        b'{"b":1,"a":[true,null]}\n{ "a" : [ true , null ] , "b" : 1 }\r\n\t{"a":[true,null],"b":1}\n',
    )
    assert values == [{"a": [True, None], "b": 1}] * 3
    assert {qm.compute_hash(v) for v in values} == {sha('{"a":[true,null],"b":1}')}
    assert read_lines(tmp_path, b'{"a":1,"a":2}\n') == [{"a": 2}]


def test_one_and_one_point_zero_hash_differently(tmp_path):
    one, one_float, one_exp = read_lines(tmp_path, b"1\n1.0\n1e0\n")
    assert type(one) is int and type(one_float) is float and one_exp == one_float
    assert qm.compute_hash(one) == sha("1")
    assert qm.compute_hash(one_float) == qm.compute_hash(one_exp) == sha("1.0")


@pytest.mark.parametrize(
    "line, expected",
    [
        (b"-0", -0.0),
        (b"-9223372036854775808", -(2**63)),
        (b"-9223372036854775809", -9.223372036854776e18),
        (b"18446744073709551616", 1.8446744073709552e19),
        (b"1e-400", 0.0),
        (b"-1e-400", -0.0),
        (b"0e999999999999", 0.0),
        (b"-0e400", -0.0),
        (b"1.25e-2147483647", 0.0),
        (b"1.602176634e-19", 1.6021766340000001e-19),
        (b"64665.802616226836", 64665.80261622683),
        # Once an integer digit is dropped, so are the fraction digits.
        (b"18446744073709551616.0e132", 1.8446744073709554e151),
        (b"1e0", 1.0),
    ],
)
def test_numbers_read_from_lines(tmp_path, line, expected):
    [value] = read_lines(tmp_path, line + b"\n")
    assert type(value) is type(expected)
    assert value == expected
    assert math.copysign(1, value) == math.copysign(1, expected)


def test_lines_that_do_not_parse_are_passed_over(tmp_path):
    bad = [
        b"1e309",
        b"1" * 400,
        b"[" * 128 + b"]" * 128,
        b"[1,]",
        b'{"a":1} x',
        b"01",
        b"NaN",
        b'"\\ud800"',
        b'"\\udc00"',
        b'"\xff"',
        b'"\xed\xa0\x80"',
        b'"\xc0\xaf"',
        b'"a\tb"',
        b"{'a':1}",
        b"\xef\xbb\xbf{}",
    ]
    good = [b"[" * 127 + b"]" * 127, b'"\xc3\xa9"', b'"\\u0000"']
    values = read_lines(tmp_path, b"\n".join(bad[:8] + good + bad[8:]) + b"\n")
    assert len(values) == 3
    assert values[1:] == ["\u00e9", "\x00"]


# --- powers of ten ------------------------------------------------------------------------


def test_powers_of_ten_are_the_nearest_doubles(tmp_path):
    # json.dumps writes 1eK as "1e+K" (or "1000...0.0" up to 1e15); the reader takes S = 1
    # and D = K, so each read gives exactly the table's power, which must be float("1eK").
    lines = "\n".join(json.dumps(float("1e%d" % k)) for k in range(309)) + "\n"
    values = read_lines(tmp_path, lines.encode())
    assert values == [float("1e%d" % k) for k in range(309)]


# --- property tests -----------------------------------------------------------------------


def random_text(rng):
    pools = ["abcxyz", " \t\n\"\\/\x00\x01\x1f\x7f", "\u00e9\u00fc\u4e2d\u20ac", "\U0001f600\U0001d11e"]
    return "".join(rng.choice(rng.choice(pools)) for _ in range(rng.randrange(0, 12)))


def random_value(rng, depth=0):
    kind = rng.randrange(8 if depth < 4 else 5)
    if kind == 0:
        return rng.choice([None, True, False])
    if kind == 1:
        return rng.choice([0, 1, U64, 2**63, 2**63 - 1, -(2**63), -1, rng.randrange(-(2**63), 2**64)])
    if kind == 2:
        return rng.randrange(-1000, 1000)
    if kind in (3, 4):
        return random_text(rng)
    if kind == 5:
        return [random_value(rng, depth + 1) for _ in range(rng.randrange(0, 5))]
    return {random_text(rng): random_value(rng, depth + 1) for _ in range(rng.randrange(0, 5))}


def test_values_without_floats_match_sorted_compact_dumps(tmp_path):
    rng = random.Random(20240611)
    for _ in range(1500):
        value = random_value(rng)
        expected = json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
        assert stored_text(tmp_path, value) == expected.encode(), value
        assert qm.compute_hash(value) == sha(expected), value


def random_number_text(rng):
    digits = "".join(rng.choice("0123456789") for _ in range(rng.randrange(1, 26)))
    int_part = digits.lstrip("0") or "0"
    text = rng.choice(["", "-"]) + int_part
    if rng.random() < 0.6:
        text += "." + "".join(rng.choice("0123456789") for _ in range(rng.randrange(1, 22)))
    if rng.random() < 0.7:
        text += rng.choice("eE") + rng.choice(["", "+", "-"]) + str(rng.randrange(0, 420))
    return text


def test_floats_follow_the_float_rule_and_layout(tmp_path):
    rng = random.Random(1104)
    texts = [random_number_text(rng) for _ in range(4000)]
    texts += [repr(rng.uniform(-1e6, 1e6)) for _ in range(500)]
    texts += [repr(rng.choice([1, -1]) * rng.random() * 10.0 ** rng.randrange(-320, 309)) for _ in range(500)]
    # Float tokens only (integer tokens that fit keep an integer kind).
    texts = [t for t in texts if "." in t or "e" in t.lower()]
    readable = [(t, float_rule(t)) for t in texts]
    readable = [(t, x) for t, x in readable if x is not None]
    assert len(readable) > 3000
    values = read_lines(tmp_path, "\n".join(texts).encode() + b"\n")
    assert len(values) == len(readable)
    for (text, x), value in zip(readable, values):
        assert type(value) is float
        assert (value, math.copysign(1.0, value)) == (x, math.copysign(1.0, x)), text
        # Written back from Python, the double goes through json.dumps and the rule again.
        assert stored_text(tmp_path, value).decode() == float_layout(float_rule(repr(x))), text


def test_python_floats_hash_as_the_float_rule_reads_their_repr():
    rng = random.Random(7)
    for _ in range(2000):
        x = rng.choice([1, -1]) * rng.random() * 10.0 ** rng.randrange(-330, 309)
        assert qm.compute_hash(x) == sha(float_layout(float_rule(json.dumps(x)))), repr(x)
