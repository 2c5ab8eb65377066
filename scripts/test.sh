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
# The ten suites that took longest, from the test logs' result lines
# ("  3/170 Test  #12: name .....   Passed  123.45 sec").
slowest_suites() {
  local logs=()
  local f
  for f in "$@"; do [ -f "$f" ] && logs+=("$f"); done
  ((${#logs[@]})) || return 0
  echo "ten slowest suites:"
  sed -nE 's/^ *[0-9]+\/[0-9]+ Test +#[0-9]+: ([^ ]+) .* ([0-9]+\.[0-9]+) sec.*$/\2 \1/p' "${logs[@]}" |
    sort -rn | awk 'NR <= 10 {printf "  %s %.0f s\n", $2, $1}'
}
report() {
  local rc=$?
  local p
  # A report that fails must not change the run's exit status.
  slowest_suites "${test_logs[@]}" || true
  for p in "${phases[@]}"; do echo "phase $p"; done
  return $rc
}
test_logs=()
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
# them out. Precompiled headers pay on a few processors (a quarter less
# compile time each); with many compilers at once the copy-on-write faults
# of each one's private map of the 100 MB header cost more than they save on
# these virtual machines (2 processors: 681 s with them; 8: 407 s with them,
# 248 s without). TALVENOR_PCH=ON or OFF overrides it.
pch=${TALVENOR_PCH:-$([ "$cores" -le 4 ] && echo ON || echo OFF)}
# Debug information at level 1: functions and line tables, what the
# sanitizers' reports and a backtrace need, for about a quarter less compile
# time than full debug information (variables and types for a debugger).
# TALVENOR_TEST_DEBUG_INFO=-g gives the full information.
debug_info=${TALVENOR_TEST_DEBUG_INFO:--g1}
# Unity batches (cmake/Unity.cmake): every compiler process pays a fixed
# price before its first line of code, about 2.5 s of processor time here
# (loading the precompiled header, whose pages it copies as it writes them,
# and the templates the header's inline functions name). On up to 4
# processors the build is bound by processor time, so a library's sources
# compile in batches of 32 (most libraries: one batch); on more processors
# batches of 8 keep every processor busy. TALVENOR_UNITY_BATCH overrides it.
unity_batch=${TALVENOR_UNITY_BATCH:-$([ "$cores" -le 4 ] && echo 32 || echo 8)}
# The test build compiles with clang when it is there (scripts/install-deps.sh
# installs it): with the same options it takes about two thirds of GCC's
# processor time (2 processors, a clean build: 634 s against 960 s). CC and
# CXX override it; a build folder keeps the compiler it was made with.
compilers=()
if [ ! -f "$BUILD/CMakeCache.txt" ] && [ -z "${CC:-}${CXX:-}" ] &&
   command -v clang >/dev/null 2>&1 && command -v clang++ >/dev/null 2>&1; then
  compilers=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)
fi
# Test stages (cmake/Talvenor.cmake): the build first makes the programs and
# the longest suites, which then run while the rest of the tests build at
# the lowest priority in the time those suites leave idle (ctest's test
# tv_build_rest). That pays where the build is long against the tests, on up
# to 4 processors (2 processors: 28.2 min against 33-37); on more, the
# whole build takes a few minutes and runs first. TALVENOR_TEST_STAGES=ON or
# OFF overrides it.
stages=${TALVENOR_TEST_STAGES:-$([ "$cores" -le 4 ] && echo ON || echo OFF)}
cmake -S . -B "$BUILD" "${generator[@]}" "${compilers[@]}" -DCMAKE_BUILD_TYPE=Debug \
  -DTALVENOR_SANITIZE=ON -DTALVENOR_TESTS=ON -DTALVENOR_FAILPOINTS=ON -DTALVENOR_BENCH=OFF \
  -DTALVENOR_PCH="$pch" -DTALVENOR_UNITY_BATCH="$unity_batch" -DTALVENOR_TEST_STAGES="$stages" \
  -DCMAKE_C_FLAGS_DEBUG="$debug_info" -DCMAKE_CXX_FLAGS_DEBUG="$debug_info"
if [ "$stages" = ON ]; then
  cmake --build "$BUILD" --target tv_stage1 -j"$cores"
  phase_end "build (first stage)"
else
  cmake --build "$BUILD" -j"$cores"
  phase_end build
fi

# Freed memory waits in the sanitizer's quarantine before it is used again:
# 32 MiB of it per process instead of 256 still catches a use after free
# within that much freeing. Single suites took 3-5 % less processor time
# with it, within their noise; a whole run's page faults did not change
# (docs/performance.md).
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=0:quarantine_size_mb=32}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# The tests mostly wait on daemons, guests and the network, so on few
# processors more run at once than there are processors: at least 4. A suite
# takes more processor time on a bigger machine (its daemons size their
# threads by the processors), so beyond that three for every four
# processors (8: 6 at once; 9 overloaded it, each suite taking half as long
# again), and no more than one for each 2.5 GiB of memory (a three-host
# suite holds about 2 GiB at its peak). TALVENOR_TEST_JOBS overrides it.
mem_kib=$(awk '/^MemTotal:/ {print $2}' /proc/meminfo)
jobs=$((cores * 3 / 4))
((jobs < 4)) && jobs=4
by_mem=$((mem_kib / 2621440))
((by_mem < 1)) && by_mem=1
((jobs > by_mem)) && jobs=$by_mem
# A staged run's build of the rest takes two slots (cmake/Talvenor.cmake):
# three suites run beside it, as many as leave it the time it needs, and one
# more than before once it has ended. On two processors the four suites of
# the old count left about a sixth of the processors' time idle after the
# build, when each of them waited on its guests, leases or hosts at once.
if [ "$stages" = ON ] && ((jobs < by_mem)); then jobs=$((jobs + 1)); fi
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
if ((cores >= 8)); then
  # Tests that must not overlap each other (label serial, a resource lock of
  # their own) run one at a time in a slot of the run; with processors to
  # spare they get a run of their own beside the rest's six slots.
  test_logs=("$PWD/tests.log" "$PWD/serial-tests.log")
  ctest --output-on-failure -L '^serial$' -j1 "$@" > serial-tests.log 2>&1 &
  serial_pid=$!
  ctest --output-on-failure -LE '^serial$' -j"$jobs" "$@" 2>&1 | tee tests.log || rc=$?
  wait "$serial_pid" || rc=$?
  cat serial-tests.log
else
  test_logs=("$PWD/tests.log")
  ctest --output-on-failure -j"$jobs" "$@" 2>&1 | tee tests.log || rc=$?
fi
cd "$src"
phase_end test
exit $rc
