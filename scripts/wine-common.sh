# What the Wine benches share (sourced, not run): the bench's work folder and clean-up, step
# results, the emulators and the driver's installation into a fresh prefix. The sourcing
# script sets `build` and `root`, then calls open_bench.

# Opens a bench NAME: a work folder ($work) with the environment of a fresh 64-bit prefix in
# it, the step counters, and the clean-up at exit (what failed steps left stays for a look).
# With "virtual-display", an Xvfb of its own ($display); without, no display at all.
open_bench() {  # NAME [virtual-display]
  bench=$1
  work=$(mktemp -d "/tmp/$bench.XXXXXX")
  export WINEPREFIX=$work/prefix WINEARCH=win64 WINEDLLOVERRIDES="mscoree,mshtml="
  unset LD_LIBRARY_PATH ZUNO_USB_PATH
  pids=()
  failed=0
  passed=0
  keep=0
  trap close_bench EXIT
  if [[ ${2:-} == virtual-display ]]; then
    display=:$((90 + RANDOM % 100))
    export DISPLAY=$display
    Xvfb "$display" -screen 0 1280x1024x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
    pids+=($!)
  else
    export DISPLAY=
  fi
}
close_bench() {
  wineserver -k >/dev/null 2>&1
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done
  if ((keep)); then echo "$bench: what the failed steps left is in $work"; else rm -rf "$work"; fi
}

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
