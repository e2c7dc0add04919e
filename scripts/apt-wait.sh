#!/usr/bin/env bash
# Runs a package command (apt-get or dpkg) and waits while another apt or dpkg holds the
# locks it needs, for at most VEXMORA_APT_LOCK_WAIT seconds (600) in all; a fresh machine
# may be busy with unattended upgrades for minutes. apt-get waits for dpkg's locks itself
# when given DPkg::Lock::Timeout, but `apt-get update` fails at once on the package lists'
# lock and dpkg on its own, so a failure that names a lock is tried again until the
# deadline (the lock is taken before anything changes). Other failures end it at once.
# Usage: apt-wait.sh apt-get|dpkg <argument>...
set -uo pipefail
limit=${VEXMORA_APT_LOCK_WAIT:-600}
deadline=$((SECONDS + limit))
errors=$(mktemp)
trap 'rm -f "$errors"' EXIT
# C messages: the lock failures below are recognised by their wording.
export LC_ALL=C

said=0
while :; do
  left=$((deadline - SECONDS))
  [ "$left" -gt 0 ] || left=0
  command=("$@")
  if [ "$(basename "$1")" = apt-get ]; then
    command=("$1" -o "DPkg::Lock::Timeout=$left" "${@:2}")
  fi
  # stderr is kept to tell a lock from other failures, and shown after each attempt but
  # the repeats of the waits.
  status=0
  "${command[@]}" 2>"$errors" || status=$?
  if [ "$status" -eq 0 ]; then
    cat "$errors" >&2
    exit 0
  fi
  if ! grep -Eqi 'could not get lock|unable to (acquire|lock)|locked by another process' "$errors"; then
    cat "$errors" >&2
    exit "$status"
  fi
  if [ "$SECONDS" -ge "$deadline" ]; then
    cat "$errors" >&2
    echo "apt-wait: another apt or dpkg still holds the lock after ${limit}s; giving up" >&2
    exit "$status"
  fi
  if [ "$said" -eq 0 ]; then
    cat "$errors" >&2
    echo "apt-wait: another apt or dpkg holds the lock; waiting up to ${limit}s" >&2
    said=1
  fi
  sleep 2
done
