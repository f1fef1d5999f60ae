"""blame_diff against difflib's SequenceMatcher and against the whole `diff --minimal` process.

The diff pairs of data lines (about 1.4 KB each) that ../shared/peers/gen_data.py writes:
10^5 lines with 1% changed and 10^6 lines with 10% changed (runs of one to three lines
changed, inserted or deleted). Both files are read with readlines(), as diff_peers.py
reads them; blame_diff and difflib's SequenceMatcher(None, a, b, autojunk=False)
.get_opcodes() take the same two lists in this process, and `diff --minimal` runs as a
whole process on the two files, its output sent to /dev/null. The sides run round by
round, interleaved, the same number of rounds each; min and median are printed. Beside
each pair, blame_diff(a, a) and blame_diff(a, a copy of a made of new str objects).

    QM_PEERS=../shared/peers QM_BENCH_DATA=... QM_NATIVE_PATH=build/bench \\
        .venv/bin/python bench/bench_blame.py [--quick]

--quick runs the 10^5-line pair alone; the 10^6-line pair takes some minutes a round,
most of it in difflib and diff. Without ../shared/peers the bench says so and skips.
bench/myers_bench.cpp times the engine alone, without the interpreter.
"""

import argparse
import difflib
import os
import shutil
import subprocess
import sys

from common import diff_pair, interleaved, load_native, report, require_peers, warm


def edits(ops):
    return sum((i2 - i1) + (j2 - j1) for tag, i1, i2, j1, j2 in ops if tag != "equal")


def read_lines(path):
    with open(path, encoding="utf-8") as f:
        return f.readlines()


def case(qm, n, frac, rounds, diff_timeout):
    base, new = diff_pair(n, frac)
    warm(base)
    warm(new)
    a, b = read_lines(base), read_lines(new)
    print(f"{n} lines, {frac:g} changed: {len(a)} -> {len(b)} lines of "
          f"{sum(map(len, a)) / len(a):.0f} characters, {rounds} rounds")
    results = {}

    def native():
        results["blame_diff"] = qm.blame_diff(a, b)

    def peer():
        results["difflib"] = difflib.SequenceMatcher(None, a, b, autojunk=False).get_opcodes()

    sides = {"blame_diff": native, "difflib autojunk=False": peer}
    if shutil.which("diff"):
        def minimal():
            with open(os.devnull, "wb") as sink:
                rc = subprocess.run(["diff", "--minimal", base, new], stdout=sink,
                                    timeout=diff_timeout).returncode
            assert rc in (0, 1)
        sides["diff --minimal process"] = minimal
    else:
        print("  diff is not installed: its process is not timed")
    report(interleaved(sides, rounds), "blame_diff")
    print(f"  edit lines: blame_diff {edits(results['blame_diff'])}, "
          f"difflib {edits(results['difflib'])}")
    del results["difflib"]

    # The same list twice, and against the same texts held by other str objects.
    copy = [s.encode().decode() for s in a]
    same = {"blame_diff(a, a)": lambda: qm.blame_diff(a, a),
            "blame_diff(a, copy of a)": lambda: qm.blame_diff(a, copy)}
    if n <= 10**5:
        same["difflib(a, a)"] = lambda: difflib.SequenceMatcher(
            None, a, a, autojunk=False).get_opcodes()
    report(interleaved(same, max(rounds, 5)), "blame_diff(a, a)")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="only the 10^5-line pair")
    parser.add_argument("--rounds", type=int, default=5, help="rounds of the 10^5-line pair")
    parser.add_argument("--big-rounds", type=int, default=3, help="rounds of the 10^6-line pair")
    parser.add_argument("--diff-timeout", type=float, default=1800.0,
                        help="seconds one diff process may take")
    args = parser.parse_args()
    require_peers("bench_blame")
    qm = load_native()
    print(f"cores: {os.cpu_count()} (every side runs on one thread)")
    case(qm, 10**5, 0.01, args.rounds, args.diff_timeout)
    if not args.quick:
        case(qm, 10**6, 0.1, args.big_rounds, args.diff_timeout)
    sys.stdout.flush()


if __name__ == "__main__":
    main()
