#!/usr/bin/env bash
# Sourced by the other scripts: makes sure the Debian packages the build needs are
# present, finds Python 3.13 and prepares the project's virtual environment in .venv.
set -euo pipefail

QM_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export QM_ROOT
QM_VENV="$QM_ROOT/.venv"
export QM_VENV

qm_apt_packages=(g++ pkg-config libssl-dev libtbb-dev libgtest-dev)

qm_missing_packages() {
  local missing=()
  for p in "${qm_apt_packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  echo "${missing[@]:-}"
}

missing="$(qm_missing_packages)"
if [ -n "$missing" ]; then
  echo "installing Debian packages: $missing"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  # shellcheck disable=SC2086
  apt-get install -y -qq $missing >/dev/null
fi

qm_find_python() {
  if command -v python3.13 >/dev/null 2>&1 && python3.13 -c 'import sys; assert sys.version_info[:2] == (3, 13)' 2>/dev/null; then
    command -v python3.13
    return
  fi
  local root="${PYENV_ROOT:-${HOME:-/root}/.pyenv}"
  local candidate
  for candidate in "$root"/versions/3.13*/bin/python3.13; do
    if [ -x "$candidate" ]; then
      echo "$candidate"
      return
    fi
  done
  if command -v pyenv >/dev/null 2>&1; then
    candidate="$(pyenv root)/versions/$(pyenv versions --bare | grep '^3\.13' | tail -n 1)/bin/python3.13"
    [ -x "$candidate" ] && { echo "$candidate"; return; }
  fi
  echo "Python 3.13 not found (neither python3.13 on the PATH nor a pyenv 3.13)" >&2
  return 1
}

if [ ! -x "$QM_VENV/bin/python" ] || ! "$QM_VENV/bin/python" -c 'import sys; assert sys.version_info[:2] == (3, 13)' 2>/dev/null; then
  rm -rf "$QM_VENV"
  "$(qm_find_python)" -m venv "$QM_VENV"
fi
if ! "$QM_VENV/bin/python" -c 'import scikit_build_core, pytest, cmake, ninja, hypothesis' 2>/dev/null; then
  "$QM_VENV/bin/python" -m pip install -q --disable-pip-version-check \
    "scikit-build-core>=0.10" "pytest>=8" cmake ninja hypothesis
fi
export PATH="$QM_VENV/bin:$PATH"
