import os

import pytest

from conftest import needs_binding_file_modes, qm
from faults import run_child

LAYERS = ["authors", "sections", "document-index", "index"]


def refusal(key):
    return f"key '{key}' has no valid shard name"


# --- init ------------------------------------------------------------------------------


def test_init_lays_out_a_fresh_root(root):
    assert qm.init(str(root)) is None
    base = root / ".qm"
    assert sorted(os.listdir(base)) == sorted(LAYERS + ["log"])
    for layer in LAYERS:
        assert (base / layer).is_dir()
        assert os.listdir(base / layer) == []
    assert (base / "log").read_bytes() == b""


def test_init_creates_missing_parents(tmp_path):
    deep = tmp_path / "a" / "b" / "root"
    qm.init(str(deep))
    assert (deep / ".qm" / "index").is_dir()


def test_init_on_a_populated_store_keeps_shards_and_empties_the_log(store):
    shard = os.path.join(store, ".qm", "authors", "ab")
    with open(shard, "wb") as f:
        f.write(b'{"id":"ab"}\n')
    qm.oplog_append(store, "op", "detail")
    qm.init(store)
    assert open(shard, "rb").read() == b'{"id":"ab"}\n'
    assert open(os.path.join(store, ".qm", "log"), "rb").read() == b""


@pytest.mark.parametrize(
    "make, message",
    [
        # qm_dir itself is a regular file.
        (lambda r: r.write_bytes(b"x"), "Not a directory"),
        # The first layer is taken by a file: nothing after it is created.
        (lambda r: ((r / ".qm").mkdir(parents=True), (r / ".qm" / "authors").write_bytes(b"")),
         "File exists"),
    ],
)
def test_init_failures_carry_the_system_message(root, make, message):
    make(root)
    with pytest.raises(RuntimeError) as e:
        qm.init(str(root))
    assert str(e.value) == message
    if (root / ".qm").is_dir():
        assert sorted(os.listdir(root / ".qm")) == ["authors"]


def test_init_refuses_a_fifo_at_the_log_without_blocking(store):
    log = os.path.join(store, ".qm", "log")
    os.remove(log)
    os.mkfifo(log)
    # Opening a FIFO to write it would wait for a reader: in a child, with a timeout.
    assert run_child("qm.init(%r)" % store) == (0, "RuntimeError %s is not a regular file" % log)


# --- jsonl_read ------------------------------------------------------------------------


@pytest.mark.parametrize(
    "content, values",
    [
        (b"a\n\n\r\n{}\r\n[1]", [{}, [1]]),
        (b"", []),
        (b"\n\n\n", []),
        (b"\r\n\r\n", []),
        (b"\r", []),
        # Two CRs: one is dropped, the other is whitespace to the parser.
        (b"1\r\r\n2", [1, 2]),
        # A CR inside the line stays, and there it is whitespace too.
        (b"[1,\r2]\n", [[1, 2]]),
        # A byte-order mark makes the line unparsable, so it is skipped.
        (b'\xef\xbb\xbf{"a":1}\n{"b":2}\n', [{"b": 2}]),
        # A half-written last line is skipped like any other unparsable line.
        (b'{"a":1}\n{"b":', [{"a": 1}]),
        (b'"\xff"\n"ok"\n', ["ok"]),
        (b'{"b":1,"a":[true,null,2.5]}\n-0\n1.0\n', [{"a": [True, None, 2.5], "b": 1}, -0.0, 1.0]),
    ],
)
def test_jsonl_read_line_rule(tmp_path, content, values):
    p = tmp_path / "f.jsonl"
    p.write_bytes(content)
    got = qm.jsonl_read(str(p))
    assert got == values
    assert [type(v) for v in got] == [type(v) for v in values]


def test_jsonl_read_keeps_sorted_key_order(tmp_path):
    p = tmp_path / "f.jsonl"
    p.write_bytes(b'{"b":1,"a":2,"\xc3\xa9":3,"Z":4}\n')
    assert list(qm.jsonl_read(str(p))[0]) == ["Z", "a", "b", "é"]


def test_jsonl_read_missing_file_is_empty(tmp_path):
    assert qm.jsonl_read(str(tmp_path / "missing")) == []


def test_jsonl_read_refuses_a_directory(tmp_path):
    with pytest.raises(RuntimeError) as e:
        qm.jsonl_read(str(tmp_path))
    assert str(e.value) == "Is a directory"


@pytest.mark.parametrize("path, call", [
    ("/dev/zero", "qm.jsonl_read('/dev/zero')"),  # would be read without end
    ("fifo", "qm.jsonl_read('fifo')"),  # would wait for a writer, or read as empty
    ("store/.qm/sections/ab", "qm.shard_read('store', 'sections', 'ab')"),
])
def test_whole_file_readers_refuse_what_is_not_a_regular_file(path, call):
    qm.init("store")
    if path != "/dev/zero":
        os.mkfifo(path)
    assert run_child(call) == (0, "RuntimeError %s is not a regular file" % path)


def test_jsonl_read_does_not_change_the_file(tmp_path):
    p = tmp_path / "f.jsonl"
    p.write_bytes(b"1\r\n\n2")
    before = os.stat(p)
    qm.jsonl_read(str(p))
    assert p.read_bytes() == b"1\r\n\n2"
    assert os.stat(p).st_mtime_ns == before.st_mtime_ns


# --- jsonl_append ----------------------------------------------------------------------


def test_jsonl_append_writes_canonical_text_and_one_line_feed(tmp_path):
    p = tmp_path / "f.jsonl"
    assert qm.jsonl_append(str(p), {"b": 1, "a": "é"}) is None
    qm.jsonl_append(str(p), [1, 2.5, None])
    assert p.read_bytes() == '{"a":"é","b":1}\n[1,2.5,null]\n'.encode()


def test_jsonl_append_goes_after_existing_content(tmp_path):
    p = tmp_path / "f.jsonl"
    p.write_bytes(b"0\n")
    qm.jsonl_append(str(p), 1)
    assert p.read_bytes() == b"0\n1\n"
    assert qm.jsonl_read(str(p)) == [0, 1]


def test_jsonl_append_into_a_missing_directory_fails_and_creates_nothing(tmp_path):
    p = tmp_path / "missing" / "f.jsonl"
    with pytest.raises(RuntimeError) as e:
        qm.jsonl_append(str(p), {"a": 1})
    assert str(e.value) == "No such file or directory"
    assert not (tmp_path / "missing").exists()


def test_jsonl_append_refused_record_touches_no_file(tmp_path):
    p = tmp_path / "f.jsonl"
    with pytest.raises(RuntimeError):
        qm.jsonl_append(str(p), float("nan"))
    assert not p.exists()


# --- shard paths -----------------------------------------------------------------------


@pytest.mark.parametrize(
    "key, shard",
    [
        ("3fab", "3f"),
        ("AB", "AB"),
        ("éz", "é"),  # one two-byte character
        ("ß", "ß"),
        (".x", ".x"),
    ],
)
def test_shard_path_str(tmp_path, key, shard):
    got = qm.shard_path_str(str(tmp_path / "r"), "authors", key)
    assert got == os.path.join(str(tmp_path / "r"), ".qm", "authors", shard)
    assert not (tmp_path / "r").exists()


def test_an_absolute_layer_stays_inside_the_store(store, tmp_path):
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "ab").write_bytes(b'"outside"\n')
    layer = str(outside)  # absolute
    inside = os.path.join(store, ".qm", layer.lstrip("/"))
    assert qm.shard_path_str(store, layer, "abcd") == os.path.join(inside, "ab")
    # Nothing there yet: the file outside the store is never read.
    assert qm.shard_read(store, layer, "abcd") == []
    assert qm.shard_iterate_all(store, layer) == []
    os.makedirs(inside)
    qm.jsonl_append(os.path.join(inside, "ab"), "inside")
    assert qm.shard_read(store, layer, "abcd") == ["inside"]
    assert qm.shard_iterate_all(store, layer) == ["inside"]
    assert (outside / "ab").read_bytes() == b'"outside"\n'


@pytest.mark.parametrize(
    "layer, parts",
    [
        ("a/b", ["a", "b"]),
        ("//x", ["x"]),
        ("..a/b..", ["..a", "b.."]),  # dots inside a name are no component of their own
        (".x", [".x"]),
    ],
)
def test_layer_joined_as_components(tmp_path, layer, parts):
    r = str(tmp_path / "r")
    assert qm.shard_path_str(r, layer, "3fab") == os.path.join(r, ".qm", *parts, "3f")


@pytest.mark.parametrize("layer", ["..", "../..", "../authors", "a/../../x", "/..", ".",
                                   "./sections", "sections/.", "a/./b", "a/.."])
@pytest.mark.parametrize("call", [
    lambda r, layer: qm.shard_path_str(r, layer, "ab00"),
    lambda r, layer: qm.shard_read(r, layer, "ab00"),
    lambda r, layer: qm.shard_iterate_all(r, layer),
], ids=["shard_path_str", "shard_read", "shard_iterate_all"])
def test_a_layer_with_a_dot_component_is_refused(tmp_path, layer, call):
    # Files that the layer would reach from the root: none of them may be read.
    root = tmp_path / "a" / "b" / "r"
    qm.init(str(root))
    for d in [tmp_path / "a", tmp_path / "a" / "b", root, root / ".qm", root / ".qm" / "x",
              root / ".qm" / "a" / "b", root / ".qm" / "sections", root / ".qm" / "authors"]:
        d.mkdir(parents=True, exist_ok=True)
        (d / "ab").write_bytes(b'"outside"\n')
    with pytest.raises(RuntimeError) as e:
        call(str(root), layer)
    assert str(e.value) == f"layer '{layer}' has a '.' or '..' component"


REFUSED_KEYS = [
    "",
    "a",
    "aé",  # the second byte starts a multi-byte character
    "€uro",  # a three-byte first character
    "😀",  # a four-byte first character
    # Not plain file names: these would name files outside the layer.
    "/etc/passwd",
    "a/b",
    "\\\\host",
    "a\\",
    "..",
    "../../x",
    "\x00a",
    "a\x00",
]


@pytest.mark.parametrize("key", REFUSED_KEYS)
def test_keys_without_a_shard_name_are_refused(store, key):
    for call in (qm.shard_path_str, qm.shard_read):
        with pytest.raises(RuntimeError) as e:
            call(store, "authors", key)
        assert str(e.value) == refusal(key)


def test_shard_read_reads_the_shard_of_the_key(store):
    shard = os.path.join(store, ".qm", "sections", "c3")
    with open(shard, "wb") as f:
        f.write(b'{"section_hash":"c3x"}\nnot json\n{"section_hash":"c3y"}\n')
    assert qm.shard_read(store, "sections", "c3anything") == [
        {"section_hash": "c3x"},
        {"section_hash": "c3y"},
    ]
    assert qm.shard_read(store, "sections", "ffff") == []


def test_shard_read_of_a_multibyte_shard(store):
    qm.jsonl_append(qm.shard_path_str(store, "index", "éa"), {"id": "éa"})
    assert os.listdir(os.path.join(store, ".qm", "index")) == ["é"]
    assert qm.shard_read(store, "index", "éb") == [{"id": "éa"}]


# --- shard_iterate_all -----------------------------------------------------------------


def test_shard_iterate_all_reads_only_two_hex_digit_files(store):
    layer = os.path.join(store, ".qm", "sections")
    for name in ["ab", "AB", "abc", "a", "zz", "0f"]:
        with open(os.path.join(layer, name), "wb") as f:
            f.write(f'"{name}"\n"{name}-2"\n'.encode())
    os.mkdir(os.path.join(layer, "cd"))
    with open(os.path.join(layer, "cd", "ab"), "wb") as f:
        f.write(b'"nested"\n')
    got = qm.shard_iterate_all(store, "sections")
    # Files come in listing order, each file's lines in line order.
    expected = []
    for name in os.listdir(layer):
        if name in ("ab", "AB", "0f"):
            expected += [name, name + "-2"]
    assert got == expected
    assert sorted(got) == sorted(["ab", "ab-2", "AB", "AB-2", "0f", "0f-2"])


def test_shard_iterate_all_follows_links_to_files(store):
    layer = os.path.join(store, ".qm", "authors")
    target = os.path.join(store, "elsewhere")
    with open(target, "wb") as f:
        f.write(b"1\n")
    os.symlink(target, os.path.join(layer, "aa"))
    os.symlink(os.path.join(store, "gone"), os.path.join(layer, "bb"))
    assert qm.shard_iterate_all(store, "authors") == [1]


@pytest.mark.parametrize("layer", ["authors", "log", "no-such-layer"])
def test_shard_iterate_all_without_a_layer_directory_is_empty(root, store, layer):
    assert qm.shard_iterate_all(str(root), layer) == []
    if layer != "authors":
        assert qm.shard_iterate_all(store, layer) == []


@needs_binding_file_modes
def test_shard_iterate_all_fails_when_the_layer_cannot_be_listed(store):
    layer = os.path.join(store, ".qm", "authors")
    os.chmod(layer, 0)
    try:
        with pytest.raises(RuntimeError) as e:
            qm.shard_iterate_all(store, "authors")
        assert str(e.value) == "Permission denied"
    finally:
        os.chmod(layer, 0o755)
