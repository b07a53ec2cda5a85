#!/usr/bin/env bash
# Measures what a cold build and test run cost: the build's processor time, the ten
# costliest translation units and the links (from the Ninja log), the test run's wall
# time, and the build's processor seconds per thousand source lines.
#
#   scripts/build-cost.sh [--preset dev] [--cpus 0,1] [--no-tests] [--keep-cache]
#
# The build goes to build/cost-<preset> (removed first). By default ccache is bypassed so
# the figures are those of a truly cold build; --keep-cache lets ccache answer (to see
# what a second clone of the same commit costs). --cpus pins the build and tests to the
# given processors (taskset), e.g. 0,1 for a two-core machine.
set -euo pipefail
cd "$(dirname "$0")/.."

preset=dev
cpus=""
run_tests=1
keep_cache=0
while [ $# -gt 0 ]; do
  case "$1" in
    --preset) preset="$2"; shift 2 ;;
    --cpus) cpus="$2"; shift 2 ;;
    --no-tests) run_tests=0; shift ;;
    --keep-cache) keep_cache=1; shift ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done

pin=()
jobs=$(nproc)
if [ -n "$cpus" ]; then
  pin=(taskset -c "$cpus")
  jobs=$(taskset -c "$cpus" nproc)
fi
dir="build/cost-$preset"
rm -rf "$dir"

if [ "$keep_cache" -eq 0 ]; then
  export CCACHE_DISABLE=1
else
  ccache -z >/dev/null 2>&1 || true
fi

# Processor time of everything below this shell: sums the children's user+sys.

export CI=${CI:-1}
cmake --preset "$preset" -B "$dir" >/dev/null 2>&1

start=$(date +%s.%N)
TIMEFORMAT='%U %S'
build_times=$( { time "${pin[@]}" cmake --build "$dir" -j "$jobs" >"$dir/build-output.txt" 2>&1; } 2>&1 )
end=$(date +%s.%N)
build_cpu=$(echo "$build_times" | awk '{ printf "%.0f", $1 + $2 }')
build_wall=$(echo "$start $end" | awk '{ printf "%.0f", $2 - $1 }')

lines=$(git ls-files '*.cpp' '*.h' '*.c' '*.inc' | xargs cat | wc -l)

echo "== cold build ($preset, $jobs jobs${cpus:+, processors $cpus})"
echo "wall: ${build_wall} s   processor: ${build_cpu} s"
echo "source lines: $lines   processor seconds per 1000 lines: $(echo "$build_cpu $lines" | awk '{ printf "%.2f", $1 * 1000 / $2 }')"
if [ "$keep_cache" -eq 1 ]; then
  echo "ccache: $(ccache -s 2>/dev/null | grep -E '^ *Hits:' | head -1 | sed 's/^ *//')"
fi

# .ninja_log: start-ms end-ms mtime output hash, one line per edge (v5).
echo "== ten costliest translation units (s)"
awk -F'\t' 'NR > 1 && $4 ~ /\.o$/ { printf "%8.1f  %s\n", ($2 - $1) / 1000, $4 }' "$dir/.ninja_log" |
  sort -rn | head -10
echo "== links (s)"
awk -F'\t' 'NR > 1 && $4 !~ /\.o$/ && ($4 ~ /\.so/ || $4 ~ /_tests$/ || $4 ~ /\.a$/ || $4 ~ /(test|host|bench)[a-z_]*$/) { printf "%8.1f  %s\n", ($2 - $1) / 1000, $4 }' "$dir/.ninja_log" |
  sort -rn | head -15
awk -F'\t' 'NR > 1 && $4 !~ /\.o$/ { s += ($2 - $1) / 1000 } END { printf "all links and archives: %.1f s\n", s }' "$dir/.ninja_log"

if [ "$run_tests" -eq 1 ]; then
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  start=$(date +%s.%N)
  status=0
  "${pin[@]}" ctest --test-dir "$dir" -j "$jobs" --timeout 600 >"$dir/test-output.txt" 2>&1 || status=$?
  end=$(date +%s.%N)
  echo "== tests"
  tail -n 3 "$dir/test-output.txt" | sed '/^$/d'
  echo "wall: $(echo "$start $end" | awk '{ printf "%.0f", $2 - $1 }') s (ctest -j $jobs, exit $status)"
fi
