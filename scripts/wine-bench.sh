#!/usr/bin/env bash
# The zorvo driver under Wine's independent kernel: a fresh Wine prefix with zorvo.sys
# installed from zorvo.inf, Wine's USB bus driver fed by our libusb-1.0.so.0 with the
# adapter of zuno-adapter-emulator (boot mode), and zuno.exe with Zorvo.dll (mingw-w64 build)
# running each adapter command through the driver. Every command is compared with the same
# command of the Linux tool on the direct cable path against a second emulator: exit status,
# log lines, standard output and the packets the adapter saw, in order. Then the adapter is
# unplugged in the middle of a firmware upload: the driver must see the surprise removal and
# the removal, the tool must fail cleanly and the device must be gone.
#   scripts/wine-bench.sh [BUILD_DIR] [--arch i686|x86_64] [--programs i686|x86_64]
#                         [--windows xp] [--floor-calls forced]
# --arch: the prefix and the driver (i686: Wine's 32-bit kernel, x86_64: its 64-bit one;
# default x86_64); --programs: zuno.exe and Zorvo.dll (default: the same; i686 in an x86_64
# prefix is a 32-bit program on 64-bit Windows); --windows xp: the prefix reports Windows XP
# (NT 5.1); --floor-calls forced: the programs take the oldest Windows' calls where they bind
# a newer routine at run time (ZUNO_FLOOR_CALLS=1), as on XP. Nothing is built here.
# Prints one line per step, the figures, and last "N passed, N failed"; exits 1 when a step
# failed. Where Wine is not installed it says so and runs nothing (exit 0, "SKIPPED").
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=scripts/wine-common.sh
source "$root/scripts/wine-common.sh"
option_programs=
option_windows=
option_floor_calls=
read_bench_arguments wine-bench "programs windows floor-calls" "$@"
programs=${option_programs:-$arch}
[[ -z $option_floor_calls || $option_floor_calls == forced ]] ||
  { echo "wine-bench: --floor-calls forced only" >&2; exit 2; }
# Wine hands the Unix environment to the Windows programs it starts.
[[ -n $option_floor_calls ]] && export ZUNO_FLOOR_CALLS=1
windows_version=$option_windows
[[ -z $windows_version || $windows_version == xp ]] || { echo "wine-bench: --windows xp only" >&2; exit 2; }
[[ $programs == i686 || $programs == x86_64 ]] || { echo "wine-bench: no architecture $programs" >&2; exit 2; }
[[ $programs == "$arch" || $programs == i686 ]] ||
  { echo "wine-bench: a 64-bit program does not run on 32-bit Windows" >&2; exit 2; }
require_wine wine-bench "$arch"
[[ $programs == "$arch" ]] || require_wine wine-bench "$programs"

windows=$build/windows/$programs
needed=("$build/bin/zuno" "$build/bin/zuno-adapter-emulator" "$build/bin/data.bin"
  "$build/samples/update-newer.bin" "$build/driver/$arch/zorvo.sys"
  "$(cable_libusb_dir "$arch")/libusb-1.0.so.0"
  "$windows/zuno.exe" "$windows/Zorvo.dll" "$root/driver/zorvo/zorvo.inf")
for file in "${needed[@]}"; do
  [[ -e $file ]] || { echo "wine-bench: $file is missing: build first" >&2; exit 2; }
done

name=wine-bench
[[ $programs == "$arch" ]] || name="wine-bench $programs-programs on"
[[ -z $windows_version ]] || name="wine-bench $windows_version"
[[ -z $option_floor_calls ]] || name="$name floor-calls"
open_bench "$name" "$arch"

# ---- the two adapters: one for the Linux direct path, one behind Wine's USB bus ----
start_emulator direct
start_emulator wine

# ---- a fresh prefix, with the driver and the program installed ----
started=$(now_ms)
boot_prefix "$work/wineboot.log"
booted=$(now_ms)
[[ -d $WINEPREFIX/drive_c/windows/system32 ]] || { fail "fresh prefix" "wineboot failed: $work/wineboot.log"; exit 1; }
if [[ $windows_version == xp ]]; then
  wine winecfg -v winxp >/dev/null 2>&1 && wineserver -w
  reported=$(WINEDEBUG=-all wine cmd /c ver 2>/dev/null | grep -o '[0-9]\+\.[0-9]\+\.[0-9]\+' | head -1)
  if [[ $reported == 5.1.* ]]; then pass "the prefix reports Windows XP ($reported)"; else
    fail "the prefix reports Windows XP" "ver says ${reported:-nothing}"; fi
fi
install_driver
program=$WINEPREFIX/drive_c/zuno
mkdir -p "$program"
cp "$windows/zuno.exe" "$windows/Zorvo.dll" "$build/bin/data.bin" "$program/"
cp "$build/samples/update-newer.bin" "$work/direct/"
cp "$build/samples/update-newer.bin" "$work/wine/"
pass "fresh $WINEARCH prefix ($(((booted - started) / 1000)) s), the $arch zorvo.sys and zorvo.inf installed, the $programs zuno.exe and Zorvo.dll"

# The first command starts the prefix's services and the device host: they inherit this
# environment (our libusb first on the library path, the wine emulator's socket) and this
# standard error, where the driver's DbgPrint lines land (channel debugstr).
kernel_log=$work/kernel.log
WINEDEBUG=err+all,warn+debugstr start_services "$kernel_log"

# ---- one command on both paths ----
run_direct() {  # OUT ERR ARGS...
  local out=$1 err=$2
  shift 2
  (cd "$work/direct" && ZUNO_EMULATOR=$work/direct.sock timeout 120 "$build/bin/zuno" "$@" \
    >"$out" 2>"$err")
}
run_wine() {  # OUT ERR ARGS...
  local out=$1 err=$2
  shift 2
  (cd "$work/wine" && WINEDEBUG=-all timeout 120 "$loader" "$program/zuno.exe" "$@" >"$out" 2>"$err")
}
# Text as the user reads it: the console's line ends are the system's own.
text() { tr -d '\r' <"$1"; }
packets() { control "$1" record | tail -n +2 | cut -d' ' -f2-; }

update_ms_direct=0
update_ms_wine=0
same() {  # NAME ARGS...
  local name=$1
  shift
  control direct record clear >/dev/null
  control wine record clear >/dev/null
  local t0 t1 t2 a b
  t0=$(now_ms)
  run_direct "$work/a.out" "$work/a.err" "$@"
  a=$?
  t1=$(now_ms)
  run_wine "$work/b.out" "$work/b.err" "$@"
  b=$?
  t2=$(now_ms)
  if [[ $1 == update ]]; then update_ms_direct=$((t1 - t0)); update_ms_wine=$((t2 - t1)); fi
  local problems=()
  ((a == 0)) || problems+=("the Linux tool failed ($a): $(text "$work/a.err" | tail -3)")
  ((b == a)) || problems+=("exit status $b under Wine, $a on Linux: $(text "$work/b.err" | tail -3)")
  diff <(text "$work/a.err") <(text "$work/b.err") >"$work/$name.log.diff" ||
    problems+=("log lines differ: $work/$name.log.diff")
  diff <(text "$work/a.out") <(text "$work/b.out") >"$work/$name.out.diff" ||
    problems+=("standard output differs: $work/$name.out.diff")
  local pa pb
  pa=$(packets direct)
  pb=$(packets wine)
  [[ -n $pa ]] || problems+=("the adapter saw no packet")
  [[ $pa == "$pb" ]] || {
    diff <(echo "$pa") <(echo "$pb") >"$work/$name.packets.diff"
    problems+=("packets differ: $work/$name.packets.diff")
  }
  if ((${#problems[@]})); then fail "$name" "${problems[@]}"; else pass "$name"; fi
}

# The driver is up once the tool finds the boot-mode device through it.
for _ in $(seq 120); do
  run_wine "$work/list.out" "$work/list.err" list
  grep -q "1a92:1001" "$work/list.out" && break
  sleep 0.5
done
same connect connect
first_connect=$(now_ms)

printf '{"car_model": "Acura", "cursor_speed": "2x", "power_off_delay": "300", "video_inputs": "4"}\n' \
  | tee "$work/direct/profile.json" >"$work/wine/profile.json"
same "settings set" settings set profile.json
same "settings get --json" settings get --json
same "ir learn" ir learn Громче
same "ir read" ir read codes.ir
if cmp -s "$work/direct/codes.ir" "$work/wine/codes.ir"; then pass "ir read: the same file"
else fail "ir read: the same file" "codes.ir differs between the two paths"; fi
cp "$work/direct/codes.ir" "$work/wine/codes.ir"
same "ir write" ir write codes.ir
same update update update-newer.bin --force
# The updated adapter restarts in HID mode, which Wine cannot show from our libusb (its USB
# bus driver presents no HID devices): both adapters are plugged in again, in boot mode.
for name in direct wine; do control "$name" unplug >/dev/null; control "$name" plug >/dev/null; done

# ---- the adapter leaves in the middle of the firmware upload ----
commands=$(packets direct | awk '$1 == "O" {print $2}')
total=$(echo "$commands" | wc -l)
firmware_start=$(echo "$commands" | grep -n '^32$' | tail -1 | cut -d: -f1)
cut_at=$(((firmware_start + total) / 2))
control wine unplug-after "$cut_at" >/dev/null
kernel_lines=$(wc -l <"$kernel_log")
t0=$(now_ms)
run_wine "$work/cut.out" "$work/cut.err" update update-newer.bin --force
status=$?
t1=$(now_ms)
# What the driver said from here on: the device the update reached last must end with a
# surprise removal and then its removal, and nothing may come back.
driver_said() { tail -n +$((kernel_lines + 1)) "$kernel_log" | grep -o 'zorvo: device [^"]*' | sed 's/\\n$//'; }
for _ in $(seq 50); do driver_said | tail -1 | grep -q "removed$" && break; sleep 0.1; done
last=$(driver_said | tail -2)
number=$(echo "$last" | tail -1 | awk '{print $3}')
problems=()
((status == 1 || status == 4)) || problems+=("exit status $status, expected a failure (1)")
grep -q "Обновление прошивки" "$work/cut.err" ||
  problems+=("no firmware step in the log: $(text "$work/cut.err" | tail -3)")
((t1 - t0 < 60000)) || problems+=("the failure took $(((t1 - t0) / 1000)) s")
[[ $last == "zorvo: device $number surprise-removed"$'\n'"zorvo: device $number removed" ]] ||
  problems+=("the driver's last lines are not a surprise removal and a removal: ${last//$'\n'/; }")
run_wine "$work/gone.out" "$work/gone.err" list
grep -q "1a92:1001" "$work/gone.out" && problems+=("the device is still there after the unplug")
if ((${#problems[@]})); then
  fail "unplug in the firmware upload (after command $cut_at of $total)" "${problems[@]}"
else
  pass "unplug in the firmware upload (after command $cut_at of $total): the tool failed in $((
    (t1 - t0) / 1000)) s, device $number surprise-removed and removed, its link gone"
fi

control wine plug >/dev/null
for _ in $(seq 60); do
  run_wine "$work/list.out" "$work/list.err" list
  grep -q "1a92:1001" "$work/list.out" && break
  sleep 0.5
done
if run_wine "$work/again.out" "$work/again.err" update update-newer.bin --force; then
  pass "update after plugging the adapter in again"
else
  fail "update after plugging the adapter in again" "$(text "$work/again.err" | tail -3)"
fi

# ---- 32-bit programs on 64-bit Windows: the x86 installer is not theirs to install ----
if [[ $programs == i686 && $arch == x86_64 ]]; then
  version=$(sed -n 's/^project(zuno_manager VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
  installer=$build/windows/zuno-manager-$version-x86-setup.exe
  if [[ ! -e $installer ]]; then
    fail "the x86 installer on 64-bit Windows" "$installer is missing: build first"
  else
    status=$(WINEDEBUG=-all timeout 120 "$loader" "$installer" /S >"$work/installer.log" 2>&1; echo $?)
    installed=$(wine reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\ZUNO manager' \
      /reg:64 >/dev/null 2>&1 && echo yes)
    if [[ $status == 6 && -z $installed && ! -e "$WINEPREFIX/drive_c/Program Files/ZUNO manager" &&
      ! -e "$WINEPREFIX/drive_c/Program Files (x86)/ZUNO manager" ]]; then
      pass "the x86 installer on 64-bit Windows: refused (exit status 6), nothing installed"
    else
      fail "the x86 installer on 64-bit Windows" "exit status $status, expected 6" \
        "uninstall entry: ${installed:-none}" "$(tail -2 "$work/installer.log")"
    fi
  fi
fi

# ---- what the kernel side said ----
wineserver -k >/dev/null 2>&1
wineserver -w >/dev/null 2>&1
if grep -q "Unimplemented function" "$kernel_log"; then
  fail "no unimplemented kernel routine called" "$(grep "Unimplemented function" "$kernel_log" | sort -u | head -5)"
else
  pass "no unimplemented kernel routine called"
fi
said=$(grep -o 'zorvo: device [^"]*' "$kernel_log" | sed 's/\\n$//')
echo "$bench: the driver's DbgPrint lines: $(echo "$said" | grep -c . ) ($(
  for what in added started surprise-removed "removed$"; do
    printf '%s %s, ' "$(echo "$said" | grep -c -- " $what")" "${what%$}"
  done | sed 's/, $//'))"

echo "$bench: figures: steps passed $passed of $((passed + failed));" \
  "update under Wine $((update_ms_wine)) ms against $((update_ms_direct)) ms on the Linux direct" \
  "path; fresh prefix to the first connect $(((first_connect - started) / 1000)) s"
echo "$passed passed, $failed failed"
((failed == 0))
