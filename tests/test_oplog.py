import os
import re
import time

import pytest

from conftest import qm

STAMP = re.compile(rb"^(\d+)-(\d\d):(\d\d):(\d\d) ")


def log_of(store):
    with open(os.path.join(store, ".qm", "log"), "rb") as f:
        return f.read()


def stamp_seconds(line):
    m = STAMP.match(line)
    assert m, line
    days, h, mi, s = (int(g) for g in m.groups())
    assert h < 24 and mi < 60 and s < 60
    return days * 86400 + h * 3600 + mi * 60 + s


def test_line_is_stamped_with_the_current_utc_time(store):
    before = int(time.time())
    assert qm.oplog_append(store, "merge", "x=1") is None
    after = int(time.time())
    line = log_of(store)
    assert line.endswith(b" merge x=1\n")
    assert line.count(b"\n") == 1
    assert before <= stamp_seconds(line) <= after
    # Two-digit fields, the day count unpadded.
    assert re.fullmatch(rb"[1-9]\d*-\d\d:\d\d:\d\d merge x=1\n", line)


@pytest.mark.parametrize(
    "operation, detail, tail",
    [
        ("", "", b"  \n"),
        ("revoke", "", b" revoke \n"),
        ("", "d", b"  d\n"),
        ("purge", "a b\tc", b" purge a b\tc\n"),
        ("clean", "two\nlines", b" clean two\nlines\n"),
        ("é", "€ 😀", " é € 😀\n".encode()),
    ],
)
def test_operation_and_detail_are_written_as_given(store, operation, detail, tail):
    qm.oplog_append(store, operation, detail)
    line = log_of(store)
    m = STAMP.match(line)
    assert m
    assert line[m.end() - 1:] == tail


def test_lines_accumulate_in_call_order(store):
    for i in range(3):
        qm.oplog_append(store, "op", str(i))
    lines = log_of(store).split(b"\n")
    assert lines[-1] == b""
    assert [line[STAMP.match(line).end():] for line in lines[:-1]] == [b"op 0", b"op 1", b"op 2"]


def test_missing_data_directory_fails_and_creates_nothing(root):
    with pytest.raises(RuntimeError) as e:
        qm.oplog_append(str(root), "op", "detail")
    assert str(e.value) == "No such file or directory"
    assert not root.exists()


def test_missing_log_is_created_once_the_data_directory_exists(root):
    (root / ".qm").mkdir(parents=True)
    qm.oplog_append(str(root), "op", "d")
    assert (root / ".qm" / "log").read_bytes().endswith(b" op d\n")
