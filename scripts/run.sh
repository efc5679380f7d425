#!/usr/bin/env bash
# Installs what is missing, builds, starts the adapter emulator on a private socket and
# state file, and starts the ZUNO manager's window on it. Closing the window stops the
# emulator.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$root/build" -j"$(nproc)"

bin=$root/build/bin
state_dir=${XDG_STATE_HOME:-$HOME/.local/state}/zuno-manager
mkdir -p "$state_dir"
run_dir=$(mktemp -d)
socket=$run_dir/adapter.sock
"$bin/zuno-adapter-emulator" --socket "$socket" --state "$state_dir/emulated-adapter.state" &
emulator=$!
trap 'kill $emulator 2>/dev/null; wait $emulator 2>/dev/null; rm -rf "$run_dir"' EXIT
for _ in $(seq 100); do [[ -S $socket ]] && break; sleep 0.05; done

export ZUNO_EMULATOR=$socket
echo "adapter emulator on $socket (its state: $state_dir/emulated-adapter.state)"
echo "sample update images: $root/build/samples/"
if [[ -n ${DISPLAY:-} || -n ${WAYLAND_DISPLAY:-} ]]; then
  "$bin/ZUNO_Updater"
else
  echo "no display to open the window on; the same connect from the terminal:"
  "$bin/zuno" connect
fi
