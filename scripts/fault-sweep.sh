#!/usr/bin/env bash
# Fault sweeps against the adapter emulator: for `zuno update`, `zuno settings set` and
# `zuno ir write`, the cable is pulled after every command index in turn, and each fault
# kind is injected at the first, middle and last command. Every run must end within 60 s,
# without a crash, with a non-zero exit status (never a failure reported as success), and
# a fresh run after plugging the adapter back in must succeed.
#   scripts/fault-sweep.sh [--build DIR] [--every N] [--driver] [update|settings|ir ...]
# --every N pulls the cable only after every N-th command (a sample, for the test command).
# --driver runs the tool through the zorvo driver (ZUNO_USB_PATH=driver): each failed run
# must then also end with one of the tool's failure statuses (1, or 4 when only the final
# restart went unconfirmed) and a failure line of its own, and leave no "verifier:" line
# (a Verifier violation, pool left under the driver's tag, an IRP never completed).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build
every=1
driver=0
sweeps=()
while (($#)); do
  case $1 in
    --build) build=$2; shift 2 ;;
    --every) every=$2; shift 2 ;;
    --driver) driver=1; shift ;;
    update|settings|ir) sweeps+=("$1"); shift ;;
    *) echo "usage: $0 [--build DIR] [--every N] [--driver] [update|settings|ir ...]" >&2; exit 2 ;;
  esac
done
((${#sweeps[@]})) || sweeps=(update settings ir)
bin=$build/bin
for program in zuno zuno-adapter-emulator; do
  [[ -x $bin/$program ]] || { echo "$bin/$program is missing: build first" >&2; exit 2; }
done

work=$(mktemp -d)
socket=$work/cable.sock
"$bin/zuno-adapter-emulator" --socket "$socket" --state "$work/adapter.state" --reenumerate-ms 20 \
  --restart-ms 20 --remote-delay-ms 20 &
emulator=$!
trap 'kill $emulator 2>/dev/null; wait $emulator 2>/dev/null; rm -rf "$work"' EXIT
for _ in $(seq 200); do [[ -S $socket ]] && break; sleep 0.05; done
[[ -S $socket ]] || { echo "the emulator did not start" >&2; exit 1; }
export ZUNO_EMULATOR=$socket
if ((driver)); then export ZUNO_USB_PATH=driver; fi

control() { "$bin/zuno-adapter-emulator" control "$socket" "$@" >/dev/null; }
# A fresh adapter in HID mode, as after plugging it in, with no fault armed.
replug() { control clear-faults; control unplug; control plug; }
commands_sent() { "$bin/zuno-adapter-emulator" control "$socket" record | grep -c ' O ' || true; }

# What each sweep runs, and the IR file and profile they use.
printf '{"car_model": "Acura", "power_off_delay": "120"}' >"$work/profile.json"
errors=$work/stderr.txt
run_operation() {
  case $1 in
    update) timeout 60 "$bin/zuno" update "$build/samples/update-newer.bin" --force ;;
    settings) timeout 60 "$bin/zuno" settings set "$work/profile.json" ;;
    ir) timeout 60 "$bin/zuno" ir write "$work/codes.ir" ;;
  esac >/dev/null 2>"$errors"
}
# The driver's own findings in the last run's standard error.
verifier_lines() { grep -c '^verifier:' "$errors" || true; }
replug
timeout 60 "$bin/zuno" ir learn Sweep >/dev/null 2>&1 && timeout 60 "$bin/zuno" ir read "$work/codes.ir" >/dev/null 2>&1 ||
  { echo "cannot prepare the IR code file" >&2; exit 1; }

total_passed=0
total_failed=0
for sweep in "${sweeps[@]}"; do
  replug
  control record clear
  if ! run_operation "$sweep"; then
    echo "$sweep: the run without faults failed" >&2
    total_failed=$((total_failed + 1))
    continue
  fi
  n=$(commands_sent)
  cases=()
  for ((k = 1; k <= n; k += every)); do cases+=("unplug-after $k"); done
  ((every > 1)) && cases+=("unplug-after $((n - 1))")
  for fault in no-answer "late 2500" bad-header-crc short long "status 0x77"; do
    for at in 0 $((n / 2)) $((n - 1)); do cases+=("fault $fault skip=$at"); done
  done
  # A data CRC only guards responses that carry data: the memory reads of a settings read.
  [[ $sweep == settings ]] && for at in 0 15 31; do cases+=("fault bad-data-crc skip=$at command=96"); done

  runs=0 hangs=0 crashes=0 false_success=0 broken=0 verifier=0 unclear=0
  for case_ in "${cases[@]}"; do
    replug
    control $case_
    status=0
    run_operation "$sweep" || status=$?
    runs=$((runs + 1))
    bad=""
    if ((status == 124)); then
      hangs=$((hangs + 1)); bad=hang
    elif ((status > 128)); then
      crashes=$((crashes + 1)); bad="crash (signal $((status - 128)))"
    elif ((status == 0)) && [[ $case_ != "unplug-after $n" ]]; then
      false_success=$((false_success + 1)); bad="failure reported as success"
    fi
    if ((driver)); then
      found=$(verifier_lines)
      if ((found > 0)); then
        verifier=$((verifier + 1)); bad="${bad:+$bad, }$(grep '^verifier:' "$errors" | head -1)"
      elif ((status != 0 && status != 124 && status < 128)) &&
        { ((status != 1 && status != 4)) || ! grep -qv '^zuno: USB' "$errors"; }; then
        unclear=$((unclear + 1)); bad="${bad:+$bad, }no clear failure line and exit status"
      fi
    fi
    # Whatever happened, the adapter plugged back in must take a fresh run.
    replug
    if ! run_operation "$sweep"; then
      broken=$((broken + 1)); bad="${bad:+$bad, }adapter left broken ($(tail -1 "$errors"))"
    fi
    if [[ -n $bad ]]; then
      echo "  $sweep, $case_: $bad (exit $status)" >&2
      total_failed=$((total_failed + 1))
    else
      total_passed=$((total_passed + 1))
    fi
  done
  fresh=ok
  replug
  run_operation "$sweep" || fresh=failed
  echo "$sweep: $n commands, $runs runs, $hangs hangs over 60 s, $crashes crashes," \
    "$false_success failures reported as success, $broken adapter states left broken," \
    "fresh run after re-plugging: $fresh"
  if ((driver)); then
    echo "  through the driver: $verifier runs with Verifier findings (pool left under the" \
      "driver's tag, IRPs never completed, violations), $unclear without a clear failure" \
      "line and failure status"
  fi
done
echo "sweep: $total_passed passed, $total_failed failed"
((total_failed == 0))
