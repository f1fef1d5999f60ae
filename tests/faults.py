"""Running one module call in a child process under a fault: a bind mount that makes a
rename onto (or the removal of) a file fail, or a file-size limit that makes a write fail
part-way. Both work as root, where permission bits do not stop anything."""

import os
import resource
import signal
import subprocess
import sys

_CHILD = """
import os, sys
native = os.environ.get("QM_NATIVE_PATH")
if native:
    sys.path.insert(0, native)
import _qm_native as qm
try:
    result = {code}
    print("OK", repr(result))
except BaseException as e:
    print(type(e).__name__, str(e))
"""


def _script(code):
    return _CHILD.replace("{code}", code)


def run_in_mount_namespace(binds, code):
    """Runs `code` (an expression using `qm`) in a child with its own mount namespace in
    which every path of `binds` is bind-mounted onto itself, so that renaming onto it or
    unlinking it fails with EBUSY. Returns the child's report line ("OK <repr>" or
    "<ExceptionType> <message>"), or None when the machine allows no such mount."""
    mounts = " && ".join('mount --bind "$%d" "$%d"' % (i + 1, i + 1) for i in range(len(binds)))
    shell = mounts + ' || { echo NOMOUNT; exit 0; }; exec "$0" -c "$QM_CHILD_SCRIPT"'
    env = dict(os.environ, QM_CHILD_SCRIPT=_script(code))
    try:
        done = subprocess.run(
            ["unshare", "-m", "--propagation", "private", "sh", "-c", shell, sys.executable,
             *[str(b) for b in binds]],
            capture_output=True, text=True, env=env, timeout=60)
    except (OSError, subprocess.TimeoutExpired):
        return None
    out = done.stdout.strip()
    if done.returncode != 0 or not out or out == "NOMOUNT":
        return None
    return out.splitlines()[-1]


def run_with_file_size_limit(limit, code):
    """Runs `code` in a child whose writes may not take any file past `limit` bytes
    (a write crossing it is cut short, the next one fails with EFBIG). Returns the report
    line as run_in_mount_namespace does."""

    def limit_files():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

    done = subprocess.run([sys.executable, "-c", _script(code)], capture_output=True, text=True,
                          preexec_fn=limit_files, timeout=60)
    assert done.returncode == 0, done.stderr
    return done.stdout.strip().splitlines()[-1]
