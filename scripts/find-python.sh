#!/usr/bin/env bash
# Prints the path of a Python interpreter of the given minor version (e.g. 3.12):
# a pythonX.Y on PATH that really runs, else one of pyenv's installed versions.
set -euo pipefail
want=${1:?usage: find-python.sh X.Y}
if command -v "python$want" >/dev/null 2>&1 && "python$want" -c 'pass' >/dev/null 2>&1; then
  command -v "python$want"
  exit 0
fi
root=$(pyenv root 2>/dev/null || echo "$HOME/.pyenv")
for candidate in $(ls -d "$root"/versions/"$want".* 2>/dev/null | sort -V -r); do
  if [ -x "$candidate/bin/python$want" ]; then
    echo "$candidate/bin/python$want"
    exit 0
  fi
done
echo "find-python.sh: no Python $want found (install it, e.g. 'pyenv install $want')" >&2
exit 1
