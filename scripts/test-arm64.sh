#!/usr/bin/env bash
# shellcheck disable=SC2317  # the steps' functions are called through step()
# Tests the arm64 wheel on this x86_64 machine, under qemu user-mode emulation: installs it
# into a fresh venv inside the arm64 rootfs (scripts/arm64-rootfs.sh), runs the smoke job of
# tests/dist/test_dist.py (and checks that the Abseil it loaded is the wheel's own, from
# vexmora.libs/: the rootfs has none), then tests/python and tests/plus, each in a pytest run
# of its own (each folder has its own conftest). Goes on after a failing step and exits
# non-zero if any failed. Run from the repository root, as root.
# Usage: test-arm64.sh <rootfs> <wheel>
# PYTEST_ADDOPTS is passed on to the pytest runs (e.g. -k fork); the timeouts in seconds are
# VEXMORA_ARM64_SMOKE_TIMEOUT and VEXMORA_ARM64_SUITE_TIMEOUT.
set -euo pipefail
rootfs=$(readlink -f "${1:?usage: test-arm64.sh <rootfs> <wheel>}")
wheel=$(readlink -f "${2:?usage: test-arm64.sh <rootfs> <wheel>}")
[ "$(id -u)" -eq 0 ] || { echo "test-arm64: must run as root (mounts, chroot)" >&2; exit 1; }
[ -f tests/dist/test_dist.py ] || { echo "test-arm64: run from the repository root" >&2; exit 1; }
[ -f "$rootfs/.vexmora-rootfs" ] || { echo "test-arm64: $rootfs is no complete rootfs; run scripts/arm64-rootfs.sh" >&2; exit 1; }
case $(basename "$wheel") in
  vexmora-*_aarch64.whl) [ -f "$wheel" ] || { echo "test-arm64: no file $wheel" >&2; exit 1; } ;;
  *) echo "test-arm64: $wheel is not an aarch64 vexmora wheel" >&2; exit 1 ;;
esac
if compgen -G "$rootfs/usr/lib/aarch64-linux-gnu/libabsl_*" >/dev/null; then
  echo "test-arm64: the rootfs has a system Abseil; it could hide a wheel that lacks its own" >&2
  exit 1
fi

# Everything else runs in a private mount namespace: the mounts below exist only there and
# go away with its last process, also when this script is killed, so no stale bind mount of
# the checkout can be left inside the rootfs (where rm -rf of the rootfs would reach it).
if [ "${VEXMORA_ARM64_NAMESPACE:-}" != "$$" ]; then
  # shellcheck disable=SC2016  # $$, $0 and $@ are the inner shell's
  exec unshare --mount --propagation private \
    bash -c 'export VEXMORA_ARM64_NAMESPACE=$$; exec "$0" "$@"' "$0" "$rootfs" "$wheel"
fi

mount -t proc proc "$rootfs/proc"
mount --rbind /dev "$rootfs/dev"             # /dev/null, /dev/urandom, /dev/shm (semaphores)
mount -t tmpfs -o mode=1777 tmpfs "$rootfs/tmp"  # the venv, pytest's tmp_path: fresh each run
# The checkout, read-only: the emulated runs can read the tests but change nothing in it.
mkdir -p "$rootfs/repo"
mount --bind "$PWD" "$rootfs/repo"
mount -o remount,bind,ro "$rootfs/repo"
cp "$wheel" "$rootfs/tmp/"

# Runs a command in the rootfs with a clean environment and a deadline; timeout signals the
# command's whole process group, so a hung emulated test and its children all end.
extra_env=()
[ -z "${PYTEST_ADDOPTS:-}" ] || extra_env+=("PYTEST_ADDOPTS=$PYTEST_ADDOPTS")
in_rootfs() {
  local seconds=$1
  shift
  timeout --kill-after=30 "$seconds" chroot "$rootfs" /usr/bin/env -i \
    PATH=/tmp/venv/bin:/usr/bin:/bin HOME=/root LANG=C.UTF-8 TMPDIR=/tmp \
    PYTHONDONTWRITEBYTECODE=1 "${extra_env[@]}" "$@"
}

report=()
failed=0
step() {  # step <name> <timeout> <command>...: runs and times one step
  local name=$1 started=$SECONDS status=0
  shift
  echo "=== $name"
  "$@" || status=$?
  report+=("$name: $((SECONDS - started)) s, $([ $status -eq 0 ] && echo ok || echo "FAILED (exit $status)")")
  [ $status -eq 0 ] || failed=1
  return $status
}

# pip installs the wheel as a user would, offline; Debian's pytest is seen from the venv.
install_wheel() {
  in_rootfs 900 /usr/bin/python3 -m venv --system-site-packages /tmp/venv &&
    in_rootfs 900 /tmp/venv/bin/python -m pip install -q --no-index --no-deps \
      --disable-pip-version-check "/tmp/$(basename "$wheel")"
}

# The smoke code is tests/dist/test_dist.py's SMOKE, read from there (not copied), run in a
# fresh interpreter outside the checkout; its report names every libabsl_ file mapped.
smoke() {
  in_rootfs 300 /tmp/venv/bin/python -c \
    'import sys; sys.path.insert(0, "/repo/tests/dist"); import test_dist
open("/tmp/smoke.py", "w").write(test_dist.SMOKE)' || return 1
  local out version
  out=$(in_rootfs "${VEXMORA_ARM64_SMOKE_TIMEOUT:-600}" /tmp/venv/bin/python /tmp/smoke.py) || return 1
  echo "$out"
  version=$(sed -n 's/^version = "\(.*\)"$/\1/p' pyproject.toml | head -n1)
  grep -qx "version $version" <<<"$out" || { echo "smoke: not version $version" >&2; return 1; }
  grep -Eq '^runs [1-9]' <<<"$out" || { echo "smoke: the vexmora job did not run" >&2; return 1; }
  grep -Eq '^plus [1-9]' <<<"$out" || { echo "smoke: the vexmora_plus job did not run" >&2; return 1; }
  local absl
  absl=$(sed -n 's/^absl //p' <<<"$out" | tr ' ' '\n' | grep -v '^$' || true)
  [ -n "$absl" ] || { echo "smoke: no libabsl_ mapped" >&2; return 1; }
  if grep -v '/vexmora\.libs/libabsl_' <<<"$absl"; then
    echo "smoke: the Abseil above is not the wheel's own" >&2
    return 1
  fi
}

suite() {  # one pytest run from the checkout's root, so its pyproject settings apply
  # shellcheck disable=SC2016  # $1 is the inner shell's
  in_rootfs "${VEXMORA_ARM64_SUITE_TIMEOUT:-3600}" /bin/sh -c \
    'cd /repo && exec python -m pytest -q -rs -p no:cacheprovider "$1"' sh "$1"
}

step "install the wheel into a fresh venv" install_wheel || { printf '%s\n' "${report[@]}"; exit 1; }
step "smoke job" smoke || true
step "pytest tests/python" suite tests/python || true
step "pytest tests/plus" suite tests/plus || true

echo "=== test-arm64 ($(basename "$wheel"), under qemu-aarch64)"
printf '%s\n' "${report[@]}"
exit $failed
