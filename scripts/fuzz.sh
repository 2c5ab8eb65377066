#!/usr/bin/env bash
# Builds one libFuzzer target with clang (AddressSanitizer, UndefinedBehavior-
# Sanitizer, coverage in every library it links) and runs it.
#
#   scripts/fuzz.sh NAME SECONDS [LIBFUZZER-OPTION...]
#
# NAME is a target of fuzz/ (frame, export_file, send_stream, request). The
# run starts from fuzz/corpus/NAME (read only); inputs it finds are kept in
# build-fuzz/fuzz-work/NAME/corpus and a crashing input is written to
# build-fuzz/fuzz-work/NAME/findings/. Copy a crash to fuzz/crashes/NAME/ to
# replay it as the test fuzz_replay_NAME in every build. TALVENOR_FUZZ_BUILD
# overrides the build folder. Exit status: libFuzzer's (0: nothing found).
set -euo pipefail

usage() {
  echo "usage: $0 NAME SECONDS [LIBFUZZER-OPTION...]" >&2
  echo "targets: $(cd "$root/fuzz" && ls fuzz_*.cc | sed 's/^fuzz_//; s/\.cc$//' | grep -v '^util$' | tr '\n' ' ')" >&2
  exit 2
}

root=$(cd "$(dirname "$0")/.." && pwd)
[ $# -ge 2 ] || usage
name=$1
seconds=$2
shift 2
[[ $name =~ ^[a-z_]+$ && -f $root/fuzz/fuzz_$name.cc && $name != util ]] || usage
[[ $seconds =~ ^[0-9]+$ ]] || usage
command -v clang >/dev/null && command -v clang++ >/dev/null || {
  echo "$0: clang is needed (scripts/install-deps.sh installs it)" >&2
  exit 2
}

build=${TALVENOR_FUZZ_BUILD:-$root/build-fuzz}
# Coverage for libFuzzer in every library the target links, not only in the
# target itself.
cmake -S "$root" -B "$build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALVENOR_SANITIZE=ON -DTALVENOR_TESTS=OFF \
  -DTALVENOR_ONLY=fuzz \
  -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link >/dev/null
cmake --build "$build" -j4 --target "fuzz_$name"

work=$build/fuzz-work/$name
mkdir -p "$work/corpus" "$work/findings"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
set +e
"$build/bin/fuzz_$name" -max_total_time="$seconds" -print_final_stats=1 -max_len=131072 \
  -artifact_prefix="$work/findings/" "$@" "$work/corpus" "$root/fuzz/corpus/$name"
rc=$?
set -e
if [ $rc -ne 0 ]; then
  echo "$0: $name found a problem; reproducer(s) in $work/findings/" >&2
  echo "  replay: $build/bin/fuzz_$name $work/findings/<file>" >&2
fi
exit $rc
