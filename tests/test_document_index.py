import os

import pytest

from conftest import canonical, content_hash, read_bytes, write_bytes, qm


def doc_line(line_hash, file, sources):
    return canonical({"file": file, "line_hash": line_hash, "revoked": False, "sources": sources})


def layer(root):
    return os.path.join(root, ".qm", "document-index")


def pid_file(root, tokenizer):
    return os.path.join(root, ".qm", f"token-index.{tokenizer}.{os.getpid()}")


H = "ab" + "0" * 62


# --- index_document --------------------------------------------------------------------


@pytest.mark.parametrize(
    "line_hash,file,sources,shard_name",
    [
        (H, "data.jsonl", ["s1", "s2"], "ab"),
        (H, "f", [], "ab"),
        ("AB" + "f" * 62, "f", ["s"], "AB"),  # the shard is the key as given
        ("xyz", "f", ["s", "s"], "xy"),  # not checked to be a hash
        ("é-key", "dönnées.jsonl", ["日本"], "é"),  # a two-byte character names the shard
    ],
)
def test_index_document_appends_one_canonical_line(store, line_hash, file, sources, shard_name):
    assert qm.index_document(store, line_hash, file, sources) is None
    want = doc_line(line_hash, file, sources) + "\n"
    assert read_bytes(os.path.join(layer(store), shard_name)) == want.encode("utf-8")
    assert want.startswith('{"file":')


@pytest.mark.parametrize("bad", ["", "a", "a\u00e9", "\u20ac12", "/x", "..x"])
def test_index_document_and_lookup_refuse_a_key_without_shard_name(store, bad):
    before = os.listdir(layer(store))
    for call in (lambda: qm.index_document(store, bad, "f", []),
                 lambda: qm.lookup_document(store, bad)):
        with pytest.raises(RuntimeError) as e:
            call()
        assert str(e.value) == f"key '{bad}' has no valid shard name"
    assert os.listdir(layer(store)) == before


def test_index_document_without_init_fails_with_the_os_message(root):
    with pytest.raises(RuntimeError) as e:
        qm.index_document(str(root), H, "f", [])
    assert str(e.value) == os.strerror(2)
    assert not root.exists()


# --- lookup_document -------------------------------------------------------------------


def test_lookup_returns_every_line_of_the_hash_in_order(store):
    other = "ab" + "1" * 62
    qm.index_document(store, H, "f1", ["s1"])
    qm.index_document(store, other, "f9", ["s9"])
    qm.index_document(store, H, "f1", ["s1"])  # a duplicate
    shard = os.path.join(layer(store), "ab")
    with open(shard, "ab") as f:
        # A revoked line, one with extra members in another order, and lines that do
        # not read as a record.
        f.write(b'{"file":"f2","line_hash":"%s","revoked":true,"sources":[]}\n' % H.encode())
        f.write(b'{"sources":["x"],"extra":1,"line_hash":"%s","file":"f3"}\r\n' % H.encode())
        f.write(b'{"file":"f4","line_hash":"%s"}\n' % H.encode())
        f.write(b'{"file":4,"line_hash":"%s","sources":[]}\n' % H.encode())
        f.write(b"garbage\n\n")
        f.write(b'["%s","f5",["y"]]' % H.encode())
    got = qm.lookup_document(store, H)
    assert got == [
        {"file": "f1", "line_hash": H, "sources": ["s1"]},
        {"file": "f1", "line_hash": H, "sources": ["s1"]},
        {"file": "f2", "line_hash": H, "sources": []},
        {"file": "f3", "line_hash": H, "sources": ["x"]},
        {"file": "f5", "line_hash": H, "sources": ["y"]},
    ]
    assert all(list(d) == ["file", "line_hash", "sources"] for d in got)
    assert qm.lookup_document(store, other) == [{"file": "f9", "line_hash": other, "sources": ["s9"]}]


def test_lookup_is_byte_exact(store):
    qm.index_document(store, H, "f", [])
    assert qm.lookup_document(store, H.upper()) == []
    assert qm.lookup_document(store, H[:-1]) == []
    assert qm.lookup_document(store, "ab") == []


def test_lookup_of_missing_or_empty_shard_is_empty(store, root):
    assert qm.lookup_document(store, H) == []
    write_bytes(os.path.join(layer(store), "ab"), b"")
    assert qm.lookup_document(store, H) == []
    assert qm.lookup_document(str(root), H) == []


def test_lookup_of_a_shard_that_is_a_directory_fails(store):
    os.mkdir(os.path.join(layer(store), "ab"))
    with pytest.raises(RuntimeError) as e:
        qm.lookup_document(store, H)
    assert str(e.value) == os.strerror(21)


# --- read_all_documents ----------------------------------------------------------------


def test_read_all_documents_keeps_whole_stored_records_of_hex_shards(store):
    qm.index_document(store, H, "f1", ["s1"])
    qm.index_document(store, "CD" + "0" * 62, "f2", [])
    d = layer(store)
    with open(os.path.join(d, "ab"), "ab") as f:
        f.write(b'{"file":"f3","line_hash":"%s","revoked":true,"sources":[],"note":"n"}\n' % H.encode())
        f.write(b'{"id":"x","name":"n","email":"e","revoked":false}\n')  # a misplaced Author
        f.write(b'"a bare string"\n')
        f.write(b'["%s","f4",["s"]]\n' % H.encode())
    # Files that are no shards, and the revoked/ subdirectory, are not read.
    write_bytes(os.path.join(d, "abc"), (doc_line(H, "no", []) + "\n").encode())
    write_bytes(os.path.join(d, "zz"), (doc_line(H, "no", []) + "\n").encode())
    os.makedirs(os.path.join(d, "revoked"))
    write_bytes(os.path.join(d, "revoked", "all"), (doc_line(H, "no", []) + "\n").encode())

    per_shard = {
        "ab": [
            {"file": "f1", "line_hash": H, "revoked": False, "sources": ["s1"]},
            {"file": "f3", "line_hash": H, "revoked": True, "sources": [], "note": "n"},
            [H, "f4", ["s"]],
        ],
        "CD": [{"file": "f2", "line_hash": "CD" + "0" * 62, "revoked": False, "sources": []}],
    }
    want = [v for name in os.listdir(d) for v in per_shard.get(name, [])]
    got = qm.read_all_documents(store)
    assert got == want
    kept_whole = next(v for v in got if isinstance(v, dict) and v["file"] == "f3")
    assert list(kept_whole) == ["file", "line_hash", "note", "revoked", "sources"]


def test_read_all_documents_without_layer_is_empty(root):
    assert qm.read_all_documents(str(root)) == []


def test_read_all_documents_skips_a_shard_named_directory(store):
    os.mkdir(os.path.join(layer(store), "ab"))  # a directory is skipped, not read
    assert qm.read_all_documents(store) == []


# --- track ------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "data",
    [
        {"text": "hello", "n": 1},
        {"b": [1, 2.5, None, True], "a": {"y": "é", "x": -3}},
        "plain string",
        None,
        [],
        {"nested": {"deep": ["日本", "\x00"]}},
    ],
)
def test_track_returns_the_content_hash_and_indexes_it(store, data):
    h = qm.track(data, "data.jsonl", ["s1"], store)
    assert h == content_hash(data)
    assert qm.lookup_document(store, h) == [{"file": "data.jsonl", "line_hash": h, "sources": ["s1"]}]
    assert read_bytes(os.path.join(layer(store), h[:2])) == (
        doc_line(h, "data.jsonl", ["s1"]) + "\n").encode("utf-8")


def test_track_of_equal_values_in_other_member_order_gives_one_hash_two_lines(store):
    first = qm.track({"a": 1, "b": [1, 2]}, "f", ["s"], store)
    second = qm.track({"b": [1, 2], "a": 1}, "f", ["s"], store)
    assert first == second
    line = (doc_line(first, "f", ["s"]) + "\n").encode()
    assert read_bytes(os.path.join(layer(store), first[:2])) == line + line


@pytest.mark.parametrize("kwargs", [{}, {"token_count": 5}, {"tokenizer": "tok"},
                                    {"token_count": None, "tokenizer": "tok"}])
def test_track_with_less_than_count_and_tokenizer_writes_no_count(store, kwargs):
    h = qm.track({"x": 1}, "f", ["s"], store, **kwargs)
    assert h == content_hash({"x": 1})
    qm_dir = os.path.join(store, ".qm")
    assert not [n for n in os.listdir(qm_dir) if n.startswith("token-index")]
    assert len(qm.lookup_document(store, h)) == 1


def test_track_with_count_and_tokenizer_appends_to_this_process_file(store):
    h1 = qm.track({"x": 1}, "f", ["s1", "s2"], store, token_count=7, tokenizer="tok")
    h2 = qm.track({"x": 2}, "f", [], store, 0, "tok")
    assert read_bytes(pid_file(store, "tok")) == (
        b'{"token_count":7,"sources":["s1","s2"],"tokenizer":"tok","revoked":false}\n'
        b'{"token_count":0,"sources":[],"tokenizer":"tok","revoked":false}\n')
    assert len(qm.lookup_document(store, h1)) == 1
    assert len(qm.lookup_document(store, h2)) == 1


def test_track_without_init_fails_at_the_index_and_writes_no_count(root):
    with pytest.raises(RuntimeError) as e:
        qm.track({"x": 1}, "f", ["s"], str(root), token_count=3, tokenizer="tok")
    assert str(e.value) == os.strerror(2)
    assert not root.exists()


def test_track_refuses_a_bad_tokenizer_before_writing(store):
    with pytest.raises(RuntimeError) as e:
        qm.track({"x": 1}, "f", ["s"], store, token_count=3, tokenizer="a/b")
    assert str(e.value) == (
        "a tokenizer name must not contain a slash, a backslash or a NUL byte: a/b")
    assert qm.read_all_documents(store) == []
    # Without a count the tokenizer is not used at all, so it is not checked either.
    qm.track({"x": 1}, "f", ["s"], store, tokenizer="a/b")
    assert len(qm.read_all_documents(store)) == 1


def test_track_keeps_the_index_line_when_the_count_cannot_be_written(store):
    # A directory in the way of this process's pid file makes the append fail.
    os.mkdir(pid_file(store, "tok"))
    with pytest.raises(RuntimeError) as e:
        qm.track({"x": 1}, "f", ["s"], store, token_count=3, tokenizer="tok")
    assert str(e.value) == os.strerror(21)
    assert qm.lookup_document(store, content_hash({"x": 1})) == [
        {"file": "f", "line_hash": content_hash({"x": 1}), "sources": ["s"]}]


# --- lookup_document reads only the lines that can hold the hash ---------------------------


def test_lookup_finds_exactly_the_lines_whose_line_hash_is_the_key(store):
    h = "ab" + "1" * 62
    other = "ab" + "2" * 62
    escaped = "".join("\\u%04x" % ord(c) for c in h)
    lines = [
        doc_line(h, "plain", ["s"]) + "\n",
        doc_line(other, "in-sources", [h]) + "\n",  # the hash in another member
        '{"file":"' + h + '","line_hash":"' + other + '","sources":[]}\n',  # in file
        '{"file":"esc","line_hash":"' + escaped + '","sources":[]}\n',  # no byte match
        '{"file":"esc-part","line_hash":"ab\\u0031' + "1" * 61 + '","sources":[]}\n',
        doc_line(h, "crlf", []) + "\r\n",
        doc_line(h + "x", "longer", []) + "\n",
        doc_line(h.upper(), "upper", []) + "\n",
        '{"file":"bad","line_hash":"' + h + '","sources":"s"}\n',  # does not read
        '["' + h + '","array",["t"]]\n',
        "\n\r\n",
        doc_line(h, "last", ["u"]),  # no final line feed
    ]
    write_bytes(os.path.join(layer(store), "ab"), "".join(lines).encode())
    assert qm.lookup_document(store, h) == [
        {"file": "plain", "line_hash": h, "sources": ["s"]},
        {"file": "esc", "line_hash": h, "sources": []},
        {"file": "esc-part", "line_hash": h, "sources": []},
        {"file": "crlf", "line_hash": h, "sources": []},
        {"file": "array", "line_hash": h, "sources": ["t"]},
        {"file": "last", "line_hash": h, "sources": ["u"]},
    ]
    assert qm.lookup_document(store, other) == [
        {"file": "in-sources", "line_hash": other, "sources": [h]},
        {"file": h, "line_hash": other, "sources": []},
    ]


@pytest.mark.parametrize("key", ['ab"q', "ab\\q", "ab\tq"])
def test_lookup_of_a_key_that_needs_escaping_finds_its_escaped_lines(store, key):
    lines = [doc_line(key, "one", []) + "\n", doc_line("ab" + "0" * 62, "other", []) + "\n",
             doc_line(key, "two", [key]) + "\n"]
    write_bytes(os.path.join(layer(store), "ab"), "".join(lines).encode())
    assert [r["file"] for r in qm.lookup_document(store, key)] == ["one", "two"]


def test_lookup_in_a_large_shard_keeps_line_order(store):
    h = "cd" + "9" * 62
    lines = []
    for i in range(20000):
        lh = h if i % 997 == 0 else "cd%062x" % i
        lines.append(doc_line(lh, f"f{i}", [h] if i % 5 == 0 else []) + "\n")
    write_bytes(os.path.join(layer(store), "cd"), "".join(lines).encode())
    got = qm.lookup_document(store, h)
    assert [r["file"] for r in got] == [f"f{i}" for i in range(0, 20000, 997)]
