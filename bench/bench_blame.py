"""blame_diff against difflib's SequenceMatcher and against the whole `diff --minimal` process.

Two versions of a file of JSON lines: the new one has a share of its lines changed at
random places (a third replaced, a third deleted, a third new lines inserted; new lines
are new texts). blame_diff takes the two Python lists and returns opcodes; difflib runs
SequenceMatcher(None, a, b, autojunk=False).get_opcodes() on the same lists; diff runs as a
process on the two files written out, its output sent to /dev/null. A second case takes
the changed lines from elsewhere in the file (moved and copied lines), so that every line
has a partner in the other version and the search sees all of them.

    QM_NATIVE_PATH=build/<dir> .venv/bin/python bench/bench_blame.py [--quick]

The 10^6-line cases take about ten minutes, most of it in the diff processes and difflib;
--quick runs the 10^5-line cases alone. bench/myers_bench.cpp times the engine without the
interpreter, with and without setting the unmatched lines aside.
"""

import argparse
import difflib
import itertools
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

from common import best_of, load_native, sentence  # noqa: E402


def make_versions(count, share, seed, reuse):
    rng = random.Random(seed)
    old = [json.dumps({"id": i, "text": sentence(rng, 8), "n": rng.randrange(10**6)},
                      ensure_ascii=False) for i in range(count)]
    fresh = iter(json.dumps({"id": "new-%d" % k, "text": sentence(rng, 8)}, ensure_ascii=False)
                 for k in itertools.count())
    changed = set(rng.sample(range(count), int(count * share)))
    new = []
    # One pass: list.insert and del would each move the whole tail.
    for i, line in enumerate(old):
        if i not in changed:
            new.append(line)
            continue
        other = old[rng.randrange(count)] if reuse else next(fresh)
        kind = rng.randrange(3)
        if kind == 0:
            new.append(other)  # replaced
        elif kind == 2:
            new += (other, line)  # inserted before
    return old, new


def time_diff_process(old_path, new_path, rounds, limit):
    """Best wall time of the whole process, or None when a run exceeds `limit` seconds."""
    def run():
        with open(os.devnull, "wb") as sink:
            rc = subprocess.run(["diff", "--minimal", old_path, new_path], stdout=sink,
                                timeout=limit).returncode
        assert rc in (0, 1)
    try:
        return best_of(run, rounds)[0]
    except subprocess.TimeoutExpired:
        return None


def edits(ops):
    return sum((i2 - i1) + (j2 - j1) for tag, i1, i2, j1, j2 in ops if tag != "equal")


def case(qm, tmp, count, share, reuse, rounds, args):
    old, new = make_versions(count, share, seed=count, reuse=reuse)
    old_path = os.path.join(tmp, "old.jsonl")
    new_path = os.path.join(tmp, "new.jsonl")
    for path, lines in ((old_path, old), (new_path, new)):
        with open(path, "w", encoding="utf-8") as f:
            f.write("\n".join(lines) + "\n")

    native, ops = best_of(lambda: qm.blame_diff(old, new), rounds)
    label = "%d lines, %g%% changed%s" % (count, share * 100, ", moved lines" if reuse else "")
    print(f"{label}: blame_diff {native * 1e3:.1f} ms, {len(ops)} opcodes, "
          f"{edits(ops)} lines deleted or inserted")

    if shutil.which("diff"):
        # The big cases run diff once: it takes minutes there.
        gnu = time_diff_process(old_path, new_path, rounds if count <= 10**5 else 1,
                                args.diff_timeout)
        if gnu is None:
            print(f"  diff --minimal process did not finish in {args.diff_timeout} s")
        else:
            print(f"  diff --minimal process {gnu * 1e3:.1f} ms: "
                  f"blame_diff is {gnu / native:.1f}x faster")

    if count <= args.difflib_limit:
        start = time.perf_counter()
        theirs = difflib.SequenceMatcher(None, old, new, autojunk=False).get_opcodes()
        slow = time.perf_counter() - start
        print(f"  difflib {slow * 1e3:.0f} ms ({edits(theirs)} lines deleted or inserted): "
              f"blame_diff is {slow / native:.1f}x faster")
    else:
        print(f"  difflib not run above {args.difflib_limit} lines (--difflib-limit)")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="only the 10^5-line cases")
    parser.add_argument("--difflib-limit", type=int, default=10**6)
    parser.add_argument("--diff-timeout", type=float, default=1200.0,
                        help="seconds one diff process may take")
    args = parser.parse_args()
    qm = load_native()
    print(f"cores: {os.cpu_count()} (blame_diff runs on the calling thread)")
    with tempfile.TemporaryDirectory() as tmp:
        case(qm, tmp, 10**5, 0.01, False, 5, args)
        case(qm, tmp, 10**5, 0.01, True, 5, args)
        if not args.quick:
            case(qm, tmp, 10**6, 0.10, False, 3, args)
            case(qm, tmp, 10**6, 0.10, True, 1, args)
    sys.stdout.flush()


if __name__ == "__main__":
    main()
