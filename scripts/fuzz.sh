#!/usr/bin/env bash
# Runs one fuzz target for SECONDS: scripts/fuzz.sh TARGET SECONDS
#
# Builds brel_fuzz in build/fuzz (the dev build, sanitizers on, with every block
# instrumented so that the driver sees which edges an input reaches), starts from the seed
# corpus fuzz/corpus/TARGET and keeps what it finds under build/fuzz-findings/TARGET:
# queue/ holds inputs that reached new edges, crash-*, timeout-* and oom-* the inputs that
# ended a run. A crash found is fixed, and its input (or a smaller one that shows the same
# fault) goes into fuzz/corpus/TARGET, so that the replay test of CI keeps it fixed.
# `build/fuzz/fuzz/brel_fuzz list` names the targets.
#
# The driver is the project's own (fuzz/driver.cpp): the targets have libFuzzer's entry
# signature, but the clang this machine offers cannot build the library (no std::expected).
set -euo pipefail
cd "$(dirname "$0")/.."
target=${1:?usage: scripts/fuzz.sh TARGET SECONDS}
seconds=${2:?usage: scripts/fuzz.sh TARGET SECONDS}
[ -d "fuzz/corpus/$target" ] || { echo "no seed corpus fuzz/corpus/$target" >&2; exit 2; }
[ -f build/fuzz/build.ninja ] || cmake --preset fuzz >/dev/null
nice ninja -C build/fuzz -j"${BREL_FUZZ_JOBS:-3}" brel_fuzz
findings=build/fuzz-findings/$target
mkdir -p "$findings"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=1:max_allocation_size_mb=1024}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
exec nice -n 19 build/fuzz/fuzz/brel_fuzz "$target" mutate "$seconds" "fuzz/corpus/$target" "$findings"
