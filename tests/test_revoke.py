import errno
import json
import os
import re
import signal

import pytest

from conftest import canonical, entry_text, qm, read_bytes, write_bytes
from faults import run_in_mount_namespace, run_with_shim

LOG_LINE = re.compile(rb"^\d+-\d\d:\d\d:\d\d (.*)$")


def log_entries(root):
    """The operation and detail of every log line, as bytes."""
    path = os.path.join(root, ".qm", "log")
    if not os.path.exists(path):
        return []
    out = []
    for line in read_bytes(path).split(b"\n")[:-1]:
        m = LOG_LINE.match(line)
        assert m, line
        out.append(m.group(1))
    return out


def sections_shard(root, h):
    return os.path.join(root, ".qm", "sections", h[:2])


def authors_shard(root, author_id):
    return os.path.join(root, ".qm", "authors", author_id[:2])


def jsonl(*values):
    return "".join(canonical(v) + "\n" for v in values).encode("utf-8")


def section_value(h, revoked=None, **extra):
    v = {"section_hash": h, "path": "p", "authors": [], "contributors": [], "license": "MIT",
         "year": "2024"}
    v.update(extra)
    if revoked is not None:
        v["revoked"] = revoked
    return v


def snapshot(root):
    """Every file under root with its bytes."""
    out = {}
    for d, _, files in os.walk(root):
        for f in files:
            p = os.path.join(d, f)
            out[os.path.relpath(p, root)] = read_bytes(p)
    return out


# --- revoke_section --------------------------------------------------------------------


def test_revoke_section_toggles_rewrites_sorted_and_logs(store):
    h = qm.register_section("data/a.jsonl", ["a1"], [], "MIT", "2024", store)
    other = qm.register_section("data/b.jsonl", ["a2"], [], "MIT", "2024", store)
    assert qm.revoke_section(store, h) == 1
    values = [json.loads(line) for line in read_bytes(sections_shard(store, h)).splitlines()]
    expected = section_value(h, True, path="data/a.jsonl", authors=["a1"])
    if h[:2] == other[:2]:
        assert len(values) == 2
    assert expected in values
    # The shard comes back as sorted-key compact lines, records in their order.
    assert read_bytes(sections_shard(store, h)) == jsonl(*values)
    assert log_entries(store)[-1] == b"revoke_section " + h.encode() + b" (1 sections toggled)"


def test_revoke_section_twice_more_restores_the_shard_byte_for_byte(store):
    h = qm.register_section("p", ["a"], [], "MIT", "2024", store)
    assert qm.revoke_section(store, h) == 1
    after_first = read_bytes(sections_shard(store, h))
    assert qm.revoke_section(store, h, True) == 1
    assert json.loads(read_bytes(sections_shard(store, h)))["revoked"] is False
    assert qm.revoke_section(store, h) == 1
    assert read_bytes(sections_shard(store, h)) == after_first
    assert [e.split(b" ")[0] for e in log_entries(store)] == [
        b"revoke_section", b"revoke_reverse_section", b"revoke_section"]


@pytest.mark.parametrize("old,new", [
    (None, True),        # member absent
    (True, False),
    (False, True),
    ("true", True),
    (1, True),
    (0, True),
    ([], True),
    ({}, True),
    ("null", True),      # the JSON null, written below
])
def test_toggle_rule(store, old, new):
    h = "ab" + "0" * 62
    line = section_value(h) if old is None else section_value(h, old)
    if old == "null":
        line["revoked"] = None
    write_bytes(sections_shard(store, h), jsonl(line))
    assert qm.revoke_section(store, h) == 1
    assert json.loads(read_bytes(sections_shard(store, h)))["revoked"] is new


def test_revoke_section_drops_crlf_empty_and_unparsable_lines_and_keeps_others(store):
    h = "cd" + "1" * 62
    other = {"zeta": 1, "alpha": [1, {"b": 2, "a": 1}]}
    raw = (
        b'{"section_hash":"' + h.encode() + b'", "path":"p"}\r\n'
        b"\n"
        b"not json\n"
        + json.dumps(other).encode() + b"\r\n"
        b"[1, 2]"  # a last line without a line feed
    )
    write_bytes(sections_shard(store, h), raw)
    assert qm.revoke_section(store, h) == 1
    assert read_bytes(sections_shard(store, h)) == (
        b'{"path":"p","revoked":true,"section_hash":"' + h.encode() + b'"}\n'
        b'{"alpha":[1,{"a":1,"b":2}],"zeta":1}\n'
        b"[1,2]\n")


def test_revoke_section_matches_the_hash_byte_for_byte_and_every_copy(store):
    h = "ef" + "2" * 62
    write_bytes(sections_shard(store, h), jsonl(
        section_value(h), section_value(h.upper()), section_value(h), {"section_hash": 5}))
    assert qm.revoke_section(store, h) == 2
    values = [json.loads(x) for x in read_bytes(sections_shard(store, h)).splitlines()]
    assert [v.get("revoked") for v in values] == [True, None, True, None]


def test_revoke_section_without_a_match_leaves_the_shard_and_logs_zero(store):
    h = "0a" + "3" * 62
    raw = b'{"section_hash":"0a-other", "path":"p"}\r\n\nnot json'
    write_bytes(sections_shard(store, h), raw)
    assert qm.revoke_section(store, h) == 0
    assert read_bytes(sections_shard(store, h)) == raw
    assert log_entries(store) == [b"revoke_section " + h.encode() + b" (0 sections toggled)"]


def test_revoke_section_of_an_empty_shard_logs_zero_and_writes_nothing(store):
    h = "0b" + "3" * 62
    write_bytes(sections_shard(store, h), b"")
    assert qm.revoke_section(store, h) == 0
    assert read_bytes(sections_shard(store, h)) == b""
    assert log_entries(store) == [b"revoke_section " + h.encode() + b" (0 sections toggled)"]


@pytest.mark.parametrize("bad", [
    "", "a", "..", "../sections", "a/", "/a", "\\a", "a\\", "\x00a", "a\x00",
    "\u20ac" + "0" * 62,  # a three-byte character: the cut falls inside it
])
def test_revoke_section_with_a_hash_naming_no_shard_touches_nothing(store, tmp_path, bad):
    # Decoys where a hash read as a path would lead: outside the layer, and the layer's
    # parent. None of them may be read, written or logged about.
    write_bytes(os.path.join(store, ".qm", "a"), jsonl(section_value(bad)))
    write_bytes(os.path.join(store, ".qm", "sections", "a"), jsonl(section_value(bad)))
    before = snapshot(tmp_path)
    assert qm.revoke_section(store, bad) == 0
    assert snapshot(tmp_path) == before
    assert log_entries(store) == []


def test_revoke_section_of_a_missing_shard_or_layer_returns_zero_without_logging(store, root):
    assert qm.revoke_section(store, "ff" + "0" * 62) == 0
    assert log_entries(store) == []
    assert qm.revoke_section(str(root), "ff" + "0" * 62) == 0
    assert not root.exists()


def test_revoke_section_whose_shard_is_a_directory_fails(store):
    h = "fe" + "0" * 62
    os.mkdir(sections_shard(store, h))
    with pytest.raises(RuntimeError) as e:
        qm.revoke_section(store, h)
    assert str(e.value) == os.strerror(errno.EISDIR)
    assert log_entries(store) == []


def test_revoke_section_logs_the_hash_as_given(store):
    h = "ab\nx y"
    write_bytes(sections_shard(store, h), jsonl(section_value(h)))
    assert qm.revoke_section(store, h) == 1
    assert read_bytes(os.path.join(store, ".qm", "log")).endswith(
        b" revoke_section ab\nx y (1 sections toggled)\n")


def test_a_failed_shard_rewrite_leaves_the_shard_as_it_was(store):
    # The shard is a mount point in the child, so the rename onto it fails (EBUSY).
    h = "1a" + "4" * 62
    raw = jsonl(section_value(h))
    write_bytes(sections_shard(store, h), raw)
    result = run_in_mount_namespace([sections_shard(store, h)],
                                    "qm.revoke_section(%r, %r)" % (store, h))
    if result is None:
        pytest.skip("no bind mounts on this machine")
    assert result == "RuntimeError " + os.strerror(errno.EBUSY)
    assert read_bytes(sections_shard(store, h)) == raw
    assert os.listdir(os.path.dirname(sections_shard(store, h))) == [h[:2]]
    assert log_entries(store) == []


@pytest.mark.parametrize("layer", ["sections", "authors"])
def test_a_rewrite_killed_before_its_rename_changes_no_answer(store, layer):
    ann = qm.author_add("Ann", "ann@example.org", store)
    h = qm.register_section("src/a.jsonl", [ann], [], "MIT", "2024", store)
    qm.track({"n": 1}, "data.jsonl", [h], store)
    write_bytes("data.jsonl", b'{"n":1}\n')
    shard = sections_shard(store, h) if layer == "sections" else authors_shard(store, ann)
    before = read_bytes(shard)
    call = ("qm.revoke_section(%r, %r)" % (store, h) if layer == "sections"
            else "qm.revoke_by_author(%r, 'Ann')" % store)
    # The child dies with the flagged copy written and not yet renamed onto the shard.
    ran = run_with_shim(call, QM_SHIM_KILL_AT_RENAME=os.path.join(
        ".qm", layer, os.path.basename(shard)))
    if ran is None:
        pytest.skip("no C compiler for the file-operation shim")
    assert ran == (-signal.SIGKILL, None)
    assert read_bytes(shard) == before
    # Every reader answers from the shard as it stands: nothing is revoked.
    assert [json.loads(a)["revoked"] for a in qm.author_query(store, "Ann", None)] == [False]
    assert qm.purge_revoked(store, "data.jsonl", False)["purged"] == 0
    with pytest.raises(RuntimeError, match="is not revoked"):
        qm.purge_by_author_indexd(store, "Ann", "data.jsonl", True)
    layer_dir = os.path.dirname(shard)
    assert [n for n in os.listdir(layer_dir)
            if os.path.isfile(os.path.join(layer_dir, n))] == [os.path.basename(shard)]
    # The next rewrite goes through a temporary of its own and leaves the stale one, which
    # is not its to remove, as it was.
    temp_dir = os.path.join(layer_dir, ".tmp")
    stale = {n: read_bytes(os.path.join(temp_dir, n)) for n in os.listdir(temp_dir)}
    assert len(stale) == 1
    assert (qm.revoke_section(store, h) if layer == "sections"
            else qm.revoke_by_author(store, "Ann")) == 1
    assert sorted(os.listdir(layer_dir)) == [".tmp", os.path.basename(shard)]
    assert {n: read_bytes(os.path.join(temp_dir, n)) for n in os.listdir(temp_dir)} == stale


# --- revoke_by_author ------------------------------------------------------------------


def author_values(root, author_id):
    return [json.loads(x) for x in read_bytes(authors_shard(root, author_id)).splitlines()]


def test_revoke_by_author_toggles_every_author_of_the_name(store):
    a = qm.author_add("Ann", "ann@example.org", store)
    b = qm.author_add("Ann", "ann@work.example", store)
    c = qm.author_add("Bob", "bob@example.org", store)
    assert qm.revoke_by_author(store, "Ann") == 2
    for author_id in (a, b):
        mine = [v for v in author_values(store, author_id) if v["id"] == author_id]
        assert [v["revoked"] for v in mine] == [True]
        # Rewritten shards carry sorted members.
        assert read_bytes(authors_shard(store, author_id)) == jsonl(*author_values(store, author_id))
    assert [v["revoked"] for v in author_values(store, c) if v["id"] == c] == [False]
    assert log_entries(store) == [b"revoke_author Ann (2 authors toggled)"]
    assert qm.revoke_by_author(store, "Ann", reverse=True) == 2
    assert log_entries(store)[-1] == b"revoke_reverse_author Ann (2 authors toggled)"
    assert all(not v["revoked"] for v in author_values(store, a) if v["id"] == a)


def test_an_author_added_twice_is_revoked_once_per_id(store):
    # Both stored records of the one id flip once, so the revocation holds and counts 2
    # (one pass per query result would flip them twice, back to unrevoked, and count 4).
    a = qm.author_add("Ann", "ann@example.org", store)
    qm.author_add("Ann", "ann@example.org", store)
    assert qm.revoke_by_author(store, "Ann") == 2
    assert [v["revoked"] for v in author_values(store, a)] == [True, True]
    assert log_entries(store) == [b"revoke_author Ann (2 authors toggled)"]
    assert qm.revoke_by_author(store, "Ann") == 2
    assert [v["revoked"] for v in author_values(store, a)] == [False, False]


def test_revoke_by_author_of_an_unknown_name_logs_nothing(store, root):
    qm.author_add("Ann", "ann@example.org", store)
    before = read_bytes(os.path.join(store, ".qm", "authors", os.listdir(
        os.path.join(store, ".qm", "authors"))[0]))
    assert qm.revoke_by_author(store, "Nobody") == 0
    assert qm.revoke_by_author(store, "ann") == 0
    assert log_entries(store) == []
    assert qm.revoke_by_author(str(root), "Ann") == 0  # no data directory at all
    assert before.startswith(b'{"id":')


def test_revoke_by_author_whose_record_is_outside_its_shard_logs_zero(store):
    # author_query reads every file of the layer; the toggle reads the id's shard only.
    line = '{"id":"zz-not-a-shard","name":"Ann","email":"e","revoked":false}\n'
    write_bytes(os.path.join(store, ".qm", "authors", "stray"), line.encode())
    assert qm.revoke_by_author(store, "Ann") == 0
    assert log_entries(store) == [b"revoke_author Ann (0 authors toggled)"]


@pytest.mark.parametrize("bad_id", ["", "a", "../x", "a/b", "\\x", "\x00x"])
def test_revoke_by_author_passes_over_ids_naming_no_shard(store, tmp_path, bad_id):
    record = {"id": bad_id, "name": "Ann", "email": "e", "revoked": False}
    write_bytes(os.path.join(store, ".qm", "authors", "stray"), jsonl(record))
    write_bytes(os.path.join(store, ".qm", "x"), jsonl(record))
    before = snapshot(tmp_path)
    assert qm.revoke_by_author(store, "Ann") == 0
    after = snapshot(tmp_path)
    log = after.pop(os.path.relpath(os.path.join(store, ".qm", "log"), tmp_path))
    before.pop(os.path.relpath(os.path.join(store, ".qm", "log"), tmp_path))
    assert after == before
    assert log.endswith(b" revoke_author Ann (0 authors toggled)\n")


def test_revoke_by_author_rewrites_a_shard_without_a_match_normalised(store):
    # The id's shard holds only another author's lines, one with CRLF; it is still
    # rewritten whole.
    a = qm.author_add("Ann", "ann@example.org", store)
    shard = authors_shard(store, a)
    other = {"id": a[:2] + "x", "name": "Zed", "email": "z", "revoked": False}
    write_bytes(shard, b'{"name":"Zed","id":"' + other["id"].encode() + b'","email":"z","revoked":false}\r\n\n')
    write_bytes(os.path.join(store, ".qm", "authors", "stray"),
                jsonl({"id": a, "name": "Ann", "email": "ann@example.org", "revoked": False}))
    assert qm.revoke_by_author(store, "Ann") == 0
    assert read_bytes(shard) == jsonl(other)


# --- revoke_by_author_token ------------------------------------------------------------

TOK = "tok"

def entry_line(count, sources, revoked=False):
    return entry_text(count, sources, TOK, revoked)


def merged_file(root, name="001"):
    return os.path.join(root, ".qm", "token-index." + TOK, name)


@pytest.fixture
def tokens(store):
    """Ann lists two sections with two, one entry; an unrelated entry; a short-hash
    section whose hash only the lines road can find."""
    ann = qm.author_add("Ann", "ann@example.org", store)
    s1 = qm.register_section("p1", [ann], [], "MIT", "2024", store)
    s2 = qm.register_section("p2", ["someone", ann], [], "MIT", "2024", store)
    qm.register_section("p3", ["someone"], [], "MIT", "2024", store)
    short = "short-hash"
    write_bytes(os.path.join(store, ".qm", "sections", "sh"),
                jsonl(section_value(short, authors=[ann])))
    os.makedirs(os.path.dirname(merged_file(store)))
    lines = [entry_line(10, [s1]), entry_line(20, [s1, s2]), entry_line(30, ["x" * 64]),
             entry_line(40, [s2], revoked=True), entry_line(50, [short])]
    write_bytes(merged_file(store), ("\n".join(lines) + "\n").encode())
    return store, ann, s1, s2


def flags_in_lines(root):
    return [json.loads(x)["revoked"] for x in read_bytes(merged_file(root)).splitlines()]


def bin_path(root):
    return os.path.join(root, ".qm", "token-index.%s.bin" % TOK)


def bin_flags(root):
    """The revoked byte of each entry of the token binary index, read from its bytes."""
    data = read_bytes(bin_path(root))
    count = int.from_bytes(data[13:17], "little")
    start = int.from_bytes(data[21:25], "little")
    return [data[start + 16 * i + 10] for i in range(count)]


def test_revoke_by_author_token_without_binary_index_toggles_the_lines(tokens):
    store, *_ = tokens
    assert qm.revoke_by_author_token(store, "Ann", TOK) == 4
    assert flags_in_lines(store) == [True, True, False, False, True]
    assert log_entries(store)[-1] == b"revoke_token Ann tokenizer=tok count=4"
    assert qm.revoke_by_author_token(store, "Ann", TOK, True) == 4
    assert flags_in_lines(store) == [False, False, False, True, False]
    assert log_entries(store)[-1] == b"revoke_reverse_token Ann tokenizer=tok count=4"


def test_revoke_by_author_token_with_a_fresh_binary_index_changes_its_flags_alone(tokens):
    store, *_ = tokens
    qm.token_index_build_binary_index(store, TOK)
    lines_before = read_bytes(merged_file(store))
    bin_before = read_bytes(bin_path(store))
    # The short hash is not 64 hex digits: it has no key in the binary index.
    assert qm.revoke_by_author_token(store, "Ann", TOK) == 3
    assert bin_flags(store) == [1, 1, 0, 0, 0]
    assert read_bytes(merged_file(store)) == lines_before
    bin_after = read_bytes(bin_path(store))
    changed = [i for i in range(len(bin_before)) if bin_before[i] != bin_after[i]]
    assert len(bin_after) == len(bin_before) and len(changed) == 3
    assert log_entries(store)[-1] == b"revoke_token Ann tokenizer=tok count=3"
    # A rebuild takes the flags from the numbered files again.
    qm.token_index_build_binary_index(store, TOK)
    assert bin_flags(store) == [0, 0, 0, 1, 0]


def test_revoke_by_author_token_with_a_stale_binary_index_toggles_the_lines(tokens):
    store, *_ = tokens
    qm.token_index_build_binary_index(store, TOK)
    bin_before = read_bytes(bin_path(store))
    later = os.stat(bin_path(store)).st_mtime_ns + 10**9
    os.utime(merged_file(store), ns=(later, later))
    assert qm.revoke_by_author_token(store, "Ann", TOK) == 4
    assert flags_in_lines(store) == [True, True, False, False, True]
    assert read_bytes(bin_path(store)) == bin_before


def test_revoke_by_author_token_with_a_broken_binary_index_takes_the_lines(tokens):
    store, *_ = tokens
    write_bytes(bin_path(store), b"not an index")
    assert qm.revoke_by_author_token(store, "Ann", TOK) == 4
    assert flags_in_lines(store) == [True, True, False, False, True]


@pytest.mark.parametrize("name", ["Nobody", "Bob"])
def test_revoke_by_author_token_without_sections_opens_no_token_index(tokens, name):
    store, *_ = tokens
    qm.author_add("Bob", "bob@example.org", store)
    # Either road would refuse this tokenizer name: neither is reached.
    assert qm.revoke_by_author_token(store, name, "bad/name") == 0
    assert log_entries(store) == []


def test_revoke_by_author_token_refuses_a_tokenizer_with_a_separator(tokens):
    store, *_ = tokens
    with pytest.raises(RuntimeError) as e:
        qm.revoke_by_author_token(store, "Ann", "../tok")
    assert str(e.value) == (
        "a tokenizer name must not contain a slash, a backslash or a NUL byte: ../tok")
    assert log_entries(store) == []
