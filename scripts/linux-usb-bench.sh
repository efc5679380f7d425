#!/usr/bin/env bash
# The Linux programs on a real kernel USB stack: Debian's own kernel in a QEMU guest (TCG,
# one vCPU) on the host's root, the emulator's adapter and a decoy of its vendor on the
# guest's xHCI through usb-redir, and QEMU's keyboard beside them. Each step runs `zuno` in
# the guest, through hidraw, usbfs and udevd, and the same command on the cable path
# against a second emulator in the same state, and compares the two: exit status, output,
# and the packets each adapter saw, in order. One line per step; the last line is
# "N passed, N failed".
# usage: scripts/linux-usb-bench.sh [BUILD]
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
bench=linux-usb
source "$root/scripts/qemu-guest/host.sh"

for tool in qemu-system-x86_64 busybox depmod cpio /lib/systemd/systemd-udevd; do
  if ! command -v "$tool" >/dev/null; then
    echo "$bench: SKIPPED: $tool is not installed (scripts/install-deps.sh installs it)"
    exit 0
  fi
done

# The kernel stays in the build folder from run to run; everything else is fresh.
kernel_work=$build/qemu-guest
mkdir -p "$kernel_work"
work=$(mktemp -d /tmp/linux-usb.XXXXXX)
# QEMU's socket paths must stay short: the work folder is under /tmp.
passed=0
failed=0
keep=0
pids=()
close_bench() {
  stop_guest
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done
  if ((keep)); then echo "$bench: what the failed steps left is in $work"; else rm -rf "$work"; fi
}
trap close_bench EXIT
source "$root/scripts/bench-steps.sh"
check() {  # NAME CONDITION-STATUS DETAIL...
  local name=$1 status=$2
  shift 2
  if ((status == 0)); then pass "$name"; else fail "$name" "$@"; fi
}

if ! prepare_kernel "$kernel_work" >"$work/kernel.log" 2>&1; then
  echo "$bench: SKIPPED: no kernel for the guest: $(tail -n 1 "$work/kernel.log")"
  exit 0
fi
kernel_version=$(<"$kernel_work/kernel/version")
make_initramfs "$kernel_work"

emulator=$build/bin/zuno-adapter-emulator
zuno=$build/bin/zuno
# Both adapters alike: the same state, the same quick returns, the decoys of its vendor.
emulator_options=(--decoy-hid --reenumerate-ms 150 --restart-ms 250 --remote-delay-ms 300)
"$emulator" --socket "$work/cable.sock" --state "$work/cable.state" "${emulator_options[@]}" \
  2>"$work/cable-emulator.log" &
pids+=($!)
"$emulator" --socket "$work/real.sock" --state "$work/real.state" "${emulator_options[@]}" \
  --usb-redir "$work/adapter.sock" --usb-redir-decoy "$work/decoy.sock" --verbose \
  2>"$work/real-emulator.log" &
pids+=($!)
for _ in $(seq 100); do
  [[ -S $work/cable.sock && -S $work/real.sock && -S $work/decoy.sock ]] && break
  sleep 0.05
done
control() { "$emulator" control "$work/$1.sock" "${@:2}"; }
both_control() { control cable "$@" >/dev/null && control real "$@" >/dev/null; }

started=$(date +%s%N)
# On the guest's xHCI: the emulator's adapter and decoy through usb-redir, and QEMU's own
# keyboard.
guest_xhci=1
guest_devices=(-chardev socket,id=adapter,path="$work/adapter.sock",reconnect=1
  -device usb-redir,chardev=adapter,bus=xhci.0
  -chardev socket,id=decoy,path="$work/decoy.sock",reconnect=1
  -device usb-redir,chardev=decoy,bus=xhci.0 -device usb-kbd,bus=xhci.0)
if ! start_guest "$work" "$kernel_work" >"$work/boot.log" 2>&1; then
  fail "the guest boots Debian's kernel $kernel_version on TCG" "$(cat "$work/boot.log")"
  echo "$passed passed, $failed failed"
  exit 1
fi
pass "the guest boots Debian's kernel $kernel_version on TCG (ready at ${guest_ready_at} s of its uptime, $(( ($(date +%s%N) - started) / 1000000 )) ms wall)"

# In the guest: the folder shared with the host, where steps keep their files.
share=/run/zuno-share
in_guest() {  # LIMIT-SECONDS, script on standard input
  guest_run "$1" || true
}

# The packets an adapter saw since the last clear, without their times.
packets() { control "$1" record | awk 'NR > 1 { $1 = ""; print }'; }
# A command's output with what differs by nature between the paths taken out: the HID
# device's path (a hidraw node, or the cable's name for it), and the system's own words in
# parentheses after the program's reason for a failed transfer (libusb's, or the cable's).
normalise() {
  sed -E 's#/dev/hidraw[0-9]+#HID-DEVICE#g; s#virtual/hid/[a-z-]+#HID-DEVICE#g
    s#^(zuno: USB: [^(]*) \(.*\)$#\1#' "$1"
}

# The guest's kernel takes a while to enumerate a device that came back (after an update's
# restart, a replug): the script that waits for what the adapter is now, on its bus and in
# udev, before a step. A user's next command after the adapter came back waits the same.
await_adapter() {
  local presence
  presence=$(control real status | sed -n 's/.*presence \([a-z]*\).*/\1/p')
  echo "want=${presence:-absent}"
  cat <<'EOF'
for i in $(seq 200); do
  udevadm settle --timeout=5
  case $want in
    hid) grep -qs '^HID_ID=0003:00001A92:00001000' /sys/class/hidraw/*/device/uevent && break ;;
    boot) grep -qsx 1001 /sys/bus/usb/devices/*/idProduct && break ;;
    *) break ;;
  esac
  sleep 0.1
done
EOF
}

# Runs one zuno command on both paths and compares. NAME LIMIT ARGS...
# Files the command names are relative to the step's folder: $work/cable on the host and
# the shared folder in the guest. Leaves cable_rc, guest_rc and both outputs.
mkdir -p "$work/cable"
both() {
  local name=$1 limit=$2
  shift 2
  local quoted order=cat
  # A list comes in the order of the system's device nodes on each path.
  [[ $1 == list ]] && order="sort"
  printf -v quoted '%q ' "$@"
  both_control record clear
  rm -f "$work/share/times.before" "$work/share/times.after"
  local t0
  t0=$(date +%s%N)
  (cd "$work/cable" && ZUNO_EMULATOR=$work/cable.sock timeout "$limit" "$zuno" "$@") \
    >"$work/cable.out" 2>&1
  cable_rc=$?
  cable_wall_ms=$(( ($(date +%s%N) - t0) / 1000000 ))
  t0=$(date +%s%N)
  # The shell's `times` before and after give the program's CPU (its children's line).
  in_guest "$limit" < <(await_adapter
    echo "cd $share && times >times.before; $zuno $quoted; rc=\$?; times >times.after; exit \$rc")
  guest_wall_ms=$(( ($(date +%s%N) - t0) / 1000000 ))
  cp "$guest_out" "$work/guest.out"
  guest_cpu_ms=$(python3 - "$work/share/times.before" "$work/share/times.after" <<'EOF'
import re, sys
def children(path):
    # The second line: the children's user and system time, "0m0.120s 0m0.090s".
    lines = open(path).read().splitlines()
    return sum(int(m) * 60 + float(s) for m, s in re.findall(r'(\d+)m([\d.]+)s', lines[1]))
try:
    print(round((children(sys.argv[2]) - children(sys.argv[1])) * 1000))
except (OSError, IndexError):
    print(0)  # the step never got that far; its failure says why
EOF
)
  packets cable >"$work/cable.packets"
  packets real >"$work/guest.packets"
  local problems=()
  [[ $cable_rc == "$guest_rc" ]] || problems+=("exit status: cable $cable_rc, real stack $guest_rc")
  if ! diff <(normalise "$work/cable.out" | $order) <(normalise "$work/guest.out" | $order) \
    >"$work/diff.out"; then
    problems+=("output differs (< cable, > real stack):" "$(head -n 20 "$work/diff.out")")
  fi
  if ! diff "$work/cable.packets" "$work/guest.packets" >"$work/diff.packets"; then
    problems+=("the adapters saw different packets (< cable, > real stack):"
      "$(head -n 20 "$work/diff.packets")")
  fi
  if ((${#problems[@]} == 0)); then
    pass "$name (exit $guest_rc, $(grep -c . "$work/guest.packets") packets, as on the cable)"
    return 0
  fi
  fail "$name" "${problems[@]}" "real stack's output:" "$(tail -n 8 "$work/guest.out")"
  cp "$work/guest.out" "$work/failed-$passed-$failed.guest.out"
  return 1
}

# --- the bus as the kernel sees it -----------------------------------------------------
in_guest 30 <<'EOF'
for n in /sys/class/hidraw/hidraw*; do
  echo "$(basename "$n") $(sed -n 's/^HID_ID=//p' "$n/device/uevent")"
done
EOF
enumerated=$(cat "$guest_out")
grep -q ':00001A92:00001000' <<<"$enumerated" && grep -q ':00001A92:00001234' <<<"$enumerated" &&
  grep -q ':00000627:00000001' <<<"$enumerated"
check "usbhid gives the adapter, the decoy of its vendor and QEMU's keyboard hidraw nodes (report descriptors fetched)" $? "$enumerated"

# --- every command on both paths -------------------------------------------------------
both "zuno list: the adapter in HID mode and the decoy, the keyboard left out" 60 list
grep -q 'HID-DEVICE  1a92:1000  HID mode' <(normalise "$work/guest.out") &&
  ! grep -qi '0627' "$work/guest.out"
check "zuno list names the adapter's hidraw node" $? "$(cat "$work/guest.out")"

both "connect from HID mode: the switch over endpoint 0, the re-enumeration, the RAM loader" 120 connect
grep -q ' H 1 9$' "$work/guest.packets" && ! grep -q ' H 3 ' "$work/guest.packets"
check "the switch report went to the adapter alone, not to the decoy of its vendor" $? \
  "$(head -n 5 "$work/guest.packets")"

both "IR learn (the remote's button pressed)" 120 ir learn Громче
both "IR learn with another frequency" 120 ir learn Тише --freq 36000
both "IR read into a file" 120 ir read codes.ir
cmp -s "$work/cable/codes.ir" "$work/share/codes.ir"
check "the IR code files read on both paths are the same bytes" $?
both "IR write from that file" 120 ir write codes.ir

# A profile with every setting and a command assigned to a control.
cat >"$work/cable/profile.json" <<'EOF'
{"car_model": "Acura", "cursor_speed": "2x", "enter_at_start": "Активирована",
 "power_off_delay": "300", "start_input": "Дополнительный", "rear_camera": "Штатная",
 "video_inputs": "4", "video_input_1": "Коммутатор", "video_input_2": "ИК-команды #1",
 "video_input_3": "ИК-команды #2", "video_input_4": "Штатная навигация",
 "video_input_5": "USB HID Mouse & KBD", "ir_transmission": "С помощью ИК-диода",
 "power_off_ir_command": "Тише",
 "controls": {"Кнопка Audio": {"set1": "Громче", "set2": {"index": 2, "name": "Тише"}}}}
EOF
cp "$work/cable/profile.json" "$work/share/profile.json"
both "settings set from a profile" 120 settings set profile.json
both "settings get --json" 120 settings get --json
grep -q '"power_off_delay": "300"' "$work/guest.out"
check "the settings read back are the ones set" $? "$(head -n 20 "$work/guest.out")"

# A 1 MiB firmware: the update's bulk transfers at their longest. Each path reads the image
# from its own folder (the guest's /tmp is its own).
sections=$build/samples/sections
"$emulator" section firmware --version 2.0 -o "$work/firmware-2.0" --size 1048576
"$emulator" section bootloader --version 2.0 -o "$work/bootloader-2.0" --size 8192
"$zuno" image pack -o "$work/cable/update-1mib.bin" --loader "$sections/update-loader" \
  --bootloader "$work/bootloader-2.0" --bootloader-version 2.0 --eeprom "$sections/eeprom" \
  --firmware "$work/firmware-2.0" --firmware-version 2.0 >/dev/null
cp "$work/cable/update-1mib.bin" "$work/share/"
both "update from a 1 MiB image" 600 update update-1mib.bin
cable_update_ms=$cable_wall_ms
update_wall_ms=$guest_wall_ms
update_cpu_ms=$guest_cpu_ms
update_packets=$(grep -c . "$work/guest.packets")
# The full-speed wire's time for these packets: 64-byte packets, 19 in a 1 ms frame, a
# transfer that fills its last packet ended by a zero-length one.
wire_ms=$(awk '{ packets += int($3 / 64) + 1 } END { printf "%.0f", packets / 19 }' \
  "$work/guest.packets")
# The same update on the cable with the wire model: the program at the cable's floor.
"$emulator" --socket "$work/wire.sock" --state "$work/wire.state" "${emulator_options[@]}" \
  --wire-model 2>/dev/null &
pids+=($!)
for _ in $(seq 100); do [[ -S $work/wire.sock ]] && break; sleep 0.05; done
(cd "$work/cable" && ZUNO_EMULATOR=$work/wire.sock "$zuno" -q connect >/dev/null 2>&1)
t0=$(date +%s%N)
(cd "$work/cable" && ZUNO_EMULATOR=$work/wire.sock "$zuno" -q update update-1mib.bin >/dev/null 2>&1)
wire_model_ms=$(( ($(date +%s%N) - t0) / 1000000 ))
both "update with an image that is not newer: skipped" 300 update update-1mib.bin
grep -q 'Обновление не требуется' "$work/guest.out" && [[ $guest_rc == 3 ]]
check "the skip is said, with its own exit status (3)" $? "exit $guest_rc" "$(cat "$work/guest.out")"

# Pulled in the middle: the adapter leaves after 20 more commands, with a bulk IN waiting.
both_control unplug-after 20
both "the adapter pulled in the middle of an update" 300 update --force update-1mib.bin
[[ $guest_rc != 0 ]] && ! grep -qi 'успешно\|завершено' "$work/guest.out"
check "the pulled update ends with a failure, and nothing says it succeeded" $? \
  "exit $guest_rc" "$(tail -n 5 "$work/guest.out")"
both_control plug
sleep 0.5
both "after the adapter is back: connect" 120 connect

# --- the two libraries' own tests against the device on the bus -------------------------
# Replugged, the adapter powers up in HID mode, where the tests start.
control real unplug >/dev/null && control real plug >/dev/null
in_guest 300 < <(await_adapter
  echo "ZUNO_TEST_REAL_ADAPTER=1 $build/bin/platform_tests --gtest_filter='RealAdapter.*'")
grep -q '^\[  PASSED  \] 2 tests' "$guest_out" && ! grep -q 'SKIPPED\|FAILED' "$guest_out" &&
  [[ $guest_rc == 0 ]]
check "the HID and USB libraries' tests against the adapter on the bus" $? "$(tail -n 15 "$guest_out")"
switch_to_open=$(sed -n 's/.*switch to open: \([0-9.]*\) ms.*/\1/p' "$guest_out" | head -n 1)

# --- rights as a user meets them --------------------------------------------------------
# Without the rule's group lines the nodes are root's: the program says which one it cannot
# open. With the rule installed and the user in its group, everything works without root.
# The adapter in HID mode, beside the decoy of its vendor whose node is refused as well: the
# message is about the adapter's node.
rules=$root/packaging/60-zuno-adapter.rules
control real unplug >/dev/null && control real plug >/dev/null
in_guest 60 < <(await_adapter; cat <<EOF
for n in /sys/class/hidraw/hidraw*; do
  grep -qs '^HID_ID=0003:00001A92:00001000' "\$n/device/uevent" && echo "adapter /dev/\${n##*/}"
  grep -qs '^HID_ID=0003:00001A92:00001234' "\$n/device/uevent" && echo "decoy /dev/\${n##*/}"
done
cd /tmp && setpriv --reuid=65534 --regid=65534 --clear-groups env HOME=/tmp $zuno connect
EOF
)
adapter_node=$(sed -n 's/^adapter //p' "$guest_out")
decoy_node=$(sed -n 's/^decoy //p' "$guest_out")
[[ -n $adapter_node && -n $decoy_node ]] && [[ $guest_rc != 0 ]] &&
  grep -q "(${adapter_node}: permission denied" "$guest_out" &&
  ! grep -q "(${decoy_node}: permission denied" "$guest_out"
check "as a user without rights: the program's message names the adapter's node, not the decoy's" $? \
  "$(cat "$guest_out")"

in_guest 60 <<EOF
groupadd -f -g 4321 zuno
sed 's/^#SUBSYSTEM/SUBSYSTEM/' $rules >/etc/udev/rules.d/60-zuno-adapter.rules
udevadm control --reload
EOF
control real unplug >/dev/null
sleep 1
control real plug >/dev/null
in_guest 60 <<'EOF'
udevadm settle --timeout=20
ls -l /dev/hidraw* /dev/bus/usb/*/*
EOF
as_user="setpriv --reuid=65534 --regid=65534 --groups=4321 env HOME=/tmp/user $zuno"
in_guest 300 <<EOF
set -e
mkdir -p /tmp/user && chown 65534:65534 /tmp/user && cd /tmp/user
$as_user connect
$as_user settings get >/dev/null
$as_user ir read user.ir
$as_user update --force $share/update-1mib.bin
EOF
check "with the rule's group lines and the user in group zuno: connect, settings, IR and update without root" \
  "$guest_rc" "$(tail -n 12 "$guest_out")"

# --- figures --------------------------------------------------------------------------
commands=$((update_packets / 2))
printf '%s: figures: 1 MiB update (%d commands): real stack %d ms wall, %d ms CPU (%d us a command, TCG);\n' \
  "$bench" "$commands" "$update_wall_ms" "$update_cpu_ms" $((update_cpu_ms * 1000 / commands))
printf '%s: figures: full-speed wire %d ms; cable with the wire model %d ms; cable without it %d ms; switch to open %s ms\n' \
  "$bench" "$wire_ms" "$wire_model_ms" "$cable_update_ms" "${switch_to_open:-?}"

echo "$passed passed, $failed failed"
((failed == 0))
