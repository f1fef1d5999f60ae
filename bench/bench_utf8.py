"""The forms of the UTF-8 range check (scalar, 16-byte, 32-byte) on the same texts in
the same run, as GB/s and ratios against the 16-byte form. The timing is all in the C++
benchmark utf8_bench, which bench/run.sh builds.

Run: bash bench/run.sh utf8   (or QM_BENCH_DIR=build/<dir> .venv/bin/python bench/bench_utf8.py)
"""

import os
import subprocess
import sys


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    bench_dir = os.environ.get("QM_BENCH_DIR", os.path.join(here, "..", "build", "bench"))
    subprocess.run([os.path.join(bench_dir, "utf8_bench"), *sys.argv[1:]], check=True)


if __name__ == "__main__":
    main()
