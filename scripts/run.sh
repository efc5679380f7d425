#!/usr/bin/env bash
# Installs what is missing, builds, starts the adapter emulator on a private socket and
# state file, and runs the manager against it.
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

echo "== zuno connect (adapter emulator, state in $state_dir) =="
ZUNO_EMULATOR=$socket "$bin/zuno" connect
