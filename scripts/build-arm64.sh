#!/usr/bin/env bash
# Cross-builds the aarch64 (arm64) wheel on an x86_64 Debian machine and repairs it with
# auditwheel, so that the arm64 Abseil libraries the module links travel inside it, as
# scripts/build-dist.sh does for the machine's own wheels. The unrepaired wheel goes to
# build/dist-raw/, the repaired one to dist/; other wheels there are left alone, so this
# runs after build-dist.sh. Needs scripts/setup-arm64.sh first.
# Usage: build-arm64.sh <tools-venv> <py311-venv>
# The tools venv holds requirements-dist.txt; the Python 3.11 venv holds requirements-dev.txt
# (the build backend, and CMake >= 4.5, whose FindPython takes Python_CROSSCOMPILING_EMULATOR).
set -euo pipefail
tools=${1:?tools venv}
venv=${2:?python 3.11 venv}
raw=build/dist-raw
mkdir -p dist "$raw"
rm -f "$raw"/vexmora-*_aarch64.whl dist/vexmora-*_aarch64.whl

"$venv/bin/python" -c 'import sys; assert sys.version_info[:2] == (3, 11), sys.version' || {
  echo "build-arm64: $venv must be a Python 3.11 venv (Debian 12 ships arm64 Python 3.11 only)" >&2
  exit 1
}
command -v aarch64-linux-gnu-g++ >/dev/null || {
  echo "build-arm64: no aarch64 cross compiler; run scripts/setup-arm64.sh (as root) first" >&2
  exit 1
}

# The build runs on the x86_64 interpreter but must describe the arm64 one: Debian's
# libpython3.11-minimal:arm64 ships the target's build-time configuration as a sysconfig
# data module, and _PYTHON_SYSCONFIGDATA_NAME makes sysconfig read it instead of the
# interpreter's own. Only that one module is put on the path (a copy), not the rest of
# Debian's standard library, which belongs to another build of 3.11.
target_sysconfig=$(dpkg -L libpython3.11-minimal:arm64 2>/dev/null \
                   | grep '/_sysconfigdata__aarch64-linux-gnu\.py$' | head -n1 || true)
[ -n "$target_sysconfig" ] || {
  echo "build-arm64: libpython3.11-minimal:arm64 is missing; run scripts/setup-arm64.sh" >&2
  exit 1
}
sysconfig_dir="$PWD/build/arm64-sysconfig"
mkdir -p "$sysconfig_dir"
cp "$target_sysconfig" "$sysconfig_dir/"
export PYTHONPATH="$sysconfig_dir"
export _PYTHON_SYSCONFIGDATA_NAME=_sysconfigdata__aarch64-linux-gnu
# The wheel's platform tag (scikit-build-core and packaging read it from sysconfig's
# platform, which this variable overrides); auditwheel then turns it into manylinux.
export _PYTHON_HOST_PLATFORM=linux-aarch64

# The target's headers: the venv's own include folder is the x86_64 interpreter's, which
# scikit-build-core would otherwise hand to FindPython as Python_INCLUDE_DIR.
include_dir=$("$venv/bin/python" -c 'import sysconfig; print(sysconfig.get_config_var("INCLUDEPY"))')
[ -f "$include_dir/Python.h" ] || {
  echo "build-arm64: no Python.h in $include_dir; install libpython3.11-dev:arm64" >&2
  exit 1
}

# CMP0190 NEW: in cross-compiling mode FindPython takes the Interpreter and Development
# components from the target and runs the interpreter through an "emulator". Here the
# emulator is env: it runs the build machine's interpreter as is, which answers for the
# target through the variables above. Without the policy, FindPython finds no module suffix
# for the target and names the module plain vexmora.so (the stable ABI's is .abi3.so).
"$venv/bin/python" -m pip wheel -q --no-build-isolation --no-deps -w "$raw" \
  -C cmake.define.CMAKE_TOOLCHAIN_FILE="$PWD/cmake/aarch64-linux-gnu.cmake" \
  -C cmake.version=">=4.5" \
  -C cmake.define.CMAKE_POLICY_DEFAULT_CMP0190=NEW \
  -C cmake.define.Python_CROSSCOMPILING_EMULATOR=env \
  -C cmake.define.Python_INCLUDE_DIR="$include_dir" \
  .
unset PYTHONPATH _PYTHON_SYSCONFIGDATA_NAME _PYTHON_HOST_PLATFORM

wheels=("$raw"/vexmora-*-linux_aarch64.whl)
if [ ! -f "${wheels[0]}" ] || [ ${#wheels[@]} -ne 1 ]; then
  echo "build-arm64: expected one linux_aarch64 wheel in $raw, found: $(ls "$raw")" >&2
  exit 1
fi
wheel=${wheels[0]}

# Every shared object in the wheel must be aarch64 code with the target's module suffix:
# a wrongly set up build could hand back an x86_64 module under an aarch64 tag.
"$tools/bin/python" - "$wheel" <<'EOF'
import struct, sys, zipfile
EM_AARCH64 = 183
with zipfile.ZipFile(sys.argv[1]) as archive:
    objects = [n for n in archive.namelist() if n.endswith(".so")]
    assert objects, "no shared objects in the wheel"
    for name in objects:
        head = archive.read(name)[:20]
        assert head[:4] == b"\x7fELF", f"{name}: not an ELF file"
        machine = struct.unpack_from("<H", head, 18)[0]
        assert machine == EM_AARCH64, f"{name}: ELF machine {machine}, not aarch64"
        assert name.endswith(".abi3.so"), f"{name}: not a stable-ABI module name"
    print("build-arm64: aarch64 ELF:", ", ".join(objects))
EOF

# auditwheel's default --plat (auto) takes the architecture from the wheel; naming an
# aarch64 policy explicitly is refused on an x86_64 machine. It finds the arm64 Abseil as
# the loader would: libc6:arm64 adds the aarch64-linux-gnu folders to ld.so.conf.
export PATH="$PWD/$tools/bin:$PATH"
log="$raw/$(basename "$wheel" .whl).repair.log"
"$tools/bin/auditwheel" repair -w dist "$wheel" >"$log" 2>&1 || { cat "$log" >&2; exit 1; }

repaired=(dist/vexmora-*-manylinux_*_aarch64.whl)
[ -f "${repaired[0]}" ] || { cat "$log" >&2; echo "build-arm64: no manylinux aarch64 wheel" >&2; exit 1; }
ls -l "${repaired[@]}"
