#!/usr/bin/env bash
# Creates bench/.venv (Python 3.11) with the peer schedulers and plotting tools, then
# (re)installs vexmora from this working tree so the benchmarks measure the current code.
# Usage: bench/setup.sh        (idempotent; the requirements are installed once per change)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
venv="$here/.venv"
python=$("$root/scripts/find-python.sh" "${BENCH_PY:-3.11}")

if [ ! -x "$venv/bin/python" ]; then
  echo "bench: creating $venv with $python"
  "$python" -m venv "$venv"
fi
stamp="$venv/.bench-requirements"
if [ ! -f "$stamp" ] || [ "$here/requirements.txt" -nt "$stamp" ]; then
  "$venv/bin/python" -m pip install -q --upgrade pip
  "$venv/bin/python" -m pip install -q -r "$here/requirements.txt"
  touch "$stamp"
fi

# A build tree of its own, so this never disturbs the development build under build/.
echo "bench: installing vexmora from $root"
"$venv/bin/python" -m pip install -q --force-reinstall --no-deps \
  -C build-dir="$venv/vexmora-build" "$root"
"$venv/bin/python" -c 'import vexmora, sys; print("bench: vexmora from", vexmora.__file__, "on Python", sys.version.split()[0])'

# The firing benchmark's floor (bench/floor.cc): a minimal native timer, built against the
# environment's Python with the flags Python itself was built with.
"$venv/bin/python" - "$here/floor.cc" <<'PY'
import os, subprocess, sys, sysconfig
source = sys.argv[1]
target = os.path.join(sysconfig.get_paths()["platlib"],
                      "_vexmora_floor" + sysconfig.get_config_var("EXT_SUFFIX"))
if not os.path.exists(target) or os.path.getmtime(target) < os.path.getmtime(source):
    subprocess.run([os.environ.get("CXX", "g++"), "-std=c++20", "-O2", "-shared", "-fPIC",
                    "-I" + sysconfig.get_paths()["include"], source, "-o", target, "-pthread"],
                   check=True)
    print("bench: built", os.path.basename(target))
PY
