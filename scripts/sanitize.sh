#!/usr/bin/env bash
# The sanitizer runs. Usage: sanitize.sh <python> [cpp|tsan|python ...] (default: all three)
#
#   cpp     every C++ test (unit and concurrency) built with g++ under AddressSanitizer,
#           LeakSanitizer and UndefinedBehaviorSanitizer                    (build/san-cpp)
#   tsan    the concurrency tests built with clang under ThreadSanitizer   (build/tsan)
#   python  the module built with g++ under AddressSanitizer and UndefinedBehaviorSanitizer,
#           in its own virtual environment (.venv-san, build/san), and the whole pytest suite
#           run against it by an uninstrumented interpreter that preloads the runtimes
#
# Every report aborts the process that made it, so a clean exit means no report.
set -euo pipefail
python=${1:?python}
shift
parts=("$@")
[ ${#parts[@]} -eq 0 ] && parts=(cpp tsan python)
cd "$(dirname "$0")/.."
jobs=${JOBS:-2}

export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
export ASAN_SYMBOLIZER_PATH=/usr/bin/llvm-symbolizer-14
export TSAN_SYMBOLIZER_PATH=/usr/bin/llvm-symbolizer-14

for part in "${parts[@]}"; do
  case "$part" in
    cpp)
      echo "=== C++ tests under AddressSanitizer + UndefinedBehaviorSanitizer"
      cmake -S . -B build/san-cpp -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEXMORA_BUILD_MODULE=OFF \
        -DVEXMORA_BUILD_TESTS=ON -DVEXMORA_SANITIZE=address,undefined >/dev/null
      nice cmake --build build/san-cpp -j"$jobs"
      ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1 \
        ctest --test-dir build/san-cpp --output-on-failure -j"$jobs"
      ;;
    tsan)
      echo "=== concurrency tests under ThreadSanitizer"
      cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-14 \
        -DVEXMORA_BUILD_MODULE=OFF -DVEXMORA_BUILD_TESTS=ON -DVEXMORA_SANITIZE=thread >/dev/null
      nice cmake --build build/tsan -j"$jobs" --target vexmora_concurrency_tests
      build/tsan/vexmora_concurrency_tests
      ;;
    python)
      echo "=== Python tests against the module under AddressSanitizer + UndefinedBehaviorSanitizer"
      scripts/setup-venv.sh "$python" .venv-san
      nice .venv-san/bin/python -m pip install -q --no-build-isolation --no-deps \
        --config-settings=build-dir=build/san \
        --config-settings=cmake.build-type=RelWithDebInfo \
        --config-settings=cmake.define.VEXMORA_SANITIZE=address,undefined .
      # The interpreter is not instrumented, so the runtimes are preloaded (ASan must come
      # first). Every Python allocation goes through malloc, so that ASan also watches the
      # objects the module handles (a reference dropped once too often is then a
      # use-after-free report, not silent corruption). Leak checking stays off: the
      # interpreter deliberately leaves much of its memory to the process's exit.
      # Child interpreters started by the tests inherit all of this.
      #
      # Left out: the test that starts workers under an address-space limit until thread
      # creation fails. There the sanitizer's own per-thread allocation fails first, and it
      # ends the process instead of letting pthread_create report the error.
      # The vexmora_plus tests run on their own: their folder has a conftest of its own.
      export LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libubsan.so)"
      export ASAN_OPTIONS=halt_on_error=1:detect_leaks=0 PYTHONMALLOC=malloc
      .venv-san/bin/python -m pytest -q -p no:cacheprovider tests/python \
        --deselect tests/python/test_lifecycle.py::test_background_pool_failure_is_reported_on_stderr
      .venv-san/bin/python -m pytest -q -p no:cacheprovider tests/plus
      unset LD_PRELOAD ASAN_OPTIONS PYTHONMALLOC
      ;;
    *)
      echo "sanitize.sh: unknown part '$part'" >&2
      exit 2
      ;;
  esac
done
