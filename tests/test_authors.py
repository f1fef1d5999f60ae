import hashlib
import json
import os

import pytest

from conftest import append_raw, content_hash, needs_binding_file_modes, qm, read_bytes


def author_id(name, email):
    return content_hash({"name": name, "email": email})


def author_line(name, email, revoked=False):
    """The stored text of an Author, members in declaration order."""
    dump = lambda s: json.dumps(s, ensure_ascii=False)  # noqa: E731
    return (
        '{"id":' + dump(author_id(name, email)) + ',"name":' + dump(name)
        + ',"email":' + dump(email) + ',"revoked":' + ("true" if revoked else "false") + "}"
    )


def authors_dir(root):
    return os.path.join(root, ".qm", "authors")


def shard_of(root, name, email):
    return os.path.join(authors_dir(root), author_id(name, email)[:2])


NAMES = [
    ("Ann", "ann@example.org"),
    ("", ""),
    ("Zoë Ünal", "zoë@exämple.org"),
    ('quote " and \\ backslash', "tab\there"),
    ("ctl \x01\x1f\x7f", "nl\nline"),
    ("日本語", "emoji \U0001F600"),
]


@pytest.mark.parametrize("name,email", NAMES)
def test_author_add_returns_the_content_hash_and_appends_its_line(store, name, email):
    got = qm.author_add(name, email, store)
    assert got == author_id(name, email)
    shard = shard_of(store, name, email)
    assert read_bytes(shard) == (author_line(name, email) + "\n").encode("utf-8")
    assert os.listdir(authors_dir(store)) == [got[:2]]


def test_author_id_hashes_email_then_name_without_whitespace(store):
    got = qm.author_add("n", "e", store)
    assert got == hashlib.sha256(b'{"email":"e","name":"n"}').hexdigest()


def test_author_add_twice_returns_same_id_and_stores_two_lines(store):
    first = qm.author_add("Ann", "ann@example.org", store)
    second = qm.author_add("Ann", "ann@example.org", store)
    assert first == second
    line = author_line("Ann", "ann@example.org")
    assert read_bytes(shard_of(store, "Ann", "ann@example.org")) == (line + "\n" + line + "\n").encode()
    assert qm.author_query(store, "Ann", "ann@example.org") == [line, line]
    assert qm.author_query(store, "Ann", None) == [line, line]
    assert qm.author_query(store, None, "ann@example.org") == [line, line]


@pytest.mark.parametrize("other", ["ann", "ANN", "Ann ", " Ann", "Ann\u0301"])
def test_names_differing_in_case_or_space_are_different_authors(store, other):
    a = qm.author_add("Ann", "e", store)
    b = qm.author_add(other, "e", store)
    assert a != b
    assert b == author_id(other, "e")
    assert qm.author_query(store, "Ann", "e") == [author_line("Ann", "e")]
    assert qm.author_query(store, other, "e") == [author_line(other, "e")]
    assert qm.author_query(store, "Ann", None) == [author_line("Ann", "e")]


def test_author_add_without_init_names_the_shard(root):
    with pytest.raises(RuntimeError) as e:
        qm.author_add("Ann", "e", str(root))
    assert str(e.value) == "opening shard " + shard_of(str(root), "Ann", "e")
    assert not root.exists()
    assert qm.author_query(str(root), "Ann", "e") == []
    assert qm.author_query(str(root), "Ann", None) == []
    assert qm.author_query(str(root), None, None) == []


def test_query_on_a_layer_that_is_a_file_is_empty(tmp_path):
    os.makedirs(tmp_path / ".qm")
    (tmp_path / ".qm" / "authors").write_text("x")
    assert qm.author_query(str(tmp_path), None, None) == []
    assert qm.author_query(str(tmp_path), "a", "b") == []


def ids_in_distinct_shards(count):
    """(email, id) pairs for the name "Ann" whose ids start in distinct shards."""
    seen, out, i = set(), [], 0
    while len(out) < count:
        email = f"ann{i}@example.org"
        shard = author_id("Ann", email)[:2]
        if shard not in seen:
            seen.add(shard)
            out.append(email)
        i += 1
    return out


def expected_scan(root, keep):
    """Every stored line that reads as an author and passes `keep`, in listing order."""
    out = []
    layer = authors_dir(root)
    for name in os.listdir(layer):
        path = os.path.join(layer, name)
        if not os.path.isfile(path):
            continue
        for raw in read_bytes(path).split(b"\n"):
            raw = raw.removesuffix(b"\r")
            if not raw:
                continue
            try:
                value = json.loads(raw)
            except ValueError:
                continue
            if isinstance(value, dict) and keep(value):
                out.append(author_line(value["name"], value["email"], value.get("revoked", False)))
    return out


def test_scan_by_name_joins_shards_in_listing_order(store):
    emails = ids_in_distinct_shards(12)
    for email in emails:
        qm.author_add("Ann", email, store)
        qm.author_add("Bob", email, store)
    qm.author_add("Ann", emails[3], store)  # a second line in one shard
    got = qm.author_query(store, "Ann", None)
    assert len(got) == 13
    assert got == expected_scan(store, lambda v: v["name"] == "Ann")
    # The listing order is what the directory gives, not the order of the adds.
    assert sorted(got) == sorted(author_line("Ann", e) for e in emails + [emails[3]])


def test_scan_by_email_alone(store):
    qm.author_add("Ann", "shared@x", store)
    qm.author_add("Bob", "shared@x", store)
    qm.author_add("Ann", "other@x", store)
    got = qm.author_query(store, None, "shared@x")
    assert sorted(got) == sorted([author_line("Ann", "shared@x"), author_line("Bob", "shared@x")])
    assert got == expected_scan(store, lambda v: v["email"] == "shared@x")


def test_query_without_filters_reads_every_regular_file(store):
    qm.author_add("Ann", "a", store)
    layer = authors_dir(store)
    stray = author_line("Stray", "s")
    # Files whose names are no shard names still count; directories do not.
    with open(os.path.join(layer, "notes.jsonl"), "w") as f:
        f.write(stray + "\n")
    os.mkdir(os.path.join(layer, "zz"))
    with open(os.path.join(layer, "zz", "inner"), "w") as f:
        f.write(author_line("Hidden", "h") + "\n")
    got = qm.author_query(store, None, None)
    assert sorted(got) == sorted([author_line("Ann", "a"), stray])
    assert got == expected_scan(store, lambda v: True)


def test_lines_that_are_not_authors_are_skipped(store):
    qm.author_add("Ann", "a", store)
    shard = shard_of(store, "Ann", "a")
    aid = author_id("Ann", "a")
    append_raw(shard, b"not json\n")
    append_raw(shard, b'{"id":"%s","name":"Ann","email":"a","revoked":null}\n' % aid.encode())
    append_raw(shard, b'{"id":"%s","name":"Ann","name":"Ann","email":"a"}\n' % aid.encode())
    append_raw(shard, b'{"id":1,"name":"Ann","email":"a"}\n')
    append_raw(shard, b'"Ann"\n\n\r\n')
    # Extra members, a missing revoked, the array form and a CRLF ending all read.
    append_raw(shard, b'{"id":"%s","name":"Ann","email":"a","note":{"k":[1,2]}}\r\n' % aid.encode())
    append_raw(shard, b'["%s","Ann","a",true]' % aid.encode())
    want = [author_line("Ann", "a"), author_line("Ann", "a"), author_line("Ann", "a", True)]
    assert qm.author_query(store, "Ann", "a") == want
    assert qm.author_query(store, "Ann", None) == want


def test_revoked_and_sorted_key_records_are_found_and_returned_in_declaration_order(store):
    aid = qm.author_add("Ann", "a", store)
    shard = shard_of(store, "Ann", "a")
    append_raw(shard, b'{"email":"a","id":"%s","name":"Ann","revoked":true}\n' % aid.encode())
    want = [author_line("Ann", "a"), author_line("Ann", "a", True)]
    assert qm.author_query(store, "Ann", "a") == want
    assert qm.author_query(store, "Ann", None) == want
    assert qm.author_query(store, None, None) == want
    assert json.loads(want[1]) == {"id": aid, "name": "Ann", "email": "a", "revoked": True}


def test_direct_lookup_keeps_only_exact_name_and_email(store):
    aid = qm.author_add("Ann", "a", store)
    shard = shard_of(store, "Ann", "a")
    # Carries Ann's id but another name: found by a scan for its own name, never by the
    # lookup of Ann.
    forged = '{"id":"%s","name":"Eve","email":"a","revoked":false}' % aid
    append_raw(shard, (forged + "\n").encode())
    assert qm.author_query(store, "Ann", "a") == [author_line("Ann", "a")]
    assert qm.author_query(store, "Eve", "a") == []
    assert qm.author_query(store, "Eve", None) == [forged]


def test_direct_lookup_of_empty_texts_reads_their_own_shard(store):
    assert qm.author_query(store, "", "") == []
    qm.author_add("", "", store)
    assert qm.author_query(store, "", "") == [author_line("", "")]
    assert qm.author_query(store, "", None) == [author_line("", "")]


def test_direct_lookup_of_a_shard_that_is_a_directory_is_empty(store):
    os.mkdir(shard_of(store, "Ann", "a"))
    assert qm.author_query(store, "Ann", "a") == []


@needs_binding_file_modes
def test_unreadable_shard_fails_the_lookup_but_not_the_scan(store):
    qm.author_add("Ann", "a", store)
    qm.author_add("Bob", "b", store)
    shard = shard_of(store, "Ann", "a")
    os.chmod(shard, 0)
    try:
        with pytest.raises(RuntimeError) as e:
            qm.author_query(store, "Ann", "a")
        assert str(e.value) == os.strerror(13)
        assert qm.author_query(store, None, None) == [author_line("Bob", "b")]
    finally:
        os.chmod(shard, 0o644)


def test_scan_skips_a_dangling_link(store):
    qm.author_add("Ann", "a", store)
    os.symlink("/nonexistent/target", os.path.join(authors_dir(store), "ff"))
    assert qm.author_query(store, None, None) == [author_line("Ann", "a")]


@pytest.mark.parametrize("name", ["Ann", 'An"n', "An\\n", "An\tn", "Ann\u00e9", ""])
def test_scan_finds_names_however_the_line_spells_them(store, name):
    qm.author_add(name, "e1", store)
    aid = author_id(name, "e2")
    # The same name spelled with \u escapes for every character, as another writer might.
    spelled = "".join("\\u%04x" % ord(c) for c in name)
    line = '{"id":"%s","name":"%s","email":"e2"}' % (aid, spelled)
    append_raw(shard_of(store, name, "e2"), (line + "\n").encode())
    # Decoys: the name in another member, or as a prefix of another name.
    qm.author_add("x", name, store)
    qm.author_add(name + "x", "e3", store)
    want = sorted([author_line(name, "e1"), author_line(name, "e2")])
    assert sorted(qm.author_query(store, name, None)) == want
    assert qm.author_query(store, name, "e2") == [author_line(name, "e2")]
    assert sorted(qm.author_query(store, None, name)) == [author_line("x", name)]


# The parent forks while its pool's threads run, on purpose: that is what the child must
# survive, so the interpreter's warning about it is expected here.
@pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning")
def test_a_forked_child_scans_with_the_whole_pool(store):
    """A child forked after the parent used the pool gets a pool of its own with all its
    threads, instead of running every scan on its one thread."""
    if (os.cpu_count() or 1) < 2 or not os.path.isdir("/proc/self/task"):
        pytest.skip("needs two cores and /proc")
    for i in range(64):
        qm.author_add(f"name {i}", f"{i}@example.org", store)
    assert len(qm.author_query(store, None, None)) == 64  # the parent's pool exists now
    read_fd, write_fd = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            found = len(qm.author_query(store, "name 3", None))
            threads = len(os.listdir("/proc/self/task"))
            os.write(write_fd, f"{found} {threads}".encode())
        finally:
            os._exit(0)
    os.close(write_fd)
    found, threads = map(int, os.read(read_fd, 64).split())
    os.close(read_fd)
    os.waitpid(pid, 0)
    assert found == 1
    assert threads >= 2
