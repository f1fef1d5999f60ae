#!/usr/bin/env bash
# Builds the module into the virtual environment and runs the end-to-end example.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
cd "$QM_ROOT"
python -m pip install -q --disable-pip-version-check --no-build-isolation \
  -Cbuild-dir=build/wheel .
python examples/example.py
