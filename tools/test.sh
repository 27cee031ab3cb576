#!/usr/bin/env bash
# Builds the library and runs every test, twice: in the release configuration
# and under AddressSanitizer + UndefinedBehaviorSanitizer.
#   tools/test.sh [ctest arguments...]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/tools/setup.sh"
jobs=$(nproc)

run() {  # run <build dir> <cmake options...>
  local dir=$1; shift
  cmake -S "$top" -B "$dir" "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && ctest -j "$jobs" --output-on-failure --timeout 300 "${ctest_args[@]}")
}

ctest_args=("$@")
run "$top/build/release" -DCMAKE_BUILD_TYPE=RelWithDebInfo
# The installed-package checks need an uninstrumented library; they ran above.
ctest_args+=(-LE abi)
ASAN_OPTIONS=detect_leaks=0:detect_stack_use_after_return=0 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
run "$top/build/sanitize" -DCMAKE_BUILD_TYPE=Debug -DQUB_SANITIZE=ON
echo "all tests passed (release and sanitizer configurations)"
