import errno
import json
import os

import pytest

from conftest import NOT_NUMBERED_NAMES, canonical, entry_text, qm, read_bytes, write_bytes
from test_module import run_python

U64_MAX = 2**64 - 1
BAD_NAME = "a tokenizer name must not contain a slash, a backslash or a NUL byte: "


@pytest.fixture
def data(tmp_path):
    """A bare .qm directory (no layers), returned as (root str, .qm path str)."""
    d = tmp_path / "r" / ".qm"
    d.mkdir(parents=True)
    return str(tmp_path / "r"), str(d)


def own_pid_file(qm_dir, tokenizer):
    return os.path.join(qm_dir, f"token-index.{tokenizer}.{os.getpid()}")


def merged(qm_dir, tokenizer):
    return os.path.join(qm_dir, f"token-index.{tokenizer}")


# --- token_index_write_pid --------------------------------------------------------------


def test_write_pid_creates_qm_and_one_pid_file_only(root):
    assert qm.token_index_write_pid(str(root), "tok", 12, ["s1", "s2"]) is None
    assert os.listdir(root) == [".qm"]
    qm_dir = os.path.join(root, ".qm")
    assert os.listdir(qm_dir) == [f"token-index.tok.{os.getpid()}"]
    qm.token_index_write_pid(str(root), "tok", U64_MAX, [])
    qm.token_index_write_pid(str(root), "tok", 0, ["d", "d"])
    assert read_bytes(own_pid_file(qm_dir, "tok")) == (
        entry_text(12, ["s1", "s2"], "tok") + "\n" + entry_text(U64_MAX, [], "tok") + "\n"
        + entry_text(0, ["d", "d"], "tok") + "\n").encode()


@pytest.mark.parametrize("tokenizer", ["", "a.b", "日本", "..", 'q"t'])
def test_write_pid_uses_any_other_name_verbatim(data, tokenizer):
    root, qm_dir = data
    qm.token_index_write_pid(root, tokenizer, 1, ["é"])
    assert read_bytes(own_pid_file(qm_dir, tokenizer)) == (
        entry_text(1, ["é"], tokenizer) + "\n").encode("utf-8")


@pytest.mark.parametrize("bad", ["a/b", "a\\b", "/", "../x", "..\\x"])
def test_tokenizer_with_a_separator_is_refused_before_any_file_is_touched(root, bad):
    calls = [
        lambda: qm.token_index_write_pid(str(root), bad, 1, []),
        lambda: qm.token_index_merge_pid_files(str(root), bad),
        lambda: qm.token_index_token_status(str(root), bad),
    ]
    for call in calls:
        with pytest.raises(RuntimeError) as e:
            call()
        assert str(e.value) == BAD_NAME + bad
    assert not root.exists()


def test_write_pid_where_qm_cannot_be_made_fails_with_the_os_message(tmp_path):
    (tmp_path / "file").write_text("x")
    with pytest.raises(RuntimeError) as e:
        qm.token_index_write_pid(str(tmp_path / "file"), "tok", 1, [])
    assert str(e.value) == os.strerror(20)


# --- token_index_merge_pid_files --------------------------------------------------------


def test_merge_without_pid_files_creates_nothing(root, data):
    assert qm.token_index_merge_pid_files(str(root), "tok") == (0, 0)
    assert not root.exists()
    r, qm_dir = data
    write_bytes(os.path.join(qm_dir, "token-index.tok.bin"), b"QMIDXTI01")
    assert qm.token_index_merge_pid_files(r, "tok") == (0, 0)
    assert sorted(os.listdir(qm_dir)) == ["token-index.tok.bin"]


def test_merge_of_a_pid_file_without_values_deletes_it_and_writes_no_file(data):
    root, qm_dir = data
    pid = os.path.join(qm_dir, "token-index.tok.4242")
    write_bytes(pid, b"\n\r\nnot json\n{broken\n")
    assert qm.token_index_merge_pid_files(root, "tok") == (0, 1)
    assert not os.path.exists(pid)
    assert os.listdir(merged(qm_dir, "tok")) == []


def test_merge_rewrites_lines_sorted_and_carries_non_entries(data):
    root, qm_dir = data
    qm.token_index_write_pid(root, "tok", 5, ["s"])
    with open(own_pid_file(qm_dir, "tok"), "ab") as f:
        f.write(b"42\r\n")
        f.write(b'{ "b" : 1, "a" : [1, 2] }\n')
        f.write(b"unparsable\n\n")
        f.write(b'{"token_count":2,"sources":[],"tokenizer":"tok","revoked":true}')
    assert qm.token_index_merge_pid_files(root, "tok") == (4, 1)
    assert not os.path.exists(own_pid_file(qm_dir, "tok"))
    assert os.listdir(merged(qm_dir, "tok")) == ["001"]
    assert read_bytes(os.path.join(merged(qm_dir, "tok"), "001")) == (
        b'{"revoked":false,"sources":["s"],"token_count":5,"tokenizer":"tok"}\n'
        b"42\n"
        b'{"a":[1,2],"b":1}\n'
        b'{"revoked":true,"sources":[],"token_count":2,"tokenizer":"tok"}\n')
    assert qm.token_index_token_status(root, "tok") == {
        "total_entries": 2, "active_entries": 1, "revoked_entries": 1, "total_tokens": 7}


def test_merge_numbers_after_the_largest_and_skips_empty_pid_files(data):
    root, qm_dir = data
    d = merged(qm_dir, "tok")
    os.mkdir(d)
    write_bytes(os.path.join(d, "001"), b"")
    os.mkdir(os.path.join(d, "+7"))  # any kind counts for the numbering
    for name in NOT_NUMBERED_NAMES:  # no number
        write_bytes(os.path.join(d, name), b"")
    contents = {
        "token-index.tok.11": entry_text(1, ["a"], "tok") + "\n",
        "token-index.tok.22": "",
        "token-index.tok.33": entry_text(2, ["b"], "tok") + "\n" + entry_text(3, [], "tok") + "\n",
        "token-index.tok.44": "\n\n",
        "token-index.tok.55": entry_text(4, ["c"], "tok") + "\n",
    }
    for name, text in contents.items():
        write_bytes(os.path.join(qm_dir, name), text.encode())
    order = [n for n in os.listdir(qm_dir) if n in contents and contents[n].strip()]

    assert qm.token_index_merge_pid_files(root, "tok") == (4, 5)
    assert not any(n in contents for n in os.listdir(qm_dir))
    assert sorted(os.listdir(d)) == sorted(["+7", "001", "008", "009", "010", *NOT_NUMBERED_NAMES])
    for number, name in zip(["008", "009", "010"], order):
        want = "".join(canonical(json.loads(line)) + "\n" for line in contents[name].split("\n") if line)
        assert read_bytes(os.path.join(d, number)).decode() == want


def test_merge_takes_only_this_tokenizers_pid_files(data):
    root, qm_dir = data
    line = (entry_text(1, [], "a") + "\n").encode()
    others = ["token-index.a.b.42", "token-index.a.b.bin", "token-index.a.bin", "token-index.a.42x",
              "token-index.a.+42", "token-index.a.", "token-index.a.4 2", "token-index.ab.42",
              "token-index.a..42"]
    for name in others + ["token-index.a.42", "token-index.a.0007"]:
        write_bytes(os.path.join(qm_dir, name), line)
    os.mkdir(os.path.join(qm_dir, "token-index.a.43"))  # not a regular file
    assert qm.token_index_merge_pid_files(root, "a") == (2, 2)
    left = set(os.listdir(qm_dir))
    assert left == set(others) | {"token-index.a.43", "token-index.a"}
    assert sorted(os.listdir(merged(qm_dir, "a"))) == ["001", "002"]


def test_merge_follows_a_link_to_a_regular_pid_file(data, tmp_path):
    root, qm_dir = data
    target = tmp_path / "elsewhere"
    target.write_bytes((entry_text(1, [], "tok") + "\n").encode())
    os.symlink(target, os.path.join(qm_dir, "token-index.tok.9"))
    assert qm.token_index_merge_pid_files(root, "tok") == (1, 1)
    assert target.exists()  # the link is removed, not its target


def test_merge_refuses_when_the_largest_number_is_taken(data):
    root, qm_dir = data
    d = merged(qm_dir, "tok")
    os.mkdir(d)
    top = os.path.join(d, str(U64_MAX))
    write_bytes(top, b"old\n")
    empty = os.path.join(qm_dir, "token-index.tok.1")
    write_bytes(empty, b"")
    qm.token_index_write_pid(root, "tok", 3, [])
    before = read_bytes(own_pid_file(qm_dir, "tok"))
    with pytest.raises(RuntimeError) as e:
        qm.token_index_merge_pid_files(root, "tok")
    assert str(e.value) == (
        f"no number is left for a new numbered file in {d}: the largest number, "
        "18446744073709551615, is already in use")
    assert os.listdir(d) == [str(U64_MAX)]
    assert read_bytes(top) == b"old\n"
    assert read_bytes(own_pid_file(qm_dir, "tok")) == before
    assert os.path.exists(empty)


def test_merge_uses_the_largest_number_once_then_stops(data):
    root, qm_dir = data
    d = merged(qm_dir, "tok")
    os.mkdir(d)
    write_bytes(os.path.join(d, "+0" + str(U64_MAX - 1)), b"old\n")
    for name, count in (("token-index.tok.1", 1), ("token-index.tok.2", 2)):
        write_bytes(os.path.join(qm_dir, name), (entry_text(count, [], "tok") + "\n").encode())
    with pytest.raises(RuntimeError) as e:
        qm.token_index_merge_pid_files(root, "tok")
    assert str(e.value).startswith("no number is left for a new numbered file in ")
    left = [n for n in os.listdir(qm_dir) if n.startswith("token-index.tok.")]
    assert len(left) == 1
    merged_count = 3 - int(left[0].rsplit(".", 1)[1])
    assert read_bytes(os.path.join(d, str(U64_MAX))) == (
        canonical({"token_count": merged_count, "sources": [], "tokenizer": "tok", "revoked": False})
        + "\n").encode()
    assert read_bytes(os.path.join(d, "+0" + str(U64_MAX - 1))) == b"old\n"


def test_merge_removes_a_numbered_file_whose_write_fails_part_way(data):
    # The file size limit makes the write stop part-way, as a full disk would, also for
    # root; the pid file stays, so its lines must not also stay half-merged.
    root, qm_dir = data
    pid_file = os.path.join(qm_dir, "token-index.tok.7")
    text = "".join(entry_text(n, ["s" * 64], "tok") + "\n" for n in range(200)).encode()
    write_bytes(pid_file, text)
    limit = 4096
    assert len(text) > 2 * limit
    done = run_python(f"""
        import json, resource, signal
        import _qm_native as qm
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, ({limit}, {limit}))
        try:
            qm.token_index_merge_pid_files({root!r}, "tok")
            print("no error")
        except RuntimeError as e:
            print(e)
    """)
    assert done.returncode == 0, done.stderr
    assert done.stdout == os.strerror(errno.EFBIG) + "\n"
    assert os.listdir(merged(qm_dir, "tok")) == []
    assert read_bytes(pid_file) == text


def test_merge_skips_a_dangling_link(data):
    root, qm_dir = data
    os.symlink("/nonexistent", os.path.join(qm_dir, "token-index.tok.5"))
    assert qm.token_index_merge_pid_files(root, "tok") == (0, 0)
    assert os.path.islink(os.path.join(qm_dir, "token-index.tok.5"))


# --- token_index_list_tokenizers --------------------------------------------------------


def test_list_tokenizers_over_tricky_names(data):
    root, qm_dir = data
    for name in ["token-index.x.y", "token-index."]:
        os.mkdir(os.path.join(qm_dir, name))
    for name in ["token-index.x.y.42", "token-index.z.bin", "token-index.w", "token-index",
                 "token-index..5", "other.q.1", "Token-index.u.1"]:
        write_bytes(os.path.join(qm_dir, name), b"")
    assert qm.token_index_list_tokenizers(root) == ["x", "x.y", "z"]


def test_list_tokenizers_is_distinct_in_byte_order(data):
    root, qm_dir = data
    for t in ["b", "a", "é", "B", "_"]:
        qm.token_index_write_pid(root, t, 1, [])
    write_bytes(os.path.join(qm_dir, "token-index.a.bin"), b"")
    os.mkdir(os.path.join(qm_dir, "token-index.a"))
    assert qm.token_index_list_tokenizers(root) == ["B", "_", "a", "b", "é"]


def test_list_tokenizers_without_qm_is_empty(root):
    assert qm.token_index_list_tokenizers(str(root)) == []
    root.mkdir()
    (root / ".qm").write_text("a file")
    assert qm.token_index_list_tokenizers(str(root)) == []


# --- token_index_token_status -----------------------------------------------------------


def status(total, active, revoked, tokens):
    return {"total_entries": total, "active_entries": active, "revoked_entries": revoked,
            "total_tokens": tokens}


def test_status_ignores_pid_files(data):
    root, qm_dir = data
    assert qm.token_index_token_status(root, "tok") == status(0, 0, 0, 0)
    qm.token_index_write_pid(root, "tok", 10, [])
    got = qm.token_index_token_status(root, "tok")
    assert got == status(0, 0, 0, 0)
    assert list(got) == ["total_entries", "active_entries", "revoked_entries", "total_tokens"]


def test_status_counts_numbered_files_only_and_includes_revoked_tokens(data):
    root, qm_dir = data
    d = merged(qm_dir, "tok")
    os.mkdir(d)
    write_bytes(os.path.join(d, "2"), (
        entry_text(10, ["s"], "tok") + "\n" + entry_text(5, [], "tok", revoked=True) + "\r\n"
        + '{"token_count":12.0,"sources":[],"tokenizer":"tok","revoked":false}\n'
        + '{"token_count":-1,"sources":[],"tokenizer":"tok","revoked":false}\n'
        + '{"token_count":3,"sources":[],"tokenizer":"tok"}\n'
        + "garbage\n").encode())
    write_bytes(os.path.join(d, "+1"), canonical(
        {"token_count": U64_MAX - 100, "sources": [], "tokenizer": "other", "revoked": True}).encode())
    write_bytes(os.path.join(d, "010"), b"")
    # Names that are not numbers are never read, whatever they hold.
    for name in NOT_NUMBERED_NAMES:
        write_bytes(os.path.join(d, name), (entry_text(1000, [], "tok") + "\n").encode())
    got = qm.token_index_token_status(root, "tok")
    assert got == status(3, 1, 2, U64_MAX - 85)
    assert all(type(v) is int for v in got.values())


def test_status_fails_on_a_numbered_directory(data):
    root, qm_dir = data
    d = merged(qm_dir, "tok")
    os.makedirs(os.path.join(d, "4"))
    with pytest.raises(RuntimeError) as e:
        qm.token_index_token_status(root, "tok")
    assert str(e.value) == os.strerror(21)


def test_status_after_merge_round_trip(data):
    root, qm_dir = data
    for count in (1, 2, 3):
        qm.token_index_write_pid(root, "tok", count, ["s"])
    assert qm.token_index_merge_pid_files(root, "tok") == (3, 1)
    qm.token_index_write_pid(root, "tok", 4, [])
    assert qm.token_index_merge_pid_files(root, "tok") == (1, 1)
    assert sorted(os.listdir(merged(qm_dir, "tok"))) == ["001", "002"]
    assert qm.token_index_token_status(root, "tok") == status(4, 4, 0, 10)
    assert qm.token_index_list_tokenizers(root) == ["tok"]
