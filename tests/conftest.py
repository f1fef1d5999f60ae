import hashlib
import importlib
import json
import os
import sys

# The sanitizer run points this at its own build of the module; it must win over the
# copy installed in the virtual environment.
_native_path = os.environ.get("QM_NATIVE_PATH")
if _native_path:
    sys.path.insert(0, _native_path)

import pytest  # noqa: E402

qm = importlib.import_module("_qm_native")


@pytest.fixture
def root(tmp_path):
    """A fresh root directory (not yet initialised)."""
    return tmp_path / "root"


@pytest.fixture
def store(tmp_path):
    """A fresh root on which init has run; returned as str."""
    r = tmp_path / "store"
    qm.init(str(r))
    return str(r)


@pytest.fixture
def token_dir(tmp_path):
    """The merged directory of tokenizer "t" under a bare root (no init, no other layer)."""
    d = tmp_path / "r" / ".qm" / "token-index.t"
    d.mkdir(parents=True)
    return d


def root_of(token_dir):
    """The root, as str, whose merged directory `token_dir` is."""
    return str(token_dir.parent.parent)


@pytest.fixture(autouse=True)
def _isolated_cwd(tmp_path, monkeypatch):
    """Relative paths given to the module land in the test's own directory."""
    monkeypatch.chdir(tmp_path)


# --- helpers shared by the test modules ------------------------------------------------


def _file_modes_bind():
    """Whether this process is refused a file of mode 0. Root with the capability to
    override file modes is not; scripts/test.sh drops that capability so that the tests
    of unreadable files run under CI as well."""
    import tempfile

    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "probe")
        with open(path, "wb"):
            pass
        os.chmod(path, 0)
        try:
            open(path, "rb").close()
        except PermissionError:
            return True
        return False


FILE_MODES_BIND = _file_modes_bind()
needs_binding_file_modes = pytest.mark.skipif(
    not FILE_MODES_BIND, reason="file modes do not bind this process (root that may override them)")


# Names in a directory of numbered files that read as numbers, with the number each reads
# as, and names that every reader of such a directory passes over, whatever they hold.
# The numbers are chosen so that number order differs from name order.
NUMBERED_NAMES = [("10", 10), ("2", 2), ("+7", 7), ("0012", 12)]
# The digits in the names that are not numbers are larger than any number above, so a
# reader that takes a prefix or a sign would notice.
NOT_NUMBERED_NAMES = ["-99", "+", "++99", "99a", "0x99", "99.jsonl", " 99", "99 ", "abc", ".tmp",
                      "18446744073709551616"]


def canonical(value):
    """The canonical text of a value without floats, computed independently."""
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False)


def entry_text(count, sources, tokenizer, revoked=False):
    """A token-index entry as the system writes it: members in declaration order, compact,
    characters outside ASCII as they are."""
    dump = lambda v: json.dumps(v, ensure_ascii=False, separators=(",", ":"))  # noqa: E731
    return '{"token_count":%d,"sources":%s,"tokenizer":%s,"revoked":%s}' % (
        count, dump(list(sources)), dump(tokenizer), "true" if revoked else "false")


def content_hash(value):
    return hashlib.sha256(canonical(value).encode("utf-8")).hexdigest()


def qm_path(root, *parts):
    """A path inside the root's .qm directory, as str."""
    return os.path.join(str(root), ".qm", *parts)


def counts_in_order(result, keys):
    """The values of a dict of counts in `keys` order, after checking that the dict holds
    exactly those keys, in that order, and that every value is an int."""
    assert list(result) == keys
    assert all(type(v) is int for v in result.values())
    return [result[k] for k in keys]


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def write_bytes(path, data):
    with open(path, "wb") as f:
        f.write(data)


def append_raw(path, data):
    with open(path, "ab") as f:
        f.write(data)
