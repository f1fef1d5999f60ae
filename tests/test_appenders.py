"""Every appender of the store writes whole lines: a file whose last line lacks its line
feed gets one before the new line, so two records are never glued into one, and a FIFO
where a file should be is refused instead of blocking the caller."""

import os

import pytest

from conftest import content_hash, qm, read_bytes, write_bytes

SOURCES = ["s" * 64]
AUTHOR_ID = content_hash({"email": "e@x", "name": "n"})
SECTION = content_hash(
    {"authors": [], "contributors": [], "license": "MIT", "path": "p", "year": "2026"})
LINE_HASH = "ab" + "0" * 62


def _pid_file(store, tokenizer="tok"):
    return os.path.join(store, ".qm", f"token-index.{tokenizer}.{os.getpid()}")


# (name, the file the call appends to, the call)
APPENDERS = [
    ("jsonl_append", lambda s: os.path.join(s, "data.jsonl"),
     lambda s: qm.jsonl_append(os.path.join(s, "data.jsonl"), {"k": 1})),
    ("index_document", lambda s: os.path.join(s, ".qm", "document-index", "ab"),
     lambda s: qm.index_document(s, LINE_HASH, "f", SOURCES)),
    ("track", lambda s: os.path.join(s, ".qm", "document-index", content_hash({"k": 1})[:2]),
     lambda s: qm.track({"k": 1}, "f", SOURCES, s)),
    ("track token count", _pid_file,
     lambda s: qm.track({"k": 2}, "f", SOURCES, s, 3, "tok")),
    ("author_add", lambda s: os.path.join(s, ".qm", "authors", AUTHOR_ID[:2]),
     lambda s: qm.author_add("n", "e@x", s)),
    ("register_section", lambda s: os.path.join(s, ".qm", "sections", SECTION[:2]),
     lambda s: qm.register_section("p", [], [], "MIT", "2026", s)),
    ("token_index_write_pid", _pid_file,
     lambda s: qm.token_index_write_pid(s, "tok", 5, SOURCES)),
    ("oplog_append", lambda s: os.path.join(s, ".qm", "log"),
     lambda s: qm.oplog_append(s, "op", "detail")),
]


@pytest.mark.parametrize("target, call", [a[1:] for a in APPENDERS],
                         ids=[a[0] for a in APPENDERS])
@pytest.mark.parametrize("before", [b"", b'{"old":1}\n', b'{"old":1}', b'{"old":1}\r'])
def test_appended_line_never_joins_the_last_line(store, target, call, before):
    path = target(store)
    write_bytes(path, before)
    call(store)
    data = read_bytes(path)
    expected_prefix = before if before.endswith(b"\n") or not before else before + b"\n"
    assert data.startswith(expected_prefix)
    new = data[len(expected_prefix):]
    assert new.endswith(b"\n") and new.count(b"\n") == 1 and not new.startswith(b"\n")


def test_appended_records_both_read_back_after_an_unterminated_line(store):
    path = os.path.join(store, "data.jsonl")
    write_bytes(path, b'{"a":1}')
    qm.jsonl_append(path, {"b": 2})
    assert qm.jsonl_read(path) == [{"a": 1}, {"b": 2}]


# How each appender refuses what is not a regular file; the authors layer says which
# shard it could not open.
REFUSAL = {"author_add": "opening shard {}"}


@pytest.mark.parametrize("name, target, call", APPENDERS, ids=[a[0] for a in APPENDERS])
def test_a_fifo_in_place_of_the_file_is_refused_without_blocking(store, name, target, call):
    path = target(store)
    if os.path.exists(path):
        os.remove(path)  # init leaves an empty log
    os.mkfifo(path)
    # A reader keeps the open from failing at once, so the kind check is what refuses.
    reader = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
    try:
        with pytest.raises(RuntimeError) as e:
            call(store)
        assert str(e.value) == REFUSAL.get(name, "{} is not a regular file").format(path)
    finally:
        os.close(reader)
