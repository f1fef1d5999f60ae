import errno
import json
import os
import re
import shutil

import pytest

from conftest import (NOT_NUMBERED_NAMES, canonical, counts_in_order, entry_text, qm, qm_path,
                      read_bytes, write_bytes)
from faults import run_with_shim

KEYS = ["authors_added", "sections_added", "document_added", "token_index_added", "skipped"]
MERGE_LINE = re.compile(r"\A\d+-\d\d:\d\d:\d\d merge (.*)\Z")


def counts(result):
    return counts_in_order(result, KEYS)


def merge_lines(root):
    lines = read_bytes(qm_path(root, "log")).decode().splitlines()
    return [MERGE_LINE.match(line).group(1) for line in lines if " merge " in line]


def layer_lines(root, layer):
    """Every record of a layer as canonical text, sorted: copies are written canonical."""
    d = qm_path(root, layer)
    return sorted(canonical(json.loads(line)) for name in os.listdir(d) if os.path.isfile(os.path.join(d, name))
                  for line in read_bytes(os.path.join(d, name)).decode().splitlines())


def put_tokens(root, tokenizer, entries, name="001"):
    d = qm_path(root, "token-index." + tokenizer)
    os.makedirs(d, exist_ok=True)
    write_bytes(os.path.join(d, name), b"".join(
        (entry_text(*e) + "\n").encode() for e in entries))


@pytest.fixture
def pair(tmp_path):
    """A populated source and an empty target, as relative paths (names as given)."""
    qm.init("src")
    qm.init("dst")
    a = qm.author_add("Ann", "ann@x", "src")
    s = qm.register_section("p.txt", [a], [], "MIT", "2024", "src")
    qm.index_document("src", "ab" * 32, "data.jsonl", [s])
    qm.index_document("src", "cd" * 32, "data.jsonl", [s])
    put_tokens("src", "tok", [(5, [s], "tok"), (6, ["x", "y"], "tok")])
    return "src", "dst"


def test_source_without_qm_fails_and_leaves_the_target_untouched(store, tmp_path):
    os.mkdir("bare")
    log_before = read_bytes(qm_path(store, "log"))
    for source in ["bare", "nowhere", str(tmp_path / "bare") + "/"]:
        with pytest.raises(RuntimeError) as e:
            qm.merge_absorb(source, store)
        assert str(e.value) == "Source has no .qm/ directory: " + source
    assert read_bytes(qm_path(store, "log")) == log_before
    assert all(os.listdir(qm_path(store, layer)) == []
               for layer in ["authors", "sections", "document-index"])


@pytest.mark.parametrize("truncated", ["/src/.qm/", "/dst/.qm/authors/"])
def test_a_shard_truncated_during_the_merge_never_faults(pair, truncated):
    src, dst = pair
    qm.author_add("Bob", "bob@x", dst)
    # Each shard whose path holds `truncated` is cut to nothing as soon as it is mapped:
    # a map would then fault on its first byte (SIGBUS); shards read with read() do not.
    ran = run_with_shim("qm.merge_absorb(%r, %r)" % (src, dst), QM_SHIM_TRUNCATE_MAPPED=truncated)
    if ran is None:
        pytest.skip("no C compiler for the file-operation shim")
    assert ran == (0, "OK " + repr(dict(zip(KEYS, [1, 1, 2, 2, 0]))))


def test_merge_into_an_empty_store_copies_everything_and_logs(pair):
    src, dst = pair
    assert counts(qm.merge_absorb(src, dst)) == [1, 1, 2, 2, 0]
    for layer in ["authors", "sections", "document-index"]:
        assert layer_lines(dst, layer) == layer_lines(src, layer)
    assert read_bytes(qm_path(dst, "token-index.tok", "001")).decode().splitlines() == \
        read_bytes(qm_path(src, "token-index.tok", "001")).decode().splitlines()
    assert merge_lines(dst) == [
        "source=src authors=1 sections=1 document=2 token_index=2 skipped=0"]
    assert merge_lines(src) == []


def test_second_merge_adds_nothing(pair):
    src, dst = pair
    qm.merge_absorb(src, dst)
    snapshot = {layer: layer_lines(dst, layer) for layer in ["authors", "sections", "document-index"]}
    assert counts(qm.merge_absorb(src, dst)) == [0, 0, 0, 0, 6]
    assert {layer: layer_lines(dst, layer) for layer in snapshot} == snapshot
    assert os.listdir(qm_path(dst, "token-index.tok")) == ["001"]


def test_merge_of_a_store_into_itself(pair):
    src, _ = pair
    before = {layer: layer_lines(src, layer) for layer in ["authors", "sections", "document-index"]}
    assert counts(qm.merge_absorb(src, src)) == [0, 0, 0, 0, 6]
    assert {layer: layer_lines(src, layer) for layer in before} == before
    assert os.listdir(qm_path(src, "token-index.tok")) == ["001"]
    assert not os.path.exists(qm_path(src, "index.bin"))  # build_index did not run
    assert merge_lines(src) == ["source=src authors=0 sections=0 document=0 token_index=0 skipped=6"]


def test_keys_decide_not_contents(store):
    os.makedirs(qm_path("s", "authors"))
    os.makedirs(qm_path("s", "document-index"))
    h = "ab" * 32
    qm.jsonl_append(qm_path(store, "authors", "aa"), {"id": "aa1", "name": "target's"})
    qm.index_document(store, h, "one.jsonl", [])
    write_bytes(qm_path("s", "authors", "any-name"), b"".join(json.dumps(v).encode() + b"\n" for v in [
        {"id": "aa1", "name": "source's"},          # the target has this id: skipped
        {"id": "bb2", "name": "new"},
        {"id": "bb2", "name": "repeat"},            # repeats a key copied just now
        {"id": 7}, {"name": "no id"}, ["id", "cc"],  # no key
        {"id": "b"}, {"id": "a/b"},                 # a key that names no shard
    ]) + b"not json\n\n")
    write_bytes(qm_path("s", "document-index", "ab"), b"".join(json.dumps(v).encode() + b"\n" for v in [
        {"line_hash": h, "file": "one.jsonl", "sources": ["other"]},  # same pair
        {"line_hash": h, "file": "two.jsonl"},                          # same hash, other file
        {"line_hash": h},                                               # half a key
    ]))
    assert counts(qm.merge_absorb("s", store)) == [1, 0, 1, 0, 9]
    assert read_bytes(qm_path(store, "authors", "bb")) == b'{"id":"bb2","name":"new"}\n'
    assert read_bytes(qm_path(store, "authors", "aa")) == b'{"id":"aa1","name":"target\'s"}\n'
    assert read_bytes(qm_path(store, "document-index", "ab")).decode().splitlines()[1] == \
        canonical({"line_hash": h, "file": "two.jsonl"})


def test_passed_over_records_into_an_empty_store(store):
    os.makedirs(qm_path("s", "sections"))
    write_bytes(qm_path("s", "sections", "xy"), b"".join(json.dumps(v).encode() + b"\n" for v in [
        {"section_hash": "ab1", "path": "p"}, {"section_hash": "ab1", "path": "again"},
        {"section_hash": "a"}, {"section_hash": "a"}, {"section_hash": None}, 3,
        {"path": "no hash", "section_hash": "cd2", "z": [1, {"b": 2, "a": 1}]},
    ]) + b'{"section_hash":"ef3"\n')
    assert counts(qm.merge_absorb("s", store)) == [0, 2, 0, 0, 5]
    assert read_bytes(qm_path(store, "sections", "ab")) == b'{"path":"p","section_hash":"ab1"}\n'
    assert read_bytes(qm_path(store, "sections", "cd")) == \
        b'{"path":"no hash","section_hash":"cd2","z":[1,{"a":1,"b":2}]}\n'


@pytest.mark.parametrize("present,expected", [
    ([], "001"),
    (["001", "007"], "008"),
    (["+12", *NOT_NUMBERED_NAMES], "013"),
    (["998"], "999"),
    (["999"], "1000"),
])
def test_new_entries_go_to_the_next_numbered_file(pair, present, expected):
    src, dst = pair
    for name in present:
        put_tokens(dst, "tok", [(99, ["z"], "tok")], name=name)
    qm.merge_absorb(src, dst)
    assert read_bytes(qm_path(dst, "token-index.tok", expected)) == \
        read_bytes(qm_path(src, "token-index.tok", "001"))
    assert sorted(os.listdir(qm_path(dst, "token-index.tok"))) == sorted(present + [expected])


def test_token_entry_key_ignores_revoked_and_source_order(tmp_path):
    qm.init("s")
    qm.init("t")
    put_tokens("t", "tok", [(1, ["a", "b"], "tok", False), (2, [], "tok")])
    put_tokens("s", "tok", [
        (1, ["b", "a"], "tok", True),   # same key
        (2, [], "tok", True),           # same key
        (2, [], "other", False),        # another tokenizer member: new
        (3, ["a"], "tok"),
        (3, ["a"], "tok"),              # repeats one copied now
        (1, ["a", "a", "b"], "tok"),    # duplicates count: new
    ])
    write_bytes(qm_path("s", "token-index.tok", "002"), b'{"not":"an entry"}\n7\n')
    assert counts(qm.merge_absorb("s", "t")) == [0, 0, 0, 3, 3]
    assert read_bytes(qm_path("t", "token-index.tok", "002")).decode().splitlines() == [
        entry_text(2, [], "other"), entry_text(3, ["a"], "tok"), entry_text(1, ["a", "a", "b"], "tok")]


def test_tokenizer_with_nothing_new_or_only_pid_files(tmp_path):
    qm.init("s")
    qm.init("t")
    qm.token_index_write_pid("s", "pidonly", 1, [])
    put_tokens("s", "same", [(1, [], "same")])
    put_tokens("t", "same", [(1, [], "same")])
    assert counts(qm.merge_absorb("s", "t")) == [0, 0, 0, 0, 1]
    assert os.listdir(qm_path("t", "token-index.pidonly")) == []
    assert os.listdir(qm_path("t", "token-index.same")) == ["001"]


def test_only_token_entries_leave_build_index_unrun(pair):
    src, dst = pair
    shutil.rmtree(qm_path(src, "authors"))
    shutil.rmtree(qm_path(src, "sections"))
    shutil.rmtree(qm_path(src, "document-index"))
    assert counts(qm.merge_absorb(src, dst)) == [0, 0, 0, 2, 0]
    assert not os.path.exists(qm_path(dst, "index.bin"))


def test_one_added_author_runs_build_index(tmp_path):
    qm.init("s")
    qm.init("t")
    qm.author_add("Ann", "ann@x", "s")
    assert counts(qm.merge_absorb("s", "t")) == [1, 0, 0, 0, 0]
    assert os.path.exists(qm_path("t", "index.bin"))


def test_target_never_initialised_fails_with_the_os_message(pair):
    src, _ = pair
    os.makedirs(qm_path("fresh"))
    with pytest.raises(RuntimeError) as e:
        qm.merge_absorb(src, "fresh")
    assert str(e.value) == os.strerror(errno.ENOENT)
    assert not os.path.exists(qm_path("fresh", "log"))


def _remove_document_index(dst):
    os.rmdir(qm_path(dst, "document-index"))


def _token_dir_is_a_file(dst):
    write_bytes(qm_path(dst, "token-index.tok"), b"in the way")


def _fix_token_dir(dst):
    os.remove(qm_path(dst, "token-index.tok"))


@pytest.mark.parametrize("fault,fix,message,first", [
    (_remove_document_index, qm.init, os.strerror(errno.ENOENT), [0, 0, 2, 2, 2]),
    (_token_dir_is_a_file, _fix_token_dir, os.strerror(errno.EEXIST), [0, 0, 0, 2, 4]),
])
def test_failure_part_way_then_rerun_gives_one_copy(pair, fault, fix, message, first):
    src, dst = pair
    fault(dst)
    log_before = read_bytes(qm_path(dst, "log"))
    with pytest.raises(RuntimeError) as e:
        qm.merge_absorb(src, dst)
    assert str(e.value) == message
    assert read_bytes(qm_path(dst, "log")) == log_before  # nothing logged
    assert layer_lines(dst, "authors") == layer_lines(src, "authors")  # appended stays
    fix(dst)
    assert counts(qm.merge_absorb(src, dst)) == first
    for layer in ["authors", "sections", "document-index"]:
        assert layer_lines(dst, layer) == layer_lines(src, layer)
    assert read_bytes(qm_path(dst, "token-index.tok", "001")).decode().splitlines() == \
        read_bytes(qm_path(src, "token-index.tok", "001")).decode().splitlines()
    assert len(merge_lines(dst)) == 1


def test_layer_files_that_are_not_json_lines_are_read_around(pair):
    src, dst = pair
    write_bytes(qm_path(src, "authors", "junk.bin"), bytes(range(256)) * 4)
    os.mkdir(qm_path(src, "sections", "subdir"))
    assert counts(qm.merge_absorb(src, dst)) == [1, 1, 2, 2, 0]
