"""Argument extraction and conversion, shared by every entry: the messages of missing,
surplus, unknown and doubled arguments, and every conversion refusal by kind."""

import collections.abc
import os
import random

import pytest

from conftest import qm
from test_module import SIGNATURES


def parse_signature(text):
    name, rest = text.split("(", 1)
    params = [p.strip() for p in rest.rstrip(")").split(",")]
    required = sum("=" not in p for p in params)
    return name, [p.split("=")[0] for p in params], required


TABLE = [parse_signature(s) for s in SIGNATURES]
OPTIONAL = {name for name, params, required in TABLE if required < len(params)}

# Parameters that name a file, a directory or part of a file name.
NAME_PARAMS = {"qm_dir", "path", "data_file", "source", "target", "layer", "tokenizer"}


@pytest.fixture
def valid(tmp_path, store):
    """Valid arguments by parameter name, for any function of the table."""
    data_file = tmp_path / "data.jsonl"
    data_file.write_text('{"a":1}\n')
    other = tmp_path / "other"
    qm.init(str(other))
    values = {
        "qm_dir": store, "path": str(tmp_path / "out"), "data_file": str(data_file),
        "source": str(other), "target": store, "layer": "authors", "tokenizer": "tok",
        "name": "n", "email": "e", "authors": ["a"], "contributors": ["c"],
        "license": "MIT", "year": "2024", "data": {"k": 1}, "record": {"k": 1},
        "file": "f.jsonl", "sources": ["s"], "token_count": 1, "line_hash": "ab" * 32,
        "target_sources": {"s"}, "line_content": '{"a":1}', "old_lines": ["a"],
        "new_lines": ["b"], "author_name": "n", "section_hash": "cd" * 32,
        "reverse": False, "dry_run": True, "split": False, "bitmask": b"\x01",
        "hash_hex": "ab", "operation": "op", "detail": "d",
    }
    return values


def check_reached_operation(name, call):
    """The call got past extraction and conversion: it may fail in its operation, but
    never with an argument error."""
    try:
        call()
    except TypeError as e:  # pragma: no cover - the failure being tested for
        pytest.fail(f"{name}: arguments refused: {e}")
    except RuntimeError:
        pass


# --- extraction ----------------------------------------------------------------------


def missing_message(name, missing):
    quoted = [f"'{m}'" for m in missing]
    if len(quoted) == 1:
        names = quoted[0]
    elif len(quoted) == 2:
        names = " and ".join(quoted)
    else:
        names = ", ".join(quoted[:-1]) + ", and " + quoted[-1]
    word = "argument" if len(missing) == 1 else "arguments"
    return f"{name}() missing {len(missing)} required positional {word}: {names}"


@pytest.mark.parametrize("name, params, required", TABLE, ids=[t[0] for t in TABLE])
def test_no_arguments_names_every_required_parameter(name, params, required):
    with pytest.raises(TypeError) as e:
        getattr(qm, name)()
    assert str(e.value) == missing_message(name, params[:required])


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: qm.init(), "init() missing 1 required positional argument: 'qm_dir'"),
        (lambda: qm.track({}),
         "track() missing 3 required positional arguments: 'file', 'sources', and 'qm_dir'"),
        (lambda: qm.index_document("r", "h"),
         "index_document() missing 2 required positional arguments: 'file' and 'sources'"),
        (lambda: qm.author_query("r"),
         "author_query() missing 2 required positional arguments: 'name' and 'email'"),
        # Only the required ones count; a filled middle one is left out of the list.
        (lambda: qm.register_section("p", authors=[]),
         "register_section() missing 4 required positional arguments: "
         "'contributors', 'license', 'year', and 'qm_dir'"),
        (lambda: qm.track(sources=[]),
         "track() missing 3 required positional arguments: 'data', 'file', and 'qm_dir'"),
        (lambda: qm.revoke_by_author_token("r", tokenizer="t"),
         "revoke_by_author_token() missing 1 required positional argument: 'author_name'"),
    ],
)
def test_missing_arguments_message(call, message):
    with pytest.raises(TypeError) as e:
        call()
    assert str(e.value) == message


@pytest.mark.parametrize("name, params, required", TABLE, ids=[t[0] for t in TABLE])
def test_too_many_positional_arguments(name, params, required):
    given = len(params) + 1
    with pytest.raises(TypeError) as e:
        getattr(qm, name)(*([None] * given))
    if name in OPTIONAL:
        expected = (f"{name}() takes from {required} to {len(params)} positional arguments "
                    f"but {given} were given")
    else:
        expected = f"{name}() takes {len(params)} positional arguments but {given} were given"
    assert str(e.value) == expected


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: qm.init("a", "b"), "init() takes 1 positional arguments but 2 were given"),
        (lambda: qm.track(*range(7)),
         "track() takes from 4 to 6 positional arguments but 7 were given"),
        (lambda: qm.revoke_section(1, 2, 3, 4),
         "revoke_section() takes from 2 to 3 positional arguments but 4 were given"),
        # Surplus positionals are reported before anything about keywords.
        (lambda: qm.init("a", "b", bogus=1),
         "init() takes 1 positional arguments but 2 were given"),
    ],
)
def test_too_many_positional_message(call, message):
    with pytest.raises(TypeError) as e:
        call()
    assert str(e.value) == message


@pytest.mark.parametrize("name, params, required", TABLE, ids=[t[0] for t in TABLE])
def test_unexpected_keyword(name, params, required):
    with pytest.raises(TypeError) as e:
        getattr(qm, name)(bogus=1)
    assert str(e.value) == f"{name}() got an unexpected keyword argument 'bogus'"


@pytest.mark.parametrize(
    "call, message",
    [
        # Keywords are matched by exact name: case and near-misses do not count.
        (lambda: qm.init(QM_DIR="r"), "init() got an unexpected keyword argument 'QM_DIR'"),
        (lambda: qm.init(qm_dir_="r"), "init() got an unexpected keyword argument 'qm_dir_'"),
        (lambda: qm.init(**{"qm\u00e9": "r"}),
         "init() got an unexpected keyword argument 'qm\u00e9'"),
        # Keywords are checked in the order given: the first bad one is reported.
        (lambda: qm.merge_absorb(first=1, second=2),
         "merge_absorb() got an unexpected keyword argument 'first'"),
        (lambda: qm.init("r", qm_dir="r"), "init() got multiple values for argument 'qm_dir'"),
        (lambda: qm.track({}, "f", [], "r", None, None, token_count=3),
         "track() got multiple values for argument 'token_count'"),
        # The unknown keyword comes before the doubled one.
        (lambda: qm.init("r", other=1, qm_dir="r"),
         "init() got an unexpected keyword argument 'other'"),
        (lambda: qm.init("r", qm_dir="r", other=1),
         "init() got multiple values for argument 'qm_dir'"),
    ],
)
def test_keyword_messages(call, message):
    with pytest.raises(TypeError) as e:
        call()
    assert str(e.value) == message


def test_extraction_errors_come_before_any_conversion():
    # The missing argument is reported although the given one would be refused.
    with pytest.raises(TypeError) as e:
        qm.author_add(None, None)
    assert str(e.value) == "author_add() missing 1 required positional argument: 'qm_dir'"


@pytest.mark.parametrize("name, params, required", TABLE, ids=[t[0] for t in TABLE])
def test_every_function_takes_all_arguments_as_keywords_in_any_order(
        name, params, required, valid):
    fn = getattr(qm, name)
    kwargs = {p: valid[p] for p in params}
    for order in (params, params[::-1], random.Random(name).sample(params, len(params))):
        check_reached_operation(name, lambda: fn(**{p: kwargs[p] for p in order}))
    # Mixed: the first by position, the rest by keyword.
    check_reached_operation(name, lambda: fn(kwargs[params[0]],
                                             **{p: kwargs[p] for p in params[1:]}))


@pytest.mark.parametrize("name, params, required", TABLE, ids=[t[0] for t in TABLE])
def test_optional_parameters_may_be_left_out(name, params, required, valid):
    fn = getattr(qm, name)
    check_reached_operation(name, lambda: fn(*[valid[p] for p in params[:required]]))


# --- conversions ---------------------------------------------------------------------


class Outer:
    class Inner:
        pass


class MyStr(str):
    pass


class MyList(list):
    pass


class MySet(set):
    pass


class MyFrozen(frozenset):
    pass


class MyBytes(bytes):
    pass


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class GetItemSequence:
    """A sequence by the interpreter's check only (it defines __getitem__)."""

    def __init__(self, items):
        self.items = items

    def __getitem__(self, i):
        return self.items[i]

    def __len__(self):
        return len(self.items)


class RegisteredSequence:
    """A sequence by collections.abc registration only: iterable, no __getitem__."""

    def __init__(self, items):
        self.items = items

    def __iter__(self):
        return iter(self.items)

    def __len__(self):
        return len(self.items)


collections.abc.Sequence.register(RegisteredSequence)


class FailingSequence:
    """Its items cannot be read: TypeError raised with a cause."""

    def __init__(self, error):
        self.error = error

    def __getitem__(self, i):
        raise self.error

    def __len__(self):
        return 1


class MyTypeError(TypeError):
    pass


def chained_type_error():
    try:
        raise ValueError("root cause")
    except ValueError as cause:
        err = TypeError("item unreadable")
        err.__cause__ = cause
        return err


# NumPy's boolean scalar is recognised by the name and module of its type; stand-ins
# with those attributes exercise the rule without NumPy.
NumpyBool = type("bool_", (), {"__module__": "numpy", "__bool__": lambda self: True})
NumpyBool2 = type("bool", (), {"__module__": "numpy", "__bool__": lambda self: False})
NumpyBoolNoTruth = type("bool_", (), {"__module__": "numpy"})
NumpyBoolWithLen = type("bool_", (), {"__module__": "numpy", "__len__": lambda self: 1})
NotNumpyBool = type("bool_", (), {"__module__": "mynumpy", "__bool__": lambda self: True})
NumpyOther = type("int64", (), {"__module__": "numpy", "__bool__": lambda self: True})


def failing_truth(self):
    raise ValueError("no truth")


NumpyBoolRaising = type("bool_", (), {"__module__": "numpy", "__bool__": failing_truth})


def cast(param, given, expected):
    return f"argument '{param}': '{given}' object cannot be cast as '{expected}'"


STR_AS_LIST = "a str is not taken as a list"

# (function, the argument replaced, its value, exception type, exact message or None)
REFUSALS = [
    # text
    ("init", "qm_dir", None, TypeError, cast("qm_dir", "NoneType", "str")),
    ("init", "qm_dir", b"root", TypeError, cast("qm_dir", "bytes", "str")),
    ("init", "qm_dir", 1, TypeError, cast("qm_dir", "int", "str")),
    ("init", "qm_dir", Outer.Inner(), TypeError, cast("qm_dir", "Outer.Inner", "str")),
    ("author_add", "name", None, TypeError, cast("name", "NoneType", "str")),
    ("lookup_document", "line_hash", ["h"], TypeError, cast("line_hash", "list", "str")),
    ("init", "qm_dir", "\udc80", UnicodeEncodeError, None),
    ("author_add", "email", "a\ud800b", UnicodeEncodeError, None),
    ("shard_path_str", "hash_hex", 12, TypeError, cast("hash_hex", "int", "str")),
    # text or None: None is absent, anything else must be a str
    ("author_query", "name", 1, TypeError, cast("name", "int", "str")),
    ("track", "tokenizer", 1, TypeError, cast("tokenizer", "int", "str")),
    # list of text
    ("index_document", "sources", "abc", TypeError, f"argument 'sources': {STR_AS_LIST}"),
    ("index_document", "sources", MyStr("abc"), TypeError,
     f"argument 'sources': {STR_AS_LIST}"),
    ("index_document", "sources", None, TypeError, cast("sources", "NoneType", "Sequence")),
    ("index_document", "sources", {"a": 1}, TypeError, cast("sources", "dict", "Sequence")),
    ("index_document", "sources", {"a"}, TypeError, cast("sources", "set", "Sequence")),
    ("index_document", "sources", 5, TypeError, cast("sources", "int", "Sequence")),
    ("index_document", "sources", [1], TypeError, cast("sources", "int", "str")),
    ("index_document", "sources", ["a", None], TypeError, cast("sources", "NoneType", "str")),
    ("index_document", "sources", ["a", b"b"], TypeError, cast("sources", "bytes", "str")),
    ("index_document", "sources", ["\udc80"], UnicodeEncodeError, None),
    ("blame_diff", "new_lines", (1,), TypeError, cast("new_lines", "int", "str")),
    ("register_section", "contributors", "c", TypeError,
     f"argument 'contributors': {STR_AS_LIST}"),
    # A failing sequence: a plain TypeError is prefixed and keeps its cause; anything
    # else, a TypeError subclass included, passes as it is.
    ("index_document", "sources", FailingSequence(chained_type_error()), TypeError,
     "argument 'sources': item unreadable"),
    ("index_document", "sources", FailingSequence(MyTypeError("mine")), MyTypeError, "mine"),
    ("index_document", "sources", FailingSequence(KeyError("k")), KeyError, "'k'"),
    # set of text
    ("token_index_revoke_by_sources", "target_sources", ["a"], TypeError,
     cast("target_sources", "list", "set")),
    ("token_index_revoke_by_sources", "target_sources", ("a",), TypeError,
     cast("target_sources", "tuple", "set")),
    ("token_index_revoke_by_sources", "target_sources", {"a": 1}, TypeError,
     cast("target_sources", "dict", "set")),
    ("token_index_revoke_by_sources", "target_sources", "a", TypeError,
     cast("target_sources", "str", "set")),
    ("token_index_revoke_by_sources", "target_sources", {1}, TypeError,
     cast("target_sources", "int", "str")),
    ("token_index_revoke_by_sources", "target_sources", frozenset({b"x"}), TypeError,
     cast("target_sources", "bytes", "str")),
    # unsigned 64-bit integer
    ("token_index_write_pid", "token_count", -1, OverflowError,
     "can't convert negative int to unsigned"),
    ("token_index_write_pid", "token_count", 2**64, OverflowError, "int too big to convert"),
    ("token_index_write_pid", "token_count", Index(-5), OverflowError,
     "can't convert negative int to unsigned"),
    ("token_index_write_pid", "token_count", "5", TypeError,
     "argument 'token_count': 'str' object cannot be interpreted as an integer"),
    ("token_index_write_pid", "token_count", 1.0, TypeError,
     "argument 'token_count': 'float' object cannot be interpreted as an integer"),
    ("token_index_write_pid", "token_count", None, TypeError,
     "argument 'token_count': 'NoneType' object cannot be interpreted as an integer"),
    ("track", "token_count", -1, OverflowError, "can't convert negative int to unsigned"),
    ("track", "token_count", "5", TypeError,
     "argument 'token_count': 'str' object cannot be interpreted as an integer"),
    # bool
    ("revoke_section", "reverse", None, TypeError, cast("reverse", "NoneType", "bool")),
    ("revoke_section", "reverse", 1, TypeError, cast("reverse", "int", "bool")),
    ("revoke_section", "reverse", 0, TypeError, cast("reverse", "int", "bool")),
    ("revoke_section", "reverse", "True", TypeError, cast("reverse", "str", "bool")),
    ("purge_revoked", "dry_run", None, TypeError, cast("dry_run", "NoneType", "bool")),
    ("clean", "split", 1.0, TypeError, cast("split", "float", "bool")),
    ("clean", "split", NotNumpyBool(), TypeError, cast("split", "bool_", "bool")),
    ("clean", "split", NumpyOther(), TypeError, cast("split", "int64", "bool")),
    ("clean", "split", NumpyBoolNoTruth(), TypeError,
     "argument 'split': object of type 'bool_' does not define a '__bool__' conversion"),
    ("clean", "split", NumpyBoolWithLen(), TypeError,
     "argument 'split': object of type 'bool_' does not define a '__bool__' conversion"),
    ("clean", "split", NumpyBoolRaising(), ValueError, "no truth"),
    # bytes
    ("write_forget_set", "bitmask", "abc", TypeError, f"argument 'bitmask': {STR_AS_LIST}"),
    ("write_forget_set", "bitmask", None, TypeError, cast("bitmask", "NoneType", "Sequence")),
    ("write_forget_set", "bitmask", 3, TypeError, cast("bitmask", "int", "Sequence")),
    ("write_forget_set", "bitmask", {1, 2}, TypeError, cast("bitmask", "set", "Sequence")),
    ("write_forget_set", "bitmask", [256], OverflowError,
     "out of range integral type conversion attempted"),
    ("write_forget_set", "bitmask", [0, -1], OverflowError,
     "out of range integral type conversion attempted"),
    ("write_forget_set", "bitmask", [2**80], OverflowError,
     "Python int too large to convert to C long"),
    ("write_forget_set", "bitmask", ["a"], TypeError,
     "argument 'bitmask': 'str' object cannot be interpreted as an integer"),
    ("write_forget_set", "bitmask", [1.5], TypeError,
     "argument 'bitmask': 'float' object cannot be interpreted as an integer"),
    ("write_forget_set", "bitmask", [None], TypeError,
     "argument 'bitmask': 'NoneType' object cannot be interpreted as an integer"),
]


@pytest.mark.parametrize(
    "name, param, value, exc, message", REFUSALS,
    ids=[f"{r[0]}-{r[1]}-{i}" for i, r in enumerate(REFUSALS)],
)
def test_conversion_refusal(name, param, value, exc, message, valid):
    params = dict(TABLE_BY_NAME[name])
    kwargs = {p: valid[p] for p in params}
    kwargs[param] = value
    with pytest.raises(BaseException) as e:
        getattr(qm, name)(**kwargs)
    assert type(e.value) is exc
    if message is not None:
        assert str(e.value) == message


TABLE_BY_NAME = {name: [(p, None) for p in params] for name, params, _ in TABLE}


def test_prefixed_type_error_takes_over_the_cause():
    original = chained_type_error()
    with pytest.raises(TypeError) as e:
        qm.blame_diff(FailingSequence(original), [])
    assert str(e.value) == "argument 'old_lines': item unreadable"
    assert e.value is not original
    assert type(e.value.__cause__) is ValueError
    assert str(e.value.__cause__) == "root cause"


def test_prefixed_type_error_without_cause_has_none():
    with pytest.raises(TypeError) as e:
        qm.init(None)
    assert e.value.__cause__ is None


def test_encoding_error_passes_unchanged():
    with pytest.raises(UnicodeEncodeError) as e:
        qm.init("\udc80")
    assert e.value.encoding == "utf-8"
    assert e.value.reason == "surrogates not allowed"


@pytest.mark.parametrize(
    "name, param, value",
    [
        ("init", "qm_dir", MyStr("x")),
        ("index_document", "sources", ("a", "b")),
        ("index_document", "sources", MyList(["a"])),
        ("index_document", "sources", []),
        ("index_document", "sources", GetItemSequence(["a", MyStr("b")])),
        ("index_document", "sources", RegisteredSequence(["a"])),
        ("index_document", "sources", collections.deque(["a"])),
        ("blame_diff", "old_lines", ["a", "a"]),
        ("token_index_revoke_by_sources", "target_sources", frozenset({"a"})),
        ("token_index_revoke_by_sources", "target_sources", MySet({"a"})),
        ("token_index_revoke_by_sources", "target_sources", MyFrozen()),
        ("token_index_write_pid", "token_count", True),
        ("token_index_write_pid", "token_count", Index(7)),
        ("token_index_write_pid", "token_count", 2**64 - 1),
        ("track", "token_count", None),
        ("track", "tokenizer", None),
        ("track", "token_count", True),
        ("author_query", "name", None),
        ("author_query", "email", MyStr("e")),
        ("revoke_section", "reverse", True),
        ("clean", "split", NumpyBool()),
        ("clean", "split", NumpyBool2()),
        ("purge_revoked", "dry_run", NumpyBool()),
        ("write_forget_set", "bitmask", bytearray(b"\x00")),
        ("write_forget_set", "bitmask", MyBytes(b"\x00")),
        ("write_forget_set", "bitmask", [True, 0, 255]),
        ("write_forget_set", "bitmask", (Index(3),)),
        ("write_forget_set", "bitmask", memoryview(b"ab")),
    ],
)
def test_conversion_accepts(name, param, value, valid):
    kwargs = {p: valid[p] for p, _ in TABLE_BY_NAME[name]}
    kwargs[param] = value
    check_reached_operation(name, lambda: getattr(qm, name)(**kwargs))


# --- names that become paths ----------------------------------------------------------

# register_section's path is the section's recorded source path, never opened: text.
RECORDED_PATHS = {("register_section", "path")}
NAME_CASES = [
    (name, p) for name, params, _ in TABLE for p in params
    if p in NAME_PARAMS and (name, p) not in RECORDED_PATHS
]


def test_name_parameters_are_exactly_the_path_names():
    names = {p for _, p in NAME_CASES}
    assert names == NAME_PARAMS


@pytest.mark.parametrize("name, param", NAME_CASES, ids=[f"{n}-{p}" for n, p in NAME_CASES])
def test_nul_in_a_name_is_refused_before_any_file_is_touched(name, param, valid, tmp_path):
    kwargs = {p: valid[p] for p, _ in TABLE_BY_NAME[name]}
    fresh = tmp_path / "fresh"
    kwargs[param] = str(fresh) + "\0tail"
    with pytest.raises(RuntimeError) as e:
        getattr(qm, name)(**kwargs)
    assert str(e.value) == f"argument '{param}' holds a NUL character"
    # Never truncated at the NUL: nothing was created under the text before it.
    assert not os.path.exists(fresh)


@pytest.mark.parametrize(
    "call, exc, message",
    [
        # Conversion runs in parameter order; the first refusal ends the call.
        (lambda: qm.register_section("p\0", "authors", [], "l", "y", "r"), TypeError,
         "argument 'authors': a str is not taken as a list"),
        (lambda: qm.register_section("p\0", [], [], "l", "y", "r\0"), RuntimeError,
         "argument 'qm_dir' holds a NUL character"),
        (lambda: qm.register_section(1, [], [], "l", "y", "r\0"), TypeError,
         "argument 'path': 'int' object cannot be cast as 'str'"),
        (lambda: qm.register_section("p", [], [], "l", None, "r\0"), TypeError,
         "argument 'year': 'NoneType' object cannot be cast as 'str'"),
        (lambda: qm.author_add(1, 2, 3), TypeError,
         "argument 'name': 'int' object cannot be cast as 'str'"),
        (lambda: qm.merge_absorb("a\0", None), RuntimeError,
         "argument 'source' holds a NUL character"),
        # Order follows the parameters, not the order of the keywords.
        (lambda: qm.merge_absorb(target="a\0", source=None), TypeError,
         "argument 'source': 'NoneType' object cannot be cast as 'str'"),
        (lambda: qm.track({}, "f", [], "r", -1, "t\0"), OverflowError,
         "can't convert negative int to unsigned"),
        (lambda: qm.track({}, "f", [], "r", None, "t\0"), RuntimeError,
         "argument 'tokenizer' holds a NUL character"),
        # Texts that name no file may hold a NUL; their operation decides.
        (lambda: qm.blame_diff(["a\0"], "b"), TypeError,
         "argument 'new_lines': a str is not taken as a list"),
    ],
)
def test_conversion_order(call, exc, message):
    with pytest.raises(BaseException) as e:
        call()
    assert type(e.value) is exc
    assert str(e.value) == message


@pytest.mark.parametrize(
    "call, exc, message",
    [
        # The JSON value is converted after every other parameter, whatever its place.
        (lambda: qm.track(float("nan"), 1, [], "r"), TypeError,
         "argument 'file': 'int' object cannot be cast as 'str'"),
        (lambda: qm.track(1j, "f", [], "r\0"), RuntimeError,
         "argument 'qm_dir' holds a NUL character"),
        (lambda: qm.track(data=set(), file="f", sources=[], qm_dir="r", token_count=-1),
         OverflowError, "can't convert negative int to unsigned"),
        (lambda: qm.jsonl_append(None, float("nan")), TypeError,
         "argument 'path': 'NoneType' object cannot be cast as 'str'"),
        # Its own failures are never prefixed, a TypeError of json.dumps included.
        (lambda: qm.track(1j, "f", [], "r"), TypeError,
         "Object of type complex is not JSON serializable"),
        (lambda: qm.compute_hash(data=object()), TypeError,
         "Object of type object is not JSON serializable"),
    ],
)
def test_json_value_is_converted_last(call, exc, message):
    with pytest.raises(BaseException) as e:
        call()
    assert type(e.value) is exc
    assert str(e.value) == message


# --- bytes end to end ----------------------------------------------------------------


@pytest.mark.parametrize(
    "bitmask, expected",
    [
        ([1, 2, 255], b"\x01\x02\xff"),
        ((0, True, False), b"\x00\x01\x00"),
        (bytearray(b"\x00\xff"), b"\x00\xff"),
        (MyBytes(b"\x80\x00\x01"), b"\x80\x00\x01"),
        (b"", b""),
        ([], b""),
        (GetItemSequence([7, 8]), b"\x07\x08"),
        (RegisteredSequence([9]), b"\x09"),
    ],
)
def test_write_forget_set_writes_the_bytes_unchanged(tmp_path, bitmask, expected):
    out = tmp_path / "forget"
    out.write_bytes(b"an older, longer content")
    assert qm.write_forget_set(str(out), bitmask) is None
    assert out.read_bytes() == expected


@pytest.mark.parametrize("change", [list.clear, lambda items: items.extend([0] * 4096)])
def test_bytes_conversion_holds_the_items_it_walks(tmp_path, change):
    # __index__ runs Python code in the middle of the walk; emptying or growing the list
    # there must neither free nor move the items still to be converted.
    items = []

    class Changing:
        def __index__(self):
            change(items)
            return 1

    items += [Changing()] + [0] * 64
    out = tmp_path / "forget"
    assert qm.write_forget_set(str(out), items) is None
    assert out.read_bytes() == b"\x01" + b"\x00" * 64


def test_write_forget_set_refusal_leaves_the_file_alone(tmp_path):
    out = tmp_path / "forget"
    out.write_bytes(b"keep")
    with pytest.raises(OverflowError):
        qm.write_forget_set(str(out), [1, 256])
    assert out.read_bytes() == b"keep"


def test_write_forget_set_into_a_missing_directory_is_the_os_error(tmp_path):
    with pytest.raises(RuntimeError) as e:
        qm.write_forget_set(str(tmp_path / "missing" / "forget"), b"\x01")
    assert str(e.value) == os.strerror(2)
    assert not (tmp_path / "missing").exists()


def test_write_forget_set_to_a_directory_is_the_os_error(tmp_path):
    with pytest.raises(RuntimeError) as e:
        qm.write_forget_set(str(tmp_path), b"\x01")
    assert str(e.value) == os.strerror(21)


# --- stubs ---------------------------------------------------------------------------


def test_unbuilt_functions_convert_arguments_before_refusing(valid):
    # Argument errors are exact even where the operation does not exist yet.
    with pytest.raises(TypeError) as e:
        qm.blame_diff(["a"], "b")
    assert str(e.value) == "argument 'new_lines': a str is not taken as a list"

