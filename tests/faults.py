"""Running one module call in a child process under a fault: a bind mount that makes a
rename onto (or the removal of) a file fail, a file-size limit that makes a write fail
part-way, a call that may block, or a preloaded shim of file operations that kills the
child at a rename or truncates a file the moment it is mapped. All work as root, where
permission bits do not stop anything."""

import atexit
import functools
import os
import resource
import shutil
import signal
import subprocess
import sys
import tempfile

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


def run_child(code, timeout=20, env=None):
    """Runs `code` in a child and returns (returncode, report line), the line as
    run_in_mount_namespace gives it or None when the child printed none (it was killed).
    A child still running after `timeout` seconds, blocked, is killed and gives
    (None, None). `env` adds variables to the child's environment."""
    child_env = dict(os.environ, **(env or {}))
    try:
        done = subprocess.run([sys.executable, "-c", _script(code)], capture_output=True,
                              text=True, env=child_env, timeout=timeout)
    except subprocess.TimeoutExpired:
        return None, None
    lines = done.stdout.strip().splitlines()
    return done.returncode, lines[-1] if lines else None


# A shim of file operations for LD_PRELOAD. QM_SHIM_KILL_AT_RENAME=<suffix>: a rename
# onto a path ending in <suffix> kills the process first, as a kill between a
# temporary's write and its rename would. QM_SHIM_TRUNCATE_MAPPED=<text>: a file whose
# path holds <text> is truncated to nothing right after it is mapped, as another process
# truncating it during the call would.
_SHIM_SOURCE = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/types.h>
#include <unistd.h>

static int ends_with(const char* s, const char* suffix) {
  size_t n = strlen(s), m = strlen(suffix);
  return n >= m && strcmp(s + n - m, suffix) == 0;
}

int rename(const char* from, const char* to) {
  const char* at = getenv("QM_SHIM_KILL_AT_RENAME");
  if (at && *at && ends_with(to, at)) kill(getpid(), SIGKILL);
  int (*real)(const char*, const char*) = (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "rename");
  return real(from, to);
}

static void truncate_if_named(int fd) {
  const char* name = getenv("QM_SHIM_TRUNCATE_MAPPED");
  if (!name || !*name || fd < 0) return;
  char link[64], path[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, path, sizeof path - 1);
  if (n <= 0) return;
  path[n] = 0;
  if (strstr(path, name)) (void)truncate(path, 0);
}

typedef void* (*mmap_fn)(void*, size_t, int, int, int, off_t);

static void* mapped(const char* real_name, void* addr, size_t len, int prot, int flags, int fd,
                    off_t off) {
  mmap_fn real = (mmap_fn)dlsym(RTLD_NEXT, real_name);
  void* p = real(addr, len, prot, flags, fd, off);
  if (p != MAP_FAILED) truncate_if_named(fd);
  return p;
}

void* mmap(void* addr, size_t len, int prot, int flags, int fd, off_t off) {
  return mapped("mmap", addr, len, prot, flags, fd, off);
}

void* mmap64(void* addr, size_t len, int prot, int flags, int fd, off_t off) {
  return mapped("mmap64", addr, len, prot, flags, fd, off);
}
"""


@functools.cache
def file_shim():
    """The path of the shim, built once per run; None when no C compiler is at hand."""
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        return None
    where = tempfile.mkdtemp(prefix="qm_shim.")
    atexit.register(shutil.rmtree, where, True)
    source = os.path.join(where, "shim.c")
    with open(source, "w") as f:
        f.write(_SHIM_SOURCE)
    library = os.path.join(where, "shim.so")
    done = subprocess.run([compiler, "-shared", "-fPIC", "-O1", "-o", library, source, "-ldl"],
                          capture_output=True, text=True)
    return library if done.returncode == 0 else None


def run_with_shim(code, **settings):
    """Runs `code` in a child with the shim preloaded (after any library already
    preloaded, such as a sanitizer's runtime, which must come first) and the shim's
    `settings` (QM_SHIM_... = value) in its environment. Returns what run_child returns,
    or None when the shim cannot be built."""
    shim = file_shim()
    if shim is None:
        return None
    preload = " ".join(filter(None, [os.environ.get("LD_PRELOAD"), shim]))
    return run_child(code, env=dict(settings, LD_PRELOAD=preload))
