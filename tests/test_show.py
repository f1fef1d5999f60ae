import json
import os
import struct

import pytest

from conftest import append_raw, content_hash, qm


# --- building a store -------------------------------------------------------------------


def qm_path(root, *parts):
    return os.path.join(root, ".qm", *parts)


def line_hash(n):
    return content_hash({"n": n})


def doc(file, lh, sources):
    """The dict a DocumentRecord becomes."""
    return {"file": file, "line_hash": lh, "sources": list(sources)}


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def scan_documents(root, wanted):
    """Independent scan of the document-index layer: files in listing order, lines in
    order, the JSON Lines rule, records kept when their sources meet `wanted`."""
    layer = qm_path(root, "document-index")
    out = []
    for name in os.listdir(layer):
        path = os.path.join(layer, name)
        if not os.path.isfile(path):
            continue
        with open(path, "rb") as f:
            data = f.read()
        for piece in data.split(b"\n"):
            if piece.endswith(b"\r"):
                piece = piece[:-1]
            if not piece:
                continue
            try:
                value = json.loads(piece)
            except ValueError:
                continue
            if set(value["sources"]) & set(wanted):
                out.append(doc(value["file"], value["line_hash"], value["sources"]))
    return out


def sort_key(record):
    return compact(record)


class Store:
    """A small store: authors, their sections and the lines tracked from them."""

    def __init__(self, root):
        self.root = root
        self.ids = {}
        self.sections = {}

    def author(self, name, email):
        aid = qm.author_add(name, email, self.root)
        self.ids[(name, email)] = aid
        return aid

    def section(self, path, author_ids, license="MIT"):
        h = qm.register_section(path, author_ids, [], license, "2024", self.root)
        self.sections[path] = h
        return h

    def track(self, n, sources, file="data.jsonl"):
        lh = line_hash(n)
        qm.index_document(self.root, lh, file, sources)
        return doc(file, lh, sources)


@pytest.fixture
def populated(store):
    """Two authors named Ann and one named Bob; each Ann has a section, Bob two; lines
    spread over many document-index shards."""
    s = Store(store)
    ann1 = s.author("Ann", "ann@one.org")
    ann2 = s.author("Ann", "ann@two.org")
    bob = s.author("Bob", "bob@example.org")
    s.section("a1", [ann1], "MIT")
    s.section("a2", [ann2, bob], "Apache-2.0")
    s.section("b1", [bob], "MIT")
    s.section("b2", [bob], "mit")
    for n in range(60):
        s.track(n, [s.sections[["a1", "a2", "b1", "b2"][n % 4]]])
    return s


# --- index.bin and the token binary index, written out independently -------------------


def write_index_bin(root, refs):
    """index.bin holding `refs`: key text (64 hex digits) -> list of shard bytes."""
    records = sorted((bytes.fromhex(k), shards) for k, shards in refs.items())
    body = b""
    slots = [0] * 256
    position = 24
    for key, shards in records:
        if slots[key[0]] == 0:
            slots[key[0]] = position
        payload = b"".join(bytes([0, s]) for s in shards)
        record = key + struct.pack("<H", len(payload)) + payload
        body += record
        position += len(record)
    header = b"QMIDXF02" + struct.pack("<IIQ", len(records), 0, position)
    with open(qm_path(root, "index.bin"), "wb") as f:
        f.write(header + body + b"".join(struct.pack("<Q", s) for s in slots))


def index_refs(root):
    """What build_index would store: author id -> section shards, section hash ->
    document-index shards, from the layers as they are now."""
    sources = {}
    for value in qm.shard_iterate_all(root, "document-index"):
        for s in value["sources"]:
            sources.setdefault(s, set()).add(int(value["line_hash"][:2], 16))
    refs = {}
    for value in qm.shard_iterate_all(root, "sections"):
        h = value["section_hash"]
        refs[h] = sorted(sources.get(h, ()))
        for a in value["authors"]:
            refs.setdefault(a, [])
            if int(h[:2], 16) not in refs[a]:
                refs[a] = sorted(refs[a] + [int(h[:2], 16)])
    return refs


def build_index_bin(root):
    write_index_bin(root, index_refs(root))


def write_token_bin(root, tokenizer, entries, mtime=None):
    """A token binary index: entries are (file_number, line_offset, line_length, revoked,
    sources) in entry order."""
    postings = {}
    for i, (_, _, _, _, sources) in enumerate(entries):
        for s in sources:
            if len(s) == 64:
                postings.setdefault(bytes.fromhex(s), []).append(i)
    keys = sorted(postings)
    e = len(entries)
    postings_offset = 64 + 16 * e
    body = b""
    slots = [0] * 256
    position = postings_offset
    for k in keys:
        if slots[k[0]] == 0:
            slots[k[0]] = position
        record = k + struct.pack("<H", len(postings[k])) + b"".join(
            struct.pack("<I", i) for i in postings[k])
        body += record
        position += len(record)
    header = b"QMIDXTI01" + struct.pack("<IIIIII", 1, e, len(keys), 64, postings_offset, position)
    header += b"\0" * (64 - len(header))
    table = b"".join(struct.pack("<HIIB", f, o, n, 1 if r else 0) + b"\0" * 5
                     for f, o, n, r, _ in entries)
    path = qm_path(root, f"token-index.{tokenizer}.bin")
    with open(path, "wb") as f:
        f.write(header + table + body + b"".join(struct.pack("<Q", s) for s in slots))
    if mtime is not None:
        os.utime(path, (mtime, mtime))


def token_line(count, sources, tokenizer="tok", revoked=False):
    return compact({"token_count": count, "sources": sources, "tokenizer": tokenizer,
                    "revoked": revoked})


def write_numbered(root, tokenizer, number, lines):
    """A numbered file of lines (each ending in LF); returns (offset, length) per line."""
    d = qm_path(root, f"token-index.{tokenizer}")
    os.makedirs(d, exist_ok=True)
    spans = []
    data = b""
    for line in lines:
        raw = line.encode()
        spans.append((len(data), len(raw)))
        data += raw + b"\n"
    with open(os.path.join(d, "%03d" % number), "wb") as f:
        f.write(data)
    return spans


def entry_dict(count, sources, tokenizer="tok", revoked=False):
    return {"revoked": revoked, "sources": sources, "token_count": count, "tokenizer": tokenizer}


# --- show_by_author ------------------------------------------------------------------------


def test_scan_road_returns_both_namesakes_records_in_listing_order(populated):
    s = populated
    got = qm.show_by_author(s.root, "Ann")
    assert got == scan_documents(s.root, [s.sections["a1"], s.sections["a2"]])
    assert len(got) == 30
    assert all(list(r) == ["file", "line_hash", "sources"] for r in got)


def test_both_roads_return_the_same_records(populated):
    s = populated
    scanned = qm.show_by_author(s.root, "Bob")
    build_index_bin(s.root)
    indexed = qm.show_by_author(s.root, "Bob")
    assert len(scanned) == 45
    assert sorted(indexed, key=sort_key) == sorted(scanned, key=sort_key)


def test_index_road_groups_records_by_shard_in_file_order(populated):
    s = populated
    build_index_bin(s.root)
    got = qm.show_by_author(s.root, "Ann")
    shards = [r["line_hash"][:2] for r in got]
    # Each shard's lines come together, and in the order the shard holds them.
    runs = [sh for i, sh in enumerate(shards) if i == 0 or shards[i - 1] != sh]
    assert len(runs) == len(set(runs))
    wanted = {s.sections["a1"], s.sections["a2"]}
    for sh in set(shards):
        expected = [doc(v["file"], v["line_hash"], v["sources"])
                    for v in qm.shard_read(s.root, "document-index", sh + "x")
                    if set(v["sources"]) & wanted]
        assert [r for r in got if r["line_hash"][:2] == sh] == expected


@pytest.mark.parametrize("indexed", [False, True])
def test_unknown_author_gives_an_empty_list(populated, indexed):
    if indexed:
        build_index_bin(populated.root)
    assert qm.show_by_author(populated.root, "Nobody") == []
    assert qm.show_by_author(populated.root, "ann") == []


def test_index_road_misses_a_line_tracked_into_a_new_shard_after_the_build(populated):
    s = populated
    build_index_bin(s.root)
    before = qm.show_by_author(s.root, "Ann")
    used = {r["line_hash"][:2] for r in before}
    n = 1000
    while line_hash(n)[:2] in used:
        n += 1
    new = s.track(n, [s.sections["a1"]])
    assert qm.show_by_author(s.root, "Ann") == before
    os.remove(qm_path(s.root, "index.bin"))
    assert new in qm.show_by_author(s.root, "Ann")


@pytest.mark.parametrize("indexed", [False, True])
def test_a_line_naming_two_sections_of_the_author_is_returned_once(populated, indexed):
    s = populated
    both = s.track(500, [s.sections["b1"], "unrelated", s.sections["b2"]])
    if indexed:
        build_index_bin(s.root)
    got = qm.show_by_author(s.root, "Bob")
    assert got.count(both) == 1
    assert len(got) == 46


def test_a_line_stored_twice_is_returned_twice(populated):
    s = populated
    rec = s.track(700, [s.sections["a1"]])
    s.track(700, [s.sections["a1"]])
    assert qm.show_by_author(s.root, "Ann").count(rec) == 2


@pytest.mark.parametrize("indexed", [False, True])
def test_revoked_authors_sections_and_lines_still_count(store, indexed):
    aid = content_hash({"email": "r@x", "name": "Rev"})
    revoked_author = {"id": aid, "name": "Rev", "email": "r@x", "revoked": True}
    append_raw(qm_path(store, "authors", aid[:2]), (compact(revoked_author) + "\n").encode())
    h = "ab" + "1" * 62
    append_raw(qm_path(store, "sections", h[:2]),
               (compact({"section_hash": h, "path": "p", "authors": [aid], "contributors": [],
                         "license": "GPL", "year": "1", "revoked": True}) + "\n").encode())
    lh = line_hash(1)
    revoked_line = {"file": "f", "line_hash": lh, "revoked": True, "sources": [h]}
    append_raw(qm_path(store, "document-index", lh[:2]), (compact(revoked_line) + "\n").encode())
    if indexed:
        build_index_bin(store)
    expected = [doc("f", lh, [h])]
    assert qm.show_by_author(store, "Rev") == expected
    assert qm.show_by_section(store, h) == expected
    assert qm.show_by_license(store, "GPL") == expected


def test_index_road_reads_sections_only_from_named_shards(populated):
    """A section written after the build into a shard index.bin does not name for the
    author is not seen; the shard names are looked for in lower case."""
    s = populated
    build_index_bin(s.root)
    ann1 = s.ids[("Ann", "ann@one.org")]
    named = {format(b, "02x") for b in index_refs(s.root)[ann1]}
    p = 0
    while True:
        h = qm.register_section(f"late{p}", [ann1], [], "MIT", "2024", s.root)
        if h[:2] not in named:
            break
        p += 1
    rec = s.track(900, [h])
    assert rec not in qm.show_by_author(s.root, "Ann")
    os.remove(qm_path(s.root, "index.bin"))
    assert rec in qm.show_by_author(s.root, "Ann")


def test_index_road_finds_upper_case_shards_under_their_lower_case_name(store):
    aid = qm.author_add("Up", "u@x", store)
    h = "AB" + "C" * 62
    append_raw(qm_path(store, "sections", "AB"),
               (compact({"section_hash": h, "path": "p", "authors": [aid], "contributors": [],
                         "license": "L", "year": "y"}) + "\n").encode())
    lh = "CD" + "0" * 62
    append_raw(qm_path(store, "document-index", "CD"),
               (compact({"file": "f", "line_hash": lh, "sources": [h]}) + "\n").encode())
    assert qm.show_by_author(store, "Up") == [doc("f", lh, [h])]
    write_index_bin(store, {aid: [0xAB], h: [0xCD]})
    assert qm.show_by_author(store, "Up") == []
    os.rename(qm_path(store, "sections", "AB"), qm_path(store, "sections", "ab"))
    os.rename(qm_path(store, "document-index", "CD"), qm_path(store, "document-index", "cd"))
    assert qm.show_by_author(store, "Up") == [doc("f", lh, [h])]


def test_index_road_fails_on_a_named_shard_that_cannot_be_mapped(populated):
    s = populated
    build_index_bin(s.root)
    sh = qm.show_by_author(s.root, "Ann")[0]["line_hash"][:2]
    os.rename(qm_path(s.root, "document-index", sh), qm_path(s.root, "moved"))
    os.mkdir(qm_path(s.root, "document-index", sh))
    with pytest.raises(RuntimeError) as e:
        qm.show_by_author(s.root, "Ann")
    assert str(e.value) == os.strerror(21)  # a directory cannot be mapped
    # A named shard that is missing is skipped.
    os.rmdir(qm_path(s.root, "document-index", sh))
    got = qm.show_by_author(s.root, "Ann")
    assert got and all(r["line_hash"][:2] != sh for r in got)


@pytest.mark.parametrize("content,message", [
    (b"QMIDXF02" + b"\0" * 100, "binary index file too small: 108 bytes"),
    (b"QMIDXF01" + b"\0" * 2064, "binary index format QMIDXF01 is no longer supported; "
                                 "run `qm index build` to rebuild"),
    (b"XXXXXXXX" + b"\0" * 2064, "binary index magic mismatch"),
])
def test_a_damaged_index_bin_fails_the_query(populated, content, message):
    with open(qm_path(populated.root, "index.bin"), "wb") as f:
        f.write(content)
    with pytest.raises(RuntimeError) as e:
        qm.show_by_author(populated.root, "Ann")
    assert str(e.value) == message
    # Even for a name no author has: the index is opened first.
    with pytest.raises(RuntimeError):
        qm.show_by_author(populated.root, "Nobody")


def test_index_bin_with_damaged_records_finds_nothing_instead_of_failing(populated):
    s = populated
    build_index_bin(s.root)
    path = qm_path(s.root, "index.bin")
    data = bytearray(open(path, "rb").read())
    data[16:24] = struct.pack("<Q", len(data) + 4096)  # fan-out beyond the end
    open(path, "wb").write(bytes(data))
    assert qm.show_by_author(s.root, "Ann") == []


def test_without_a_data_directory_every_query_is_empty(root):
    r = str(root)
    assert qm.show_by_author(r, "Ann") == []
    assert qm.show_by_section(r, "x") == []
    assert qm.show_by_license(r, "MIT") == []
    assert qm.show_by_author_token(r, "Ann", "tok") == {
        "total_tokens": 0, "document_count": 0, "entries": []}


# --- show_by_section and show_by_license ---------------------------------------------------


def test_show_by_section_returns_the_sections_lines_in_listing_order(populated):
    s = populated
    h = s.sections["b1"]
    got = qm.show_by_section(s.root, h)
    assert got == scan_documents(s.root, [h]) and len(got) == 15


@pytest.mark.parametrize("text", ["", "0" * 64, "unregistered", "B1"])
def test_show_by_section_without_a_matching_line_is_empty(populated, text):
    assert qm.show_by_section(populated.root, text) == []


def test_show_by_section_compares_exactly_and_need_not_name_a_section(store):
    lh = line_hash(1)
    qm.index_document(store, lh, "f", ["free text", "x"])
    qm.index_document(store, line_hash(2), "f", ["FREE TEXT"])
    assert qm.show_by_section(store, "free text") == [doc("f", lh, ["free text", "x"])]


def test_show_by_license_is_exact_and_case_sensitive(populated):
    s = populated
    mit = qm.show_by_license(s.root, "MIT")
    assert mit == scan_documents(s.root, [s.sections["a1"], s.sections["b1"]])
    assert qm.show_by_license(s.root, "mit") == scan_documents(s.root, [s.sections["b2"]])
    for other in ["MIT ", " MIT", "Mit", "GPL", ""]:
        assert qm.show_by_license(s.root, other) == []


def test_show_by_license_over_many_sections(store):
    """Enough sections that the document scan looks hashes up at every quoted run."""
    s = Store(store)
    aid = s.author("A", "a@x")
    hashes = [s.section(f"p{i}", [aid], "MIT" if i % 3 else "BSD") for i in range(40)]
    expected = []
    for n in range(200):
        expected.append(s.track(n, [hashes[n % 40]]))
    got = qm.show_by_license(store, "MIT")
    assert got == scan_documents(store, [h for i, h in enumerate(hashes) if i % 3])
    assert len(got) == sum(1 for n in range(200) if (n % 40) % 3)


# --- line reading -----------------------------------------------------------------------------


def escaped(text):
    """Every character of `text` as a \\u escape, so no byte search can find it."""
    return "".join("\\u%04x" % ord(c) for c in text)


@pytest.mark.parametrize("many", [False, True], ids=["few-values", "many-values"])
def test_lines_are_read_by_the_json_lines_rule(store, many):
    h = "ee" + "7" * 62
    extra = [f"extra{i}" for i in range(8)] if many else []
    shard = qm_path(store, "document-index", "zz")
    lines = [
        compact(doc("crlf", "1", [h])) + "\r\n",
        "\n\n",
        "not json " + h + "\n",
        '{"file":"bad","line_hash":1,"sources":["' + h + '"]}\n',  # line_hash not a text
        '{"file":"esc","line_hash":"2","sources":["' + escaped(h) + '"]}\n',
        '["3","arr",["' + h + '"]]\n',  # the array form: line_hash, file, sources
        '{"file":"x","line_hash":"4","sources":["' + h + 'x"]}\n',  # a longer text
        '{"file":"dup","line_hash":"5","sources":[],"sources":["' + h + '"]}\n',
        compact(doc("last", "6", ["y", h])),  # no final line feed
    ]
    with open(shard, "w") as f:
        f.write("".join(lines))
    got = qm.show_by_section(store, h) if not many else None
    expected = [doc("crlf", "1", [h]), doc("esc", "2", [h]), doc("arr", "3", [h]),
                doc("last", "6", ["y", h])]
    if many:
        # Through the license scan, so the document scan looks for many hashes at once.
        aid = qm.author_add("A", "a@x", store)
        for name in [h] + extra:
            append_raw(qm_path(store, "sections", "zz"), (compact(
                {"section_hash": name, "path": "p", "authors": [aid], "contributors": [],
                 "license": "L", "year": "y"}) + "\n").encode())
        got = qm.show_by_license(store, "L")
    assert got == expected


def add_sections(root, hashes, license="L"):
    """Section lines with the given hash texts, written straight into one shard."""
    text = "".join(compact({"section_hash": h, "path": "p", "authors": [], "contributors": [],
                            "license": license, "year": "y"}) + "\n" for h in hashes)
    append_raw(qm_path(root, "sections", "zz"), text.encode())


@pytest.mark.parametrize("values", [
    ["a" * 64, "b" * 64, "c" * 64, "0123456789abcdef" * 4],
    ["", "a", "bc", "x" * 63],
    ["y" * 62, "z" * 127, "w" * 200, "v" * 510],  # closing quotes blocks ahead
    ["u" * 511, "t" * 3, "s" * 4, "r" * 5],  # one too long to be matched pairwise
    [f"v{'w' * n}" for n in range(12)],  # more lengths than are matched pairwise
], ids=["one-length", "short-and-empty", "long", "too-long", "many-lengths"])
def test_quoted_values_are_found_wherever_they_stand_in_the_line(store, values):
    """Each value, near-misses beside it, at every offset across the scan's blocks; with
    more than a few values, so that they are matched in one pass."""
    add_sections(store, values)
    lines = []
    n = 0
    for pad in range(0, 140):
        for value in values:
            sources = [["x" + value], [value + "x"], [value], ["q", value]][(pad + n) % 4]
            lines.append(compact({"file": "f" * pad, "line_hash": str(n), "sources": sources})
                         + ("\r\n" if n % 5 == 0 else "\n"))
            n += 1
    lines.append(compact({"file": "", "line_hash": "end", "sources": [values[0]]}))
    with open(qm_path(store, "document-index", "zz"), "w") as f:
        f.write("".join(lines))
    got = qm.show_by_license(store, "L")
    assert got == scan_documents(store, values)
    assert len(got) == sum(1 for line in lines if set(json.loads(line)["sources"]) & set(values))


@pytest.mark.parametrize("value", ['quo"te', "back\\slash", "tab\there", "nl\nx"])
def test_values_that_need_escaping_are_found(store, value):
    qm.index_document(store, line_hash(1), "f", [value])
    qm.index_document(store, line_hash(2), "f", [value + "!"])
    assert qm.show_by_section(store, value) == [doc("f", line_hash(1), [value])]


def test_escaped_licence_and_author_id_are_found(store):
    aid = qm.author_add("E", "e@x", store)
    h = "ab" + "2" * 62
    append_raw(qm_path(store, "sections", "ab"), (
        '{"section_hash":"' + h + '","path":"p","authors":["' + escaped(aid) + '"],'
        '"contributors":[],"license":"' + escaped("MIT") + '","year":"y"}\n').encode())
    qm.index_document(store, line_hash(1), "f", [h])
    assert qm.show_by_author(store, "E") == [doc("f", line_hash(1), [h])]
    assert qm.show_by_license(store, "MIT") == [doc("f", line_hash(1), [h])]


def test_a_layer_file_that_cannot_be_read_leaves_the_others(populated):
    s = populated
    expected = qm.show_by_author(s.root, "Ann")
    mit = scan_documents(s.root, [s.sections["a1"], s.sections["b1"]])
    # Reading this fails, though it lists as a regular file.
    for layer in ("sections", "document-index", "authors"):
        os.symlink("/proc/self/mem", qm_path(s.root, layer, "zz"))
    assert qm.show_by_author(s.root, "Ann") == expected
    assert qm.show_by_license(s.root, "MIT") == mit


def test_subdirectories_of_the_document_index_are_not_read(populated):
    s = populated
    os.mkdir(qm_path(s.root, "document-index", "revoked"))
    with open(qm_path(s.root, "document-index", "revoked", "all"), "w") as f:
        f.write(compact(doc("r", line_hash(5000), [s.sections["a1"]])) + "\n")
    assert len(qm.show_by_author(s.root, "Ann")) == 30


def test_a_layer_that_is_not_a_directory_gives_nothing(populated):
    s = populated
    os.rename(qm_path(s.root, "document-index"), qm_path(s.root, "di"))
    os.symlink("loop", qm_path(s.root, "loop"))
    os.symlink(qm_path(s.root, "loop"), qm_path(s.root, "document-index"))
    assert qm.show_by_section(s.root, s.sections["a1"]) == []
    assert qm.show_by_author(s.root, "Ann") == []


# --- show_by_author_token ---------------------------------------------------------------------


@pytest.fixture
def tokens(populated):
    """Ann's sections have three entries under "tok", the second revoked; Bob's one."""
    s = populated
    a1, a2, b1 = s.sections["a1"], s.sections["a2"], s.sections["b1"]
    lines0 = [token_line(10, [a1]), token_line(20, [a2], revoked=True), token_line(5, [b1])]
    lines1 = ["garbage", token_line(7, ["x", a2, a1])]
    spans0 = write_numbered(s.root, "tok", 0, lines0)
    spans1 = write_numbered(s.root, "tok", 1, lines1)
    s.bin_entries = [
        (0, *spans0[0], False, [a1]), (0, *spans0[1], True, [a2]), (0, *spans0[2], False, [b1]),
        (1, *spans1[1], False, ["x", a2, a1]),
    ]
    return s


def ann_tokens(s):
    a1, a2 = s.sections["a1"], s.sections["a2"]
    return {"total_tokens": 17, "document_count": 2,
            "entries": [entry_dict(10, [a1]), entry_dict(7, ["x", a2, a1])]}


def test_token_query_over_the_numbered_files_leaves_revoked_entries_out(tokens):
    got = qm.show_by_author_token(tokens.root, "Ann", "tok")
    assert got == ann_tokens(tokens)
    assert list(got) == ["total_tokens", "document_count", "entries"]
    assert list(got["entries"][0]) == ["revoked", "sources", "token_count", "tokenizer"]


def test_token_query_through_a_fresh_binary_index(tokens):
    s = tokens
    write_token_bin(s.root, "tok", s.bin_entries)
    assert qm.show_by_author_token(s.root, "Ann", "tok") == ann_tokens(s)
    # The index's flag decides on this road, not the line's.
    flipped = [e[:3] + (not e[3],) + e[4:] for e in s.bin_entries]
    write_token_bin(s.root, "tok", flipped)
    got = qm.show_by_author_token(s.root, "Ann", "tok")
    assert got == {"total_tokens": 20, "document_count": 1,
                   "entries": [entry_dict(20, [s.sections["a2"]], revoked=True)]}


def test_a_stale_binary_index_is_passed_over(tokens):
    s = tokens
    flipped = [e[:3] + (not e[3],) + e[4:] for e in s.bin_entries]
    old = os.stat(qm_path(s.root, "token-index.tok", "000")).st_mtime - 100
    write_token_bin(s.root, "tok", flipped, mtime=old)
    assert qm.show_by_author_token(s.root, "Ann", "tok") == ann_tokens(s)


def test_a_binary_index_that_cannot_be_opened_is_passed_over(tokens):
    with open(qm_path(tokens.root, "token-index.tok.bin"), "wb") as f:
        f.write(b"QMIDXTI01")
    assert qm.show_by_author_token(tokens.root, "Ann", "tok") == ann_tokens(tokens)


def test_binary_index_road_skips_entries_outside_their_file_and_missing_files(tokens):
    s = tokens
    a1 = s.sections["a1"]
    entries = list(s.bin_entries)
    entries.append((0, 1 << 31, 10, False, [a1]))        # beyond the file
    entries.append((0, 0xFFFFFFFF, 0xFFFFFFFF, False, [a1]))  # offset + length overflows 32 bits
    entries.append((9, 0, 10, False, [a1]))               # no numbered file 009
    entries.append((0, 1, 5, False, [a1]))                # inside, but not an entry
    write_token_bin(s.root, "tok", entries)
    assert qm.show_by_author_token(s.root, "Ann", "tok") == ann_tokens(s)


def test_binary_index_road_fails_when_a_numbered_file_cannot_be_mapped(tokens):
    s = tokens
    write_token_bin(s.root, "tok", s.bin_entries + [(4, 0, 4, False, [s.sections["a1"]])])
    os.mkdir(qm_path(s.root, "token-index.tok", "004"))
    os.utime(qm_path(s.root, "token-index.tok", "004"), (1, 1))  # keep the index fresh
    with pytest.raises(RuntimeError) as e:
        qm.show_by_author_token(s.root, "Ann", "tok")
    assert str(e.value) == os.strerror(21)


def test_binary_index_road_matches_sources_by_their_decoded_bytes(tokens):
    """Only 64-digit hexadecimal sources count there, in either case; the text road
    compares texts exactly."""
    s = tokens
    a1 = s.sections["a1"]
    spans = write_numbered(s.root, "tok", 2, [token_line(100, [a1.upper()])])
    assert qm.show_by_author_token(s.root, "Ann", "tok") == ann_tokens(s)
    write_token_bin(s.root, "tok", s.bin_entries + [(2, *spans[0], False, [a1.upper()])])
    got = qm.show_by_author_token(s.root, "Ann", "tok")
    assert got["total_tokens"] == 117 and got["document_count"] == 3
    assert entry_dict(100, [a1.upper()]) in got["entries"]


@pytest.mark.parametrize("indexed", [False, True])
def test_token_query_for_an_unknown_author_is_empty(tokens, indexed):
    if indexed:
        write_token_bin(tokens.root, "tok", tokens.bin_entries)
    assert qm.show_by_author_token(tokens.root, "Nobody", "tok") == {
        "total_tokens": 0, "document_count": 0, "entries": []}


@pytest.mark.parametrize("tokenizer", ["a/b", "a\\b"])
def test_token_query_with_a_separator_in_the_tokenizer(tokens, tokenizer):
    assert qm.show_by_author_token(tokens.root, "Nobody", tokenizer) == {
        "total_tokens": 0, "document_count": 0, "entries": []}
    with pytest.raises(RuntimeError) as refused:
        qm.token_index_write_pid(tokens.root, tokenizer, 1, [])
    with pytest.raises(RuntimeError) as e:
        qm.show_by_author_token(tokens.root, "Ann", tokenizer)
    assert str(e.value) == str(refused.value)


def test_token_sum_wraps_modulo_two_to_the_64(tokens):
    s = tokens
    a1 = s.sections["a1"]
    write_numbered(s.root, "tok", 3, [token_line(2**64 - 1, [a1]), token_line(2**64 - 1, [a1])])
    got = qm.show_by_author_token(s.root, "Ann", "tok")
    assert got["total_tokens"] == (17 + 2 * (2**64 - 1)) % 2**64
    assert got["document_count"] == 4


def test_token_query_for_an_author_without_sections_reads_nothing(store):
    qm.author_add("Solo", "s@x", store)
    assert qm.show_by_author_token(store, "Solo", "tok") == {
        "total_tokens": 0, "document_count": 0, "entries": []}


# --- through the real index builders -----------------------------------------------------


def test_build_index_gives_the_index_road_the_scan_roads_records(populated):
    s = populated
    s.track(800, [s.sections["a1"], s.sections["a2"]])
    for name in ("Ann", "Bob", "Nobody"):
        scanned = qm.show_by_author(s.root, name)
        qm.build_index(s.root)
        indexed = qm.show_by_author(s.root, name)
        os.remove(qm_path(s.root, "index.bin"))
        assert sorted(indexed, key=sort_key) == sorted(scanned, key=sort_key)
    qm.build_index(s.root)
    used = {r["line_hash"][:2] for r in qm.show_by_author(s.root, "Ann")}
    n = 2000
    while line_hash(n)[:2] in used:
        n += 1
    late = s.track(n, [s.sections["a2"]])
    assert late not in qm.show_by_author(s.root, "Ann")


def test_token_roads_agree_after_a_revocation_and_a_rebuild(populated):
    s = populated
    a1, a2, b1 = s.sections["a1"], s.sections["a2"], s.sections["b1"]
    for count, sources in [(10, [a1]), (20, [a2]), (5, [b1]), (7, [a2, a1]), (3, [a1.upper()])]:
        qm.token_index_write_pid(s.root, "tok", count, sources)
    qm.token_index_merge_pid_files(s.root, "tok")
    assert qm.token_index_revoke_by_sources(s.root, "tok", {a2}) == 2
    lines = qm.show_by_author_token(s.root, "Ann", "tok")
    assert lines == {"total_tokens": 10, "document_count": 1, "entries": [entry_dict(10, [a1])]}
    qm.token_index_build_binary_index(s.root, "tok")
    indexed = qm.show_by_author_token(s.root, "Ann", "tok")
    # The binary road also counts the upper-case spelling of a1, which the text road does not.
    assert indexed == {"total_tokens": 13, "document_count": 2,
                       "entries": [entry_dict(10, [a1]), entry_dict(3, [a1.upper()])]}


# --- the dicts handed back ---------------------------------------------------------------------

TEXTS = [
    "data.jsonl", "", "é", "Zürich\u00ff", "\u0100", "日本語", "\uffff", "😀", "a😀é日",
    'quote " back \\ nl \n tab \t', "\x01\x1f", "x" * 200, "ü" * 150,
]


def assert_same_dicts(got, want):
    """Equal values (a str of the wrong kind compares unequal), the same key order and
    exact types throughout."""
    assert got == want
    for g, w in zip(got, want):
        assert list(g) == list(w)
        for key, value in g.items():
            assert type(value) is type(w[key])
            if isinstance(value, list):
                assert all(type(x) is str for x in value)
                assert [x.encode("utf-8") for x in value] == [x.encode("utf-8") for x in w[key]]


def test_show_dicts_hold_every_text_as_stored(store):
    """Non-ASCII of every width, escapes, long texts, empty and repeated lists, and enough
    records that shared texts are reused across many dicts."""
    h = "ab" + "3" * 62
    layer = qm_path(store, "document-index")
    want, lines = [], []
    for i in range(3000):
        text = TEXTS[i % len(TEXTS)]
        file = text if i % 2 else "data.jsonl"
        sources = [h] if i % 3 == 0 else [text, h, text] if i % 3 == 1 else [h, f"s{i}"]
        lines.append(compact({"file": file, "line_hash": f"{i:064x}", "revoked": False,
                              "sources": sources}) + "\n")
        want.append(doc(file, f"{i:064x}", sources))
    lines.append(compact({"file": "empty", "line_hash": h, "sources": []}) + "\n")
    os.makedirs(layer, exist_ok=True)
    with open(os.path.join(layer, "ab"), "w", encoding="utf-8") as f:
        f.write("".join(lines))
    assert_same_dicts(qm.show_by_section(store, h), want)
    assert_same_dicts(qm.lookup_document(store, h), [doc("empty", h, [])])
    for text in TEXTS:
        got = [r for r in qm.show_by_section(store, text)]
        assert_same_dicts(got, [w for w in want if text in w["sources"]])


def test_token_entries_hold_every_text_as_stored(populated):
    s = populated
    a1 = s.sections["a1"]
    lines = [token_line(i, [a1, t] if i % 2 else [a1], tokenizer=t) for i, t in enumerate(TEXTS)]
    lines.append(token_line(2**63, [a1]))  # a count past 2^63 - 1 becomes a float
    write_numbered(s.root, "tok", 0, lines)
    got = qm.show_by_author_token(s.root, "Ann", "tok")
    want = [entry_dict(i, [a1, t] if i % 2 else [a1], tokenizer=t) for i, t in enumerate(TEXTS)]
    want.append(entry_dict(float(2**63), [a1]))
    assert_same_dicts(got["entries"], want)
    assert type(got["entries"][-1]["token_count"]) is float


def test_token_query_over_large_numbered_files_keeps_file_and_line_order(populated):
    """Files of several megabytes are read and filtered in pieces; entries come in
    numbered-file order, then line order, with lines cut at no piece boundary."""
    s = populated
    a1, b1 = s.sections["a1"], s.sections["b1"]
    filler = "f" * 400
    want, total = [], 0
    for number in (2, 1):
        lines = []
        for i in range(14000):
            revoked = i % 11 == 0
            sources = [filler, a1] if i % 7 == 0 else [b1, filler]
            lines.append(token_line(i + number, sources, revoked=revoked))
        lines.insert(5000, "broken " + a1)
        os.makedirs(qm_path(s.root, "token-index.tok"), exist_ok=True)
        with open(qm_path(s.root, "token-index.tok", "%03d" % number), "w") as f:
            f.write("".join(line + "\n" for line in lines))
    for number in (1, 2):
        for i in range(14000):
            if i % 7 == 0 and i % 11:
                want.append(entry_dict(i + number, [filler, a1]))
                total += i + number
    assert os.path.getsize(qm_path(s.root, "token-index.tok", "001")) > 5 * 2**20
    got = qm.show_by_author_token(s.root, "Ann", "tok")
    assert got["document_count"] == len(want)
    assert got["total_tokens"] == total
    assert got["entries"] == want
