#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer and UndefinedBehaviorSanitizer) and
# runs each for a set time, one after the other. Usage: fuzz.sh <seconds per target> [jobs]
#
# Each target starts from its committed seeds (tests/fuzz/corpus/<target>, read only) and
# grows a working corpus in build/fuzz/corpus/<target>; an input that fails is written to
# build/fuzz/findings/<target>/ and makes this script fail.
set -euo pipefail
seconds=${1:?seconds per target}
jobs=${2:-2}
cd "$(dirname "$0")/.."
build=build/fuzz
targets=(interval_fuzz cron_fuzz cron_differential_fuzz)

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-14 \
  -DVEXMORA_BUILD_MODULE=OFF -DVEXMORA_BUILD_FUZZ=ON -DVEXMORA_SANITIZE=address,undefined >/dev/null
nice cmake --build "$build" -j"$jobs" --target "${targets[@]}"

export ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export ASAN_SYMBOLIZER_PATH=/usr/bin/llvm-symbolizer-14
summary=()
failed=0
for t in "${targets[@]}"; do
  corpus="$build/corpus/$t"
  findings="$build/findings/$t"
  mkdir -p "$corpus" "$findings"
  log="$build/$t.log"
  echo "=== $t: ${seconds}s"
  status=0
  nice "$build/$t" -max_total_time="$seconds" -timeout=30 -print_final_stats=1 \
    -artifact_prefix="$findings/" "$corpus" "tests/fuzz/corpus/$t" >"$log" 2>&1 || status=$?
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
  size=$(find "$corpus" -type f | wc -l)
  found=$(find "$findings" -type f | wc -l)
  line=$(printf '%-24s %12s execs %8s exec/s  corpus %5s files  findings %s' \
    "$t" "${execs:-?}" "${rate:-?}" "$size" "$found")
  echo "$line"
  summary+=("$line")
  if [ "$status" -ne 0 ] || [ "$found" -ne 0 ]; then
    failed=1
    echo "--- $t failed (exit $status); the end of $log:"
    tail -n 40 "$log"
  fi
done
echo
echo "=== fuzzing summary (${seconds}s per target)"
printf '%s\n' "${summary[@]}"
exit "$failed"
