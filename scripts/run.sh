#!/usr/bin/env bash
# Installs what is missing, builds what it runs, starts the adapter emulator on a private
# socket and state file, and starts the ZUNO manager's window on it. Closing the window
# stops the emulator; an emulator that stops first is reported at once.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$root/build" -j"$(nproc)" --target ZUNO_Updater zuno zuno-adapter-emulator zuno_usb_library \
  zuno-hid zuno_images

bin=$root/build/bin
state_dir=${XDG_STATE_HOME:-$HOME/.local/state}/zuno-manager
mkdir -p "$state_dir"
run_dir=$(mktemp -d)
socket=$run_dir/adapter.sock
"$bin/zuno-adapter-emulator" --socket "$socket" --state "$state_dir/emulated-adapter.state" &
emulator=$!
trap 'kill $emulator 2>/dev/null; wait $emulator 2>/dev/null; rm -rf "$run_dir"' EXIT

emulator_stopped() {
  local status=0
  wait "$emulator" || status=$?
  echo "run.sh: the adapter emulator stopped (exit status $status); see its messages above." >&2
  echo "run.sh: its state file is $state_dir/emulated-adapter.state" >&2
  exit 1
}

for _ in $(seq 200); do
  [[ -S $socket ]] && break
  kill -0 "$emulator" 2>/dev/null || emulator_stopped
  sleep 0.05
done
[[ -S $socket ]] || { echo "run.sh: the adapter emulator did not open $socket in 10 s" >&2; exit 1; }

export ZUNO_EMULATOR=$socket
echo "adapter emulator on $socket (its state: $state_dir/emulated-adapter.state)"
echo "sample update images: $root/build/samples/"
if [[ -n ${DISPLAY:-} || -n ${WAYLAND_DISPLAY:-} ]]; then
  "$bin/ZUNO_Updater" &
  window=$!
  ended=
  wait -n -p ended "$emulator" "$window" || true
  if [[ $ended == "$emulator" ]]; then
    echo "run.sh: the adapter emulator stopped while the window is open; the window will" \
         "find no adapter. Close it and run this script again." >&2
    wait "$window" || true
    exit 1
  fi
  wait "$window"
else
  echo "no display to open the window on; the same connect from the terminal:"
  "$bin/zuno" connect
fi
