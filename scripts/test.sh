#!/usr/bin/env bash
# Installs what is needed, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test; prints the wall time of
# each phase at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$(pwd)
phase_start=$(date +%s)
phases=()
phase_end() {
  local now
  now=$(date +%s)
  phases+=("$1: $((now - phase_start)) s")
  phase_start=$now
}
report() {
  local rc=$?
  local p
  for p in "${phases[@]}"; do echo "phase $p"; done
  return $rc
}
trap report EXIT

bash scripts/install-deps.sh
phase_end install

BUILD=${TALVENOR_TEST_BUILD:-build-test}
cores=$(nproc)
generator=()
if command -v ninja >/dev/null 2>&1 && [ ! -f "$BUILD/Makefile" ]; then
  generator=(-G Ninja)
fi
# Benchmarks build optimised on their own (bench/run); the test build leaves
# them out.
cmake -S . -B "$BUILD" "${generator[@]}" -DCMAKE_BUILD_TYPE=Debug -DTALVENOR_SANITIZE=ON \
  -DTALVENOR_TESTS=ON -DTALVENOR_BENCH=OFF
cmake --build "$BUILD" -j"$cores"
phase_end build

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# The tests mostly wait on daemons, guests and the network, so more run at
# once than there are processors: twice the processors, at least 4, and no
# more than one for each 2.5 GiB of memory (a three-host suite holds about
# 2 GiB at its peak). TALVENOR_TEST_JOBS overrides it.
mem_kib=$(awk '/^MemTotal:/ {print $2}' /proc/meminfo)
jobs=$((cores * 2))
((jobs < 4)) && jobs=4
by_mem=$((mem_kib / 2621440))
((by_mem < 1)) && by_mem=1
((jobs > by_mem)) && jobs=$by_mem
jobs=${TALVENOR_TEST_JOBS:-$jobs}
# The longest suites start first: a fresh build directory takes the costs of
# an earlier run from tests/ctest-costs.txt (ctest keeps its own afterwards).
mkdir -p "$BUILD/Testing/Temporary"
if [ ! -f "$BUILD/Testing/Temporary/CTestCostData.txt" ]; then
  cp tests/ctest-costs.txt "$BUILD/Testing/Temporary/CTestCostData.txt"
fi
cd "$BUILD"
echo "running the tests, $jobs at a time on $cores processors"
rc=0
ctest --output-on-failure -j"$jobs" "$@" || rc=$?
cd "$src"
phase_end test
exit $rc
