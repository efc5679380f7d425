# What the two Wine benches share (sourced, not run): step results, the emulators and the
# driver's installation into a fresh prefix. The sourcing script sets `bench` (its name),
# `build`, `root`, `work`, and keeps `passed`, `failed`, `keep` and the array `pids`.

now_ms() { date +%s%3N; }
pass() { ((++passed)); printf '%s: PASS %s\n' "$bench" "$1"; }
fail() {
  ((++failed)); keep=1
  printf '%s: FAIL %s\n' "$bench" "$1"
  shift
  for detail in "$@"; do printf '    %s\n' "$detail"; done
}

# An adapter in boot mode on a socket of its own in $work, quick to re-enumerate.
start_emulator() {  # NAME
  mkdir -p "$work/$1"
  "$build/bin/zuno-adapter-emulator" --socket "$work/$1.sock" --state "$work/$1.state" \
    --boot-mode --reenumerate-ms 50 --restart-ms 50 --remote-delay-ms 50 2>"$work/$1-emulator.log" &
  pids+=($!)
  for _ in $(seq 200); do [[ -S $work/$1.sock ]] && return 0; sleep 0.05; done
  echo "$bench: the $1 emulator did not start" >&2
  exit 1
}
control() {  # NAME COMMAND...
  local name=$1
  shift
  "$build/bin/zuno-adapter-emulator" control "$work/$name.sock" "$@"
}

# zorvo.sys and zorvo.inf where Wine's Plug and Play manager installs them from. Wine's
# installer copies the INF's files from the INF's own folder (it reads no platform-decorated
# SourceDisksFiles section): the image goes there too.
install_driver() {
  cp "$build/driver/x86_64/zorvo.sys" "$WINEPREFIX/drive_c/windows/system32/drivers/"
  cp "$root/driver/zorvo/zorvo.inf" "$build/driver/x86_64/zorvo.sys" "$WINEPREFIX/drive_c/windows/inf/"
}
