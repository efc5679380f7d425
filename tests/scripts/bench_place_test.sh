#!/usr/bin/env bash
# Where a Wine bench runs: natively wherever this machine's kernel runs the programs of its
# architecture, in the QEMU guest only for 32-bit ones where it runs none; the environment
# can force either. The 32-bit check itself is replaced here by each answer in turn.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=scripts/wine-common.sh
source "$root/scripts/wine-common.sh"
failures=0
expect() {  # WHAT WANTED GOT
  if [[ $2 == "$3" ]]; then echo "ok: $1: $3"; else echo "FAIL: $1: $3, expected $2"; failures=$((failures + 1)); fi
}
unset ZUNO_BENCH_PLACE
runs_32bit_programs() { return 0; }
expect "i686 where 32-bit programs run" native "$(bench_place i686)"
expect "x86_64 where 32-bit programs run" native "$(bench_place x86_64)"
runs_32bit_programs() { return 1; }
expect "i686 where no 32-bit program runs" guest "$(bench_place i686)"
expect "x86_64 where no 32-bit program runs" native "$(bench_place x86_64)"
expect "i686 forced native" native "$(ZUNO_BENCH_PLACE=native bench_place i686)"
runs_32bit_programs() { return 0; }
expect "i686 forced into the guest" guest "$(ZUNO_BENCH_PLACE=guest bench_place i686)"
expect "an unknown place is no place" native "$(ZUNO_BENCH_PLACE=elsewhere bench_place i686)"
((failures == 0))
