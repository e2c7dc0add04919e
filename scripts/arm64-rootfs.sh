#!/usr/bin/env bash
# Makes a minimal Debian 12 arm64 root filesystem in <dir> for the emulated tests
# (scripts/test-arm64.sh): Python 3.11 with venv and pip support, pytest, and the time zone
# data that zoneinfo and Abseil read. It deliberately has no Abseil, so that a test run in it
# can only load the libraries bundled in the wheel. Made once: a rootfs that is complete
# (its stamp names the same package set) is reused as is.
# Usage: arm64-rootfs.sh <dir>      (root; run scripts/setup-arm64.sh first)
# VEXMORA_ARM64_MIRRORS: mmdebstrap MIRROR arguments, space-separated (default: Debian's
# own mirror, with bookworm-updates and bookworm-security added by mmdebstrap).
set -euo pipefail
dir=${1:?usage: arm64-rootfs.sh <dir>}
[ "$(id -u)" -eq 0 ] || { echo "arm64-rootfs: must run as root (chroot, mounts)" >&2; exit 1; }
command -v mmdebstrap >/dev/null || { echo "arm64-rootfs: run scripts/setup-arm64.sh first" >&2; exit 1; }

# Everything the two test suites import comes from the standard library, except pytest;
# Debian's python3-pytest serves, seen from the test venv through --system-site-packages.
packages=python3,python3-venv,python3-pytest,tzdata
stamp="$dir/.vexmora-rootfs"

mounted_below() { findmnt -rn -o TARGET | grep -q "^$(readlink -f "$1")\(/\|$\)"; }

if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$packages" ]; then
  echo "arm64-rootfs: reusing $dir"
  exit 0
fi
# Half-made or made for another package set: start over, but never remove a tree that
# still has something mounted below it (a test run that was killed before its clean-up).
for d in "$dir" "$dir.partial"; do
  if [ -e "$d" ]; then
    if mounted_below "$d"; then
      echo "arm64-rootfs: $d has mounts below it; unmount them first (findmnt -R $d)" >&2
      exit 1
    fi
    rm -rf "$d"
  fi
done

# Built beside the target and renamed when done, so an interrupted build never looks done.
# shellcheck disable=SC2086  # the mirrors are separate arguments
mmdebstrap --quiet --variant=apt --architectures=arm64 --include="$packages" \
  bookworm "$dir.partial" ${VEXMORA_ARM64_MIRRORS:-}

# The check runs arm64 binaries under qemu through binfmt: it proves the emulation too.
chroot "$dir.partial" /usr/bin/python3 -c '
import platform, venv, ensurepip, pytest, zoneinfo
assert platform.machine() == "aarch64", platform.machine()
zoneinfo.ZoneInfo("Europe/Berlin")
print("arm64-rootfs: Python", platform.python_version(), "on", platform.machine(),
      "with pytest", pytest.__version__)'
if compgen -G "$dir.partial/usr/lib/aarch64-linux-gnu/libabsl_*" >/dev/null; then
  echo "arm64-rootfs: the rootfs has a system Abseil; the tests could not tell it apart" >&2
  exit 1
fi
echo "$packages" >"$dir.partial/.vexmora-rootfs"
mv "$dir.partial" "$dir"
echo "arm64-rootfs: made $dir ($(du -sh "$dir" | cut -f1))"
