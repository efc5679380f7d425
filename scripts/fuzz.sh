#!/usr/bin/env bash
# Builds the libFuzzer harnesses of fuzz/ with clang (address and undefined-behaviour
# sanitizers on) and runs each for SECONDS (default 60), starting from the checked-in seeds.
# Prints per target the executions and the findings; exits 1 when anything was found.
#   scripts/fuzz.sh [SECONDS] [TARGET...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
shift || true
"$root/scripts/install-deps.sh"
build=$root/build-fuzz
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DZUNO_FUZZ=ON -DZUNO_WERROR=ON >/dev/null
cmake --build "$build" -j"$(nproc)" >/dev/null

targets=("$@")
if ((${#targets[@]} == 0)); then
  for t in "$root"/fuzz/fuzz_*.cpp; do targets+=("$(basename "$t" .cpp)"); done
fi

found=0
printf '%-22s %14s %10s %9s\n' target executions exec/s findings
for t in "${targets[@]}"; do
  corpus=$build/corpus/$t
  artifacts=$build/findings/$t
  mkdir -p "$corpus" "$artifacts"
  seeds=()
  [[ -d $root/fuzz/corpus/$t ]] && seeds=("$root/fuzz/corpus/$t")
  log=$build/$t.log
  status=0
  ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    "$build/bin/$t" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$artifacts/" "$corpus" "${seeds[@]}" >"$log" 2>&1 || status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  # Crashes, leaks, time-outs and running out of memory; a slow unit is only reported.
  findings=$(find "$artifacts" -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' \
    -o -name 'oom-*' \) | wc -l)
  if ((status != 0 && findings == 0)); then findings=1; fi
  printf '%-22s %14s %10s %9s\n' "$t" "${runs:-0}" "${rate:-0}" "$findings"
  if ((findings > 0)); then
    found=1
    echo "  see $log and $artifacts/" >&2
    tail -20 "$log" >&2
  fi
done
exit $found
