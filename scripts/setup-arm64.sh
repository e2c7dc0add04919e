#!/usr/bin/env bash
# Prepares this Debian 12 x86_64 machine for the arm64 wheel (scripts/build-arm64.sh) and its
# emulated tests (scripts/arm64-rootfs.sh, scripts/test-arm64.sh): the aarch64 cross
# compiler, the arm64 Abseil and CPython development files through multiarch, qemu
# user-mode emulation registered with binfmt_misc, and mmdebstrap for the arm64 rootfs
# (with arch-test, which mmdebstrap needs to build for a foreign architecture).
# Idempotent: installs only what is missing and registers only what is not registered.
set -euo pipefail
if [ "$(id -u)" -ne 0 ]; then
  echo "setup-arm64: must run as root (dpkg --add-architecture, apt-get, mounting binfmt_misc)" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive

# libabsl-dev:arm64 and libpython3.11-dev:arm64 come from Debian's arm64 archive, through
# multiarch. Installing them may upgrade a few amd64 packages to the current point release,
# since Multi-Arch: same packages must have the same version on both architectures.
packages=(crossbuild-essential-arm64 libabsl-dev:arm64 libpython3.11-dev:arm64
          qemu-user-static binfmt-support mmdebstrap arch-test file)

updated=0
if ! dpkg --print-foreign-architectures | grep -qx arm64; then
  echo "setup-arm64: adding the arm64 architecture"
  dpkg --add-architecture arm64
  apt-get update -qq
  updated=1
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup-arm64: installing ${missing[*]}"
  [ "$updated" -eq 1 ] || apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# qemu-aarch64 must be registered with binfmt_misc for the kernel to hand arm64 binaries to
# qemu. In a container binfmt_misc may not be mounted; mounting it needs the privilege to
# do so (a privileged container), and the registration is then shared with the host kernel.
binfmt=/proc/sys/fs/binfmt_misc
if [ ! -e "$binfmt/status" ]; then
  mount -t binfmt_misc binfmt_misc "$binfmt" || {
    echo "setup-arm64: cannot mount binfmt_misc at $binfmt (is this container privileged?)" >&2
    exit 1
  }
fi
if [ ! -e "$binfmt/qemu-aarch64" ]; then
  # qemu-user-static's postinst registers only when binfmt_misc was mounted at install time.
  update-binfmts --import qemu-aarch64 >/dev/null 2>&1 || true
fi
update-binfmts --enable qemu-aarch64 >/dev/null 2>&1 || true
if ! grep -qx enabled "$binfmt/qemu-aarch64" 2>/dev/null; then
  echo "setup-arm64: qemu-aarch64 is not enabled in $binfmt (update-binfmts --display qemu-aarch64)" >&2
  exit 1
fi
# The F (fix binary) flag makes the kernel open the interpreter at registration time, so
# that arm64 programs also run inside a chroot that has no qemu of its own.
if ! grep -q '^flags:.*F' "$binfmt/qemu-aarch64"; then
  echo "setup-arm64: qemu-aarch64 is registered without the F flag; chroots need it" >&2
  exit 1
fi
echo "setup-arm64: ready (aarch64 cross compiler, arm64 Abseil and Python 3.11, qemu-aarch64)"
