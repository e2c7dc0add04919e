#!/usr/bin/env bash
# Installs the system packages the build and the tests need, if any are missing:
# Abseil (time zones), GoogleTest, Google Benchmark, and a C++ toolchain with CMake.
# With arguments, installs those packages instead (the sanitizer and fuzzing builds name
# clang and its runtimes).
set -euo pipefail
packages=(g++ make cmake libabsl-dev libgtest-dev libbenchmark-dev tzdata)
[ $# -gt 0 ] && packages=("$@")
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# cmake may come from pip rather than Debian; that is fine too.
if [ $# -eq 0 ] && command -v cmake >/dev/null 2>&1; then
  missing=("${missing[@]/cmake}")
fi
missing=($(printf '%s\n' "${missing[@]}" | grep -v '^$' || true))
[ ${#missing[@]} -eq 0 ] && exit 0
if [ "$(id -u)" -eq 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  # Waits (bounded) while another apt or dpkg holds the package locks.
  wait_lock=("$(dirname "$0")/apt-wait.sh")
  "${wait_lock[@]}" apt-get update -qq
  "${wait_lock[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
else
  echo "setup: missing system packages; run:" >&2
  echo "  sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi
