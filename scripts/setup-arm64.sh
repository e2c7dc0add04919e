#!/usr/bin/env bash
# Prepares this Debian 12 x86_64 machine for the arm64 wheel (scripts/build-arm64.sh) and its
# emulated tests (scripts/arm64-rootfs.sh, scripts/test-arm64.sh): the aarch64 cross
# compiler, the arm64 Abseil and CPython development files through multiarch, qemu
# user-mode emulation registered with binfmt_misc, and mmdebstrap for the arm64 rootfs
# (with arch-test, which mmdebstrap needs to build for a foreign architecture).
# Idempotent: installs only what is missing and registers only what is not registered; says
# what it will install (and upgrade) before it does (below).
set -euo pipefail
if [ "$(id -u)" -ne 0 ]; then
  echo "setup-arm64: must run as root (dpkg --add-architecture, apt-get, mounting binfmt_misc)" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
here=$(cd "$(dirname "$0")" && pwd)
wait_lock=("$here/apt-wait.sh")  # another apt or dpkg may hold the locks for a while

# libabsl-dev:arm64 and libpython3.11-dev:arm64 come from Debian's arm64 archive, through
# multiarch. A Multi-Arch: same library must have the same version on both architectures, so
# an arm64 library at the archive's newest version upgrades its amd64 twin (libc6, libssl3,
# libpython3.11, ...) when the host is behind. This script installs only what is missing,
# holds each arm64 library at its amd64 twin's installed version where the archive still has
# it, says everything it will install and upgrade before it changes anything, and upgrades
# installed packages only with VEXMORA_ARM64_UPGRADES=yes.
packages=(crossbuild-essential-arm64 libabsl-dev:arm64 libpython3.11-dev:arm64
          qemu-user-static binfmt-support mmdebstrap arch-test file)
allow_upgrades=${VEXMORA_ARM64_UPGRADES:-no}

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

# What `apt-get install` of the missing packages would do, with apt options "$@": sets
# `pins` (arm64 libraries held at their amd64 twins' versions), `new` (packages to install)
# and `upgrades` (installed packages it would upgrade, "name old -> new").
plan() {
  local simulated round added u name old
  simulated=$(mktemp)
  pins=()
  for round in 1 2 3 4 5 6 7 8; do
    apt-get "$@" -s install --no-install-recommends "${missing[@]}" "${pins[@]}" >"$simulated" ||
      { cat "$simulated" >&2; rm -f "$simulated"; return 1; }
    # Inst name [installed] (candidate ...): an upgrade; Inst name (candidate ...): new.
    mapfile -t upgrades < <(awk '$1 == "Inst" && $3 ~ /^\[/ {
      print $2, substr($3, 2, length($3) - 2), "->", substr($4, 2) }' "$simulated")
    mapfile -t new < <(awk '$1 == "Inst" && $3 !~ /^\[/ { print $2 }' "$simulated")
    [ ${#upgrades[@]} -gt 0 ] || break
    # An upgrade whose arm64 twin is in the plan and still available at the installed
    # version: hold the twin there and plan again (that may spare the packages that
    # depend on this one, too).
    local twins=()
    for u in "${upgrades[@]}"; do
      name=${u%% *}
      grep -q "^Inst ${name%%:*}:arm64 " "$simulated" && twins+=("${name%%:*}:arm64")
    done
    [ ${#twins[@]} -gt 0 ] || break
    local available
    available=$(apt-cache "$@" madison "${twins[@]}" |
                awk -F'|' '{ gsub(/ /, "", $1); gsub(/ /, "", $2); print $1 "=" $2 }')
    added=0
    for u in "${upgrades[@]}"; do
      read -r name old _ <<<"$u"
      local pin="${name%%:*}:arm64=$old"
      if grep -qxF "$pin" <<<"$available" && ! printf '%s\n' "${pins[@]}" | grep -qxF "$pin"; then
        pins+=("$pin")
        added=1
      fi
    done
    [ "$added" -eq 1 ] || break
  done
  rm -f "$simulated"
}

say_plan() {  # with the apt options of the plan
  local size
  size=$(apt-cache "$@" show --no-all-versions "${new[@]}" 2>/dev/null |
         awk '/^Installed-Size:/ { kib += $2 } END { printf "%.0f", kib / 1024 }')
  echo "setup-arm64: apt would install ${#new[@]} packages (${size} MB installed):"
  printf '%s\n' "${new[@]}" | sort | paste -sd' ' | fmt -w 88 | sed 's/^/    /'
  if [ ${#upgrades[@]} -gt 0 ]; then
    echo "setup-arm64: and upgrade ${#upgrades[@]} installed packages, whose versions the archive no"
    echo "longer has for arm64 (an arm64 library must match its amd64 twin's version):"
    printf '    %s\n' "${upgrades[@]}"
  fi
}

if [ ${#missing[@]} -gt 0 ]; then
  native=$(dpkg --print-architecture)
  if ! dpkg --print-foreign-architectures | grep -qx arm64; then
    # The plan is made in a scratch copy of apt's lists that knows arm64, so that nothing on
    # this machine changes before it has been said.
    echo "setup-arm64: missing ${missing[*]}; asking apt what installing them takes"
    scratch=$(mktemp -d)
    trap 'rm -rf "$scratch"' EXIT
    mkdir -p "$scratch/lists/partial" "$scratch/cache/archives/partial"
    scratch_options=(-o "Dir::State::Lists=$scratch/lists" -o "Dir::Cache=$scratch/cache"
                     -o Dir::Cache::pkgcache= -o Dir::Cache::srcpkgcache=
                     -o "APT::Architectures::=$native" -o APT::Architectures::=arm64
                     -o Acquire::Languages=none)
    apt-get "${scratch_options[@]}" -o APT::Sandbox::User=root update -qq
    plan "${scratch_options[@]}"
    echo "setup-arm64: this adds the arm64 architecture to dpkg (dpkg --add-architecture arm64;"
    echo "apt then fetches arm64 package lists too)"
    say_plan "${scratch_options[@]}"
  else
    "${wait_lock[@]}" apt-get update -qq
    plan
    say_plan
  fi
  if [ ${#upgrades[@]} -gt 0 ] && [ "$allow_upgrades" != yes ]; then
    echo "setup-arm64: stopping; nothing was changed. Upgrade the host first (apt-get upgrade), or" >&2
    echo "allow these upgrades: make dist-aarch64 ARM64_UPGRADES=yes" >&2
    exit 1
  fi
  if ! dpkg --print-foreign-architectures | grep -qx arm64; then
    echo "setup-arm64: adding the arm64 architecture"
    "${wait_lock[@]}" dpkg --add-architecture arm64
    "${wait_lock[@]}" apt-get update -qq
    # The same question against the lists just fetched: an archive that moved on in between
    # may want more.
    plan
    if [ ${#upgrades[@]} -gt 0 ] && [ "$allow_upgrades" != yes ]; then
      say_plan
      echo "setup-arm64: the archive changed meanwhile; stopping and removing the arm64 architecture" >&2
      "${wait_lock[@]}" dpkg --remove-architecture arm64
      exit 1
    fi
  fi
  echo "setup-arm64: installing ${missing[*]}${pins[*]:+ (holding ${pins[*]})}"
  "${wait_lock[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" "${pins[@]}"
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
