#!/usr/bin/env bash
# Creates (or refreshes) a virtual environment for one interpreter and installs the Python
# build and test tools into it.  Usage: setup-venv.sh <python> <venv-dir> [<requirements>...]
set -euo pipefail
python=${1:?python}
venv=${2:?venv dir}
if [ ! -x "$venv/bin/python" ]; then
  "$python" -m venv "$venv"
fi
stamp="$venv/.vexmora-tools"
if [ ! -f "$stamp" ] || [ requirements-dev.txt -nt "$stamp" ]; then
  "$venv/bin/python" -m pip install -q --upgrade pip
  "$venv/bin/python" -m pip install -q -r requirements-dev.txt
  touch "$stamp"
fi
# Further requirement files given after the venv (e.g. requirements-dist.txt), each with a
# stamp of its own.
for reqs in "${@:3}"; do
  stamp="$venv/.vexmora-$(basename "$reqs" .txt)"
  if [ ! -f "$stamp" ] || [ "$reqs" -nt "$stamp" ]; then
    "$venv/bin/python" -m pip install -q -r "$reqs"
    touch "$stamp"
  fi
done
