"""Value conversion both ways: Python -> JsonValue through json.dumps and the system's
reader (seen through compute_hash and jsonl_append), and JsonValue -> Python objects
(seen through jsonl_read)."""

import hashlib
import json
import math
import sys
import types

import pytest

from conftest import qm


def sha(text):
    if isinstance(text, str):
        text = text.encode()
    return hashlib.sha256(text).hexdigest()


def nested_list(depth):
    value = []
    for _ in range(depth - 1):
        value = [value]
    return value


# --- into the system -----------------------------------------------------------------

# (Python value, the canonical text it hashes as)
CANONICAL = [
    (None, "null"),
    (True, "true"),
    (False, "false"),
    (0, "0"),
    (2**63 - 1, "9223372036854775807"),
    (2**63, "9223372036854775808"),
    (2**64 - 1, "18446744073709551615"),
    (2**64, "1.8446744073709552e+19"),
    (-1, "-1"),
    (-2**63, "-9223372036854775808"),
    (-2**63 - 1, "-9.223372036854776e+18"),
    (0.1, "0.1"),
    (0.5, "0.5"),
    (1e-7, "1e-7"),
    (123.456, "123.456"),
    (1.0, "1.0"),
    (-0.0, "-0.0"),
    # The reader's float rule, not correct rounding, decides these doubles.
    (-64665.802616226836, "-64665.80261622683"),
    (1.602176634e-19, "1.6021766340000001e-19"),
    ("\u00e9", b'"\xc3\xa9"'),
    ("\U0001f600", '"\U0001f600"'.encode()),
    ("a\"b\\c\n", '"a\\"b\\\\c\\n"'),
    ((1, 2), "[1,2]"),
    ([], "[]"),
    ({}, "{}"),
    # Keys as json.dumps writes them; of two that meet, the later value stays.
    ({1: "int", "1": "str"}, '{"1":"str"}'),
    ({True: 1, None: 2, 1.5: 3}, '{"1.5":3,"null":2,"true":1}'),
    ({"b": 1, "a": {"d": [], "c": None}}, '{"a":{"c":null,"d":[]},"b":1}'),
    # Byte order of the UTF-8 keys; a prefix comes first.
    ({"\u00e9": 1, "z": 2, "ab": 3, "a": 4}, '{"a":4,"ab":3,"z":2,"\u00e9":1}'.encode()),
    (nested_list(127), "[" * 127 + "]" * 127),
]


@pytest.mark.parametrize("value, text", CANONICAL, ids=[repr(c[1])[:40] for c in CANONICAL])
def test_compute_hash_hashes_the_canonical_text(value, text):
    assert qm.compute_hash(value) == sha(text)
    assert qm.compute_hash(data=value) == sha(text)


@pytest.mark.parametrize(
    "value, message",
    [
        (float("nan"), "expected value at line 1 column 1"),
        (float("inf"), "expected value at line 1 column 1"),
        (float("-inf"), "invalid number at line 1 column 2"),
        ([1, float("inf")], "expected value at line 1 column 5"),
        (nested_list(128), "recursion limit exceeded at line 1 column 128"),
    ],
)
def test_text_the_reader_refuses_raises_runtime_error(value, message):
    with pytest.raises(RuntimeError) as e:
        qm.compute_hash(value)
    assert type(e.value) is RuntimeError
    assert str(e.value) == message


def test_lone_surrogate_is_refused_by_the_reader():
    with pytest.raises(RuntimeError) as e:
        qm.compute_hash("\ud800")
    assert type(e.value) is RuntimeError
    assert " at line 1 column " in str(e.value)


@pytest.mark.parametrize(
    "value, exc, message",
    [
        ({1, 2}, TypeError, "Object of type set is not JSON serializable"),
        (b"x", TypeError, "Object of type bytes is not JSON serializable"),
        ({(1, 2): 3}, TypeError, "keys must be str, int, float, bool or None, not tuple"),
    ],
)
def test_json_dumps_failures_pass_unchanged(value, exc, message):
    with pytest.raises(BaseException) as e:
        qm.compute_hash(value)
    assert type(e.value) is exc
    assert str(e.value) == message


def test_circular_reference_is_json_dumps_error():
    loop = []
    loop.append(loop)
    with pytest.raises(ValueError) as e:
        qm.compute_hash(loop)
    assert str(e.value) == "Circular reference detected"


def fake_json(dumps):
    module = types.ModuleType("json")
    module.dumps = dumps
    return module


def test_json_module_is_looked_up_on_every_call(monkeypatch):
    before = qm.compute_hash([1])
    monkeypatch.setitem(sys.modules, "json", fake_json(lambda obj: "[2]"))
    assert qm.compute_hash([1]) == sha("[2]")
    monkeypatch.undo()
    assert qm.compute_hash([1]) == before


def test_dumps_is_called_with_one_positional_argument(monkeypatch):
    calls = []

    def dumps(*args, **kwargs):
        calls.append((args, kwargs))
        return "1"

    monkeypatch.setitem(sys.modules, "json", fake_json(dumps))
    value = object()
    qm.compute_hash(value)
    assert calls == [((value,), {})]


@pytest.mark.parametrize(
    "result, exc, message",
    [
        (b"1", TypeError, "'bytes' object cannot be cast as 'str'"),
        (None, TypeError, "'NoneType' object cannot be cast as 'str'"),
        ("\udc80", UnicodeEncodeError, None),
        ("[1,", RuntimeError, "EOF while parsing a value at line 1 column 3"),
        (" 1 2", RuntimeError, None),
    ],
)
def test_what_dumps_returns_must_be_readable_str(monkeypatch, result, exc, message):
    monkeypatch.setitem(sys.modules, "json", fake_json(lambda obj: result))
    with pytest.raises(BaseException) as e:
        qm.compute_hash(1)
    assert type(e.value) is exc
    if message is not None:
        assert str(e.value) == message


def test_non_ascii_text_from_dumps_is_read_as_utf8(monkeypatch):
    monkeypatch.setitem(sys.modules, "json", fake_json(lambda obj: '"\u00e9"'))
    assert qm.compute_hash(1) == sha(b'"\xc3\xa9"')


def test_failing_import_of_json_passes_unchanged(monkeypatch):
    monkeypatch.setitem(sys.modules, "json", None)
    with pytest.raises(ImportError):
        qm.compute_hash(1)


def test_exception_of_dumps_passes_unchanged(monkeypatch):
    class Boom(Exception):
        pass

    def dumps(obj):
        raise Boom("boom")

    monkeypatch.setitem(sys.modules, "json", fake_json(dumps))
    with pytest.raises(Boom):
        qm.compute_hash(1)


def test_jsonl_append_refuses_before_the_file_is_opened(tmp_path):
    path = tmp_path / "data.jsonl"
    with pytest.raises(RuntimeError):
        qm.jsonl_append(str(path), {"x": float("nan")})
    assert not path.exists()


# --- out of the system ---------------------------------------------------------------


def read_back(tmp_path, text):
    path = tmp_path / "data.jsonl"
    path.write_bytes(text.encode() if isinstance(text, str) else text)
    return qm.jsonl_read(str(path))


def test_objects_come_back_in_sorted_key_order(tmp_path):
    [value] = read_back(tmp_path, '{"b":1,"a":[true,null,2.5]}\n')
    assert list(value) == ["a", "b"]
    assert value == {"a": [True, None, 2.5], "b": 1}
    assert value["a"][0] is True and value["a"][1] is None


@pytest.mark.parametrize(
    "line, expected, kind",
    [
        ("0", 0, int),
        ("1", 1, int),
        ("9223372036854775807", 2**63 - 1, int),
        # Above 2^63 - 1 an unsigned integer becomes the nearest double.
        ("9223372036854775808", 9.223372036854776e18, float),
        ("18446744073709551615", 1.8446744073709552e19, float),
        ("9223372036854776833", 9.223372036854777856e18, float),
        ("-1", -1, int),
        ("-9223372036854775808", -2**63, int),
        ("1.0", 1.0, float),
        ("2.5e3", 2500.0, float),
        ("true", True, bool),
        ("false", False, bool),
        ('"\\u00e9\\ud83d\\ude00"', "\u00e9\U0001f600", str),
        ('"plain ascii"', "plain ascii", str),
        ('""', "", str),
    ],
)
def test_scalars_come_back_as_python_values(tmp_path, line, expected, kind):
    [value] = read_back(tmp_path, line + "\n")
    assert type(value) is kind
    assert value == expected


def test_negative_zero_comes_back_as_float(tmp_path):
    [value] = read_back(tmp_path, "-0\n")
    assert type(value) is float
    assert math.copysign(1.0, value) == -1.0


def test_large_integer_rounds_to_nearest_even(tmp_path):
    # 2^63 + 1024 lies exactly between two doubles; ties go to the even one, 2^63.
    [value] = read_back(tmp_path, str(2**63 + 1024) + "\n")
    assert value == float(2**63)
    [value] = read_back(tmp_path, str(2**63 + 1025) + "\n")
    assert value == float(2**63 + 2048)


def test_appended_record_round_trips(tmp_path):
    path = str(tmp_path / "data.jsonl")
    record = {"z": [1, -2, 2**63 - 1], "a": {"\u00e9": "\u00fc", "n": None}, "m": 0.25}
    qm.jsonl_append(path, record)
    qm.jsonl_append(path, 2**63)
    assert (tmp_path / "data.jsonl").read_bytes() == (
        '{"a":{"n":null,"\u00e9":"\u00fc"},"m":0.25,"z":[1,-2,9223372036854775807]}\n'
        "9223372036854775808\n"
    ).encode()
    first, second = qm.jsonl_read(path)
    assert first == record
    assert list(first) == ["a", "m", "z"]
    assert list(first["a"]) == ["n", "\u00e9"]
    assert type(first["z"][2]) is int
    assert second == 9.223372036854776e18 and type(second) is float


def test_shared_keys_build_independent_objects(tmp_path):
    # Many records with the same keys, and keys too long or too many to share.
    long_key = "k" * 100
    lines = [json.dumps({"id": i, "name": f"n{i}", long_key: i}) for i in range(500)]
    lines.append(json.dumps({f"key{i}": i for i in range(5000)}))
    values = read_back(tmp_path, "\n".join(lines) + "\n")
    assert len(values) == 501
    for i, value in enumerate(values[:500]):
        assert value == {"id": i, "name": f"n{i}", long_key: i}
    assert values[500] == {f"key{i}": i for i in range(5000)}
    assert list(values[500]) == sorted(f"key{i}" for i in range(5000))
    values[0]["id"] = "changed"
    assert values[1]["id"] == 1


def test_empty_file_gives_empty_list(tmp_path):
    assert read_back(tmp_path, "") == []


def test_deep_nesting_converts(tmp_path):
    [value] = read_back(tmp_path, "[" * 127 + "]" * 127 + "\n")
    depth = 0
    while value:
        value = value[0]
        depth += 1
    assert depth == 126
