"""The module object: registration, docstrings, identity across imports, the refusal of
a second interpreter, and the internal-failure exception."""

import importlib
import inspect
import os
import subprocess
import sys
import textwrap

import pytest

from conftest import qm

# The 38 functions in registration order, with the text signature each one reports.
SIGNATURES = [
    "init(qm_dir)",
    "author_add(name, email, qm_dir)",
    "author_query(qm_dir, name, email)",
    "register_section(path, authors, contributors, license, year, qm_dir)",
    "track(data, file, sources, qm_dir, token_count=None, tokenizer=None)",
    "index_document(qm_dir, line_hash, file, sources)",
    "lookup_document(qm_dir, line_hash)",
    "read_all_documents(qm_dir)",
    "token_index_write_pid(qm_dir, tokenizer, token_count, sources)",
    "token_index_merge_pid_files(qm_dir, tokenizer)",
    "token_index_list_tokenizers(qm_dir)",
    "token_index_token_status(qm_dir, tokenizer)",
    "token_index_revoke_by_sources(qm_dir, tokenizer, target_sources)",
    "token_index_build_binary_index(qm_dir, tokenizer)",
    "blame(qm_dir, file, line_content)",
    "blame_diff(old_lines, new_lines)",
    "show_by_author(qm_dir, author_name)",
    "show_by_author_token(qm_dir, author_name, tokenizer)",
    "show_by_section(qm_dir, section_hash)",
    "show_by_license(qm_dir, license)",
    "revoke_by_author(qm_dir, author_name, reverse=False)",
    "revoke_section(qm_dir, section_hash, reverse=False)",
    "revoke_by_author_token(qm_dir, author_name, tokenizer, reverse=False)",
    "purge_revoked(qm_dir, data_file, dry_run)",
    "purge_by_author_indexd(qm_dir, author_name, data_file, dry_run)",
    "purge_reverse(qm_dir, data_file)",
    "clean(qm_dir, split)",
    "merge_absorb(source, target)",
    "build_index(qm_dir)",
    "generate_forget_set(qm_dir, tokenizer)",
    "write_forget_set(path, bitmask)",
    "jsonl_read(path)",
    "jsonl_append(path, record)",
    "shard_path_str(qm_dir, layer, hash_hex)",
    "shard_read(qm_dir, layer, hash_hex)",
    "shard_iterate_all(qm_dir, layer)",
    "oplog_append(qm_dir, operation, detail)",
    "compute_hash(data)",
]
NAMES = [s.split("(")[0] for s in SIGNATURES]

BLAME_DIFF_DOC = (
    "Compute line-level diff opcodes for blame attribution.\n"
    "\n"
    "Returns (tag, i1, i2, j1, j2) tuples compatible with\n"
    "difflib.SequenceMatcher.get_opcodes()."
)

# What the import machinery puts into every extension module's namespace.
IMPORT_ATTRIBUTES = {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__"}


def run_python(code):
    """Runs `code` in a fresh interpreter process that imports the module under test."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        env=env, capture_output=True, text=True, timeout=120,
    )


def test_all_lists_the_functions_in_registration_order():
    assert qm.__all__ == NAMES
    assert type(qm.__all__) is list


def test_module_namespace_holds_only_the_functions_and_all():
    # Nothing else is added: no classes, constants or exception types.
    names = list(vars(qm))
    assert set(names) - IMPORT_ATTRIBUTES == {"__all__", *NAMES}
    # __all__ is created when the first function is registered, the functions follow.
    added = [n for n in names if n not in IMPORT_ATTRIBUTES]
    assert added == ["__all__", *NAMES]


def test_module_docstring_is_the_empty_str():
    assert qm.__doc__ == ""


@pytest.mark.parametrize("text", SIGNATURES)
def test_function_reports_its_text_signature(text):
    name, params = text.split("(", 1)
    fn = getattr(qm, name)
    assert fn.__name__ == name
    assert fn.__qualname__ == name
    assert fn.__module__ == "_qm_native"
    assert fn.__self__ is qm
    assert fn.__text_signature__ == "(" + params
    assert name + str(inspect.signature(fn)) == text
    # Every parameter may be given by position or by keyword.
    kinds = {p.kind for p in inspect.signature(fn).parameters.values()}
    assert kinds == {inspect.Parameter.POSITIONAL_OR_KEYWORD}
    if name == "blame_diff":
        assert fn.__doc__ == BLAME_DIFF_DOC
    else:
        assert fn.__doc__ is None


def test_functions_use_fast_call_with_keywords():
    # Bound builtins made from METH_FASTCALL|METH_KEYWORDS records accept keywords;
    # the calling convention itself is not visible from Python beyond that.
    assert qm.compute_hash(data=1) == qm.compute_hash(1)


def test_reimport_yields_the_same_object():
    assert importlib.import_module("_qm_native") is qm
    assert importlib.reload(qm) is qm


def test_import_after_removal_from_sys_modules_yields_the_same_object():
    saved = sys.modules.pop("_qm_native")
    try:
        again = importlib.import_module("_qm_native")
        assert again is saved
        assert sys.modules["_qm_native"] is saved
    finally:
        sys.modules["_qm_native"] = saved


def test_same_object_and_registration_in_a_fresh_process():
    result = run_python(
        """
        import sys
        import _qm_native as first
        del sys.modules["_qm_native"]
        import _qm_native as second
        assert first is second, "different module objects"
        assert second.__all__ == first.__all__ and len(first.__all__) == 38
        assert all(getattr(first, n).__self__ is first for n in first.__all__)
        print("ok")
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout == "ok\n"


@pytest.mark.parametrize(
    "config, message",
    [
        # An interpreter that shares the main one's rules reaches the module's own
        # refusal.
        ("legacy", "module _qm_native does not support sub-interpreters: only the first "
                   "interpreter that imports it in a process can use it"),
        # An isolated interpreter refuses single-phase modules before our entry runs.
        ("isolated", None),
    ],
)
def test_second_interpreter_import_raises_import_error(config, message):
    result = run_python(
        f"""
        import sys
        import _interpreters
        import _qm_native
        iid = _interpreters.create({config!r})
        try:
            setup = "import sys; sys.path[:] = " + repr(sys.path)
            assert _interpreters.run_string(iid, setup) is None
            err = _interpreters.run_string(iid, "import _qm_native")
        finally:
            _interpreters.destroy(iid)
        print(err.type.__name__)
        print(err.msg)
        # The first interpreter keeps a working module.
        assert len(_qm_native.compute_hash(1)) == 64
        """
    )
    assert result.returncode == 0, result.stderr
    type_name, msg = result.stdout.splitlines()
    assert type_name == "ImportError"
    if message is not None:
        assert msg == message


def test_sub_interpreter_importing_first_is_refused_and_main_keeps_the_module():
    # The interpreter runs a single-phase module's entry in the main interpreter first,
    # so the main interpreter is always the one that owns the module.
    result = run_python(
        """
        import sys
        import _interpreters
        iid = _interpreters.create("legacy")
        setup = "import sys; sys.path[:] = " + repr(sys.path)
        assert _interpreters.run_string(iid, setup) is None
        err = _interpreters.run_string(iid, "import _qm_native")
        _interpreters.destroy(iid)
        print(err.type.__name__)
        import _qm_native
        print(len(_qm_native.compute_hash(1)))
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout == "ImportError\n64\n"


@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the sanitizer's allocator does not fail under an address-space limit")
def test_internal_failure_derives_from_base_exception_not_exception():
    # Under an address-space limit, parsing a large value needs far more native memory
    # than the Python side holds, so the allocation inside the conversion fails with a
    # C++ exception. It must come back as the module's internal-failure type, which
    # ordinary `except Exception` handlers do not absorb, and the process must go on.
    result = run_python(
        """
        import resource
        import _qm_native
        data = [0] * 8_000_000
        with open("/proc/self/statm") as f:
            pages = int(f.read().split()[0])
        used = pages * resource.getpagesize()
        resource.setrlimit(resource.RLIMIT_AS, (used + 160 * 2**20, resource.RLIM_INFINITY))
        try:
            try:
                _qm_native.compute_hash(data)
            except Exception as e:
                print("absorbed", type(e).__name__)
        except BaseException as e:
            t = type(e)
            print(t.__module__, t.__name__, t.__mro__[1].__name__, str(e))
        resource.setrlimit(resource.RLIMIT_AS,
                           (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
        print(len(_qm_native.compute_hash([1, 2])))
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "_qm_native InternalFailure BaseException std::bad_alloc",
        "64",
    ]
