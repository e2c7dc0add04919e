#!/usr/bin/env bash
# Runs a command with the system's Abseil shared libraries made invisible to the dynamic
# loader: in a private mount namespace, every folder that holds libabsl_* files gets an
# overlay whose upper layer whites those files out. The folders are those the loader
# searches by default or through ld.so.cache. Needs root (or CAP_SYS_ADMIN).
# Usage: without-system-absl.sh <scratch-dir> <command> [args...]
set -euo pipefail
scratch=${1:?scratch dir}
shift
[ $# -gt 0 ] || { echo "usage: $0 <scratch-dir> <command> [args...]" >&2; exit 2; }

dirs=$( { ldconfig -p 2>/dev/null | sed -n 's/.*=> \(.*\)\/libabsl_[^/]*$/\1/p'
          ls -d /lib /lib64 /usr/lib /usr/lib64 /usr/local/lib /lib/*-linux-gnu \
                /usr/lib/*-linux-gnu 2>/dev/null; } | sort -u)

script='set -e'
n=0
for d in $dirs; do
  real=$(readlink -f "$d")
  compgen -G "$real/libabsl_*" >/dev/null || continue
  n=$((n + 1))
  upper="$scratch/upper$n" work="$scratch/work$n"
  mkdir -p "$upper" "$work"
  for f in "$real"/libabsl_*; do
    mknod "$upper/$(basename "$f")" c 0 0   # an overlay whiteout: the entry disappears
  done
  script+="; mount -t overlay overlay -o lowerdir=$real,upperdir=$upper,workdir=$work $real"
done
script+='; exec "$@"'
exec unshare --mount --propagation private bash -c "$script" without-system-absl "$@"
