#!/usr/bin/env bash
# ZUNO_Updater.exe under Wine, driven like a user through its window: a fresh prefix of the
# architecture asked for (i686: a 32-bit prefix; x86_64, the default: a 64-bit one) with
# Wine's own fonts and a virtual desktop on a virtual display, zorvo.sys of that
# architecture installed as in the driver's bench, the emulator's adapter (boot mode) behind
# Wine's USB bus, and the program of that architecture started from its folder. A probe of ours (window_probe.exe) clicks, types
# and reads the window through window messages; the log lines of each job are compared
# with the Linux tool's for the same job (both come from the one core). Screenshots of the
# tabs land in BUILD_DIR/wine-window/ARCH/.
#   scripts/wine-window.sh [BUILD_DIR] [--arch i686|x86_64] [--load N]
#                          (default build/; nothing is built; --load: N busy processes beside
#                          it for the whole run)
# Prints one line per step, the figures, and last "N passed, N failed"; exits 1 when a step
# failed. Where Wine or the virtual display is missing it says so and runs nothing.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=scripts/wine-common.sh
source "$root/scripts/wine-common.sh"
read_bench_arguments wine-window "load" "$@"
require_wine wine-window "$arch" Xvfb import

windows=$build/windows/$arch
needed=("$build/bin/zuno" "$build/bin/zuno-adapter-emulator" "$build/bin/data.bin"
  "$build/samples/update-newer.bin" "$build/driver/$arch/zorvo.sys"
  "$(cable_libusb_dir "$arch")/libusb-1.0.so.0"
  "$windows/ZUNO_Updater.exe" "$windows/window_probe.exe" "$windows/Zorvo.dll"
  "$root/driver/zorvo/zorvo.inf")
for file in "${needed[@]}"; do
  [[ -e $file ]] || { echo "wine-window: $file is missing: build first" >&2; exit 2; }
done

shots=$build/wine-window/$arch
mkdir -p "$shots"
open_bench wine-window "$arch" virtual-display
export WINEDEBUG=-all

# ---- the adapters: one behind Wine's USB bus, one for the Linux tool's reference lines ----
start_emulator direct
start_emulator wine

# ---- a fresh prefix: fonts, a virtual desktop, the driver and the program ----
started=$(now_ms)
boot_prefix "$work/wineboot.log"
[[ -d $WINEPREFIX/drive_c/windows/system32 ]] || { fail "fresh prefix" "wineboot failed: $work/wineboot.log"; exit 1; }
# Wine here does not load the fonts of its own package from where the package puts them:
# without them "Tahoma" falls back to a face that draws text cut off.
cp /usr/share/wine/fonts/*.ttf "$WINEPREFIX/drive_c/windows/Fonts/" || fail "fonts" "Wine's fonts not copied"
# A virtual desktop: without a window manager Wine waits 2 s at every window's close.
printf 'REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\Wine\\Explorer]\n"Desktop"="Default"\n\n[HKEY_CURRENT_USER\\Software\\Wine\\Explorer\\Desktops]\n"Default"="1280x1024"\n' \
  >"$work/desktop.reg"
wine regedit /S "$work/desktop.reg" && wineserver -w
wineserver -k >/dev/null 2>&1
install_driver
program=$WINEPREFIX/drive_c/zuno
mkdir -p "$program" "$WINEPREFIX/drive_c/nolib"
cp "$windows/ZUNO_Updater.exe" "$windows/Zorvo.dll" "$build/bin/data.bin" "$program/"
cp "$windows/ZUNO_Updater.exe" "$build/bin/data.bin" "$WINEPREFIX/drive_c/nolib/"
# A decoy hid.dll beside the program (a DLL without hid.dll's functions): the program must
# take the system's, not this one.
cp "$windows/Zorvo.dll" "$WINEPREFIX/drive_c/nolib/hid.dll"
cp "$build/samples/update-newer.bin" "$WINEPREFIX/drive_c/"
cp "$build/samples/update-newer.bin" "$work/direct/"
probe_exe=$windows/window_probe.exe
pass "fresh prefix with fonts and a virtual desktop ($((($(now_ms) - started) / 1000)) s)"

start_services "$work/kernel.log"

# The probe reads its arguments in UTF-8 from a C.UTF-8 locale; the program runs in Russian.
probe() { LANG=C.UTF-8 timeout 120 "$loader" "$probe_exe" "$@" 2>/dev/null | tr -d '\r'; }
start_window() {  # FOLDER
  (cd "$1" && LANG=ru_RU.UTF-8 exec "$loader" ZUNO_Updater.exe >"$work/window.log" 2>&1) &
  pids+=($!)
  LANG=C.UTF-8 timeout 60 "$loader" "$probe_exe" wait-window 30000 >/dev/null 2>&1
}
memo() { probe memo | sed '/^$/d'; }
# The program's answer time over the idle window's, as "ratio R" (the floor is Wine's own).
answer_ratio() {  # PROGRAM-MS FLOOR-MS
  awk -v p="$1" -v f="$2" 'BEGIN { if (f > 0) printf "ratio %.2f", p / f; else printf "no ratio" }'
}
# Reads with COMMAND... until it gives WANTED (10 s at most), and prints what it gave last.
settle() {  # WANTED COMMAND...
  local wanted=$1 got=""
  shift
  for _ in $(seq 50); do
    got=$("$@")
    [[ $got == "$wanted" ]] && break
    sleep 0.2
  done
  printf '%s' "$got"
}
# The Linux tool's log lines for the same job, on the direct adapter.
reference() {  # ARGS...
  (cd "$work/direct" && ZUNO_EMULATOR=$work/direct.sock timeout 120 "$build/bin/zuno" "$@" \
    2>&1 >/dev/null) | sed '/^$/d'
}
shot() {  # NAME
  local x y w h
  read -r x y w h <<<"$(probe rect)"
  import -window root -crop "${w}x${h}+${x}+${y}" "$shots/$1.png" 2>/dev/null
}

# ---- the window as laid out ----
t0=$(now_ms)
if start_window "$program"; then
  pass "the window is up ($(($(now_ms) - t0)) ms from the start)"
else
  fail "the window is up" "$(cat "$work/window.log" | tail -5)"
  printf '%d passed, %d failed\n' "$passed" "$failed"
  exit 1
fi
layout=$(probe layout)
if [[ $layout == *", 0 problems" ]]; then pass "${layout#layout: } against the layout table"; else
  fail "the layout" "$(grep -v ', 0 problems' <<<"$layout" | head -10)"; fi
fit=$(probe fit)
squeezed=$(grep -c '^fit-note:' <<<"$fit")
if [[ $fit == *", 0 clipped" ]]; then
  pass "text fits: $(grep '^fit: [0-9]' <<<"$fit" | sed 's/^fit: //') in Wine's Tahoma ($squeezed drop-down entries or label lines drawn narrower)"
else
  fail "text fits" "$(grep 'needs' <<<"$fit" | head -10)"
fi
if [[ $(probe query-end-session) == 1 ]]; then pass "a log-off with no job running may go on"; else
  fail "a log-off with no job running" "the window holds it up"; fi
start_focus=$(probe focus)
for page in 0 1 2 3; do probe tab "$page" >/dev/null; shot "tab-$((page + 1))"; done

# ---- the keyboard: each page's tab order, Tab and Shift+Tab on the Update tab (the speed
# button "[...]" passed by), a click on it that leaves the focus on the file name, and the
# focus back there after its dialog ----
focused() { probe focus | cut -d' ' -f1; }
# A key, then the focus once the key moved it (each key here moves it or opens a box).
key() {
  local before
  before=$(focused)
  DISPLAY=$display xdotool key "$@" 2>/dev/null
  for _ in $(seq 50); do [[ $(focused) != "$before" ]] && break; sleep 0.1; done
}
order=$(probe tab-order)
probe tab 2 >/dev/null
walk=$(focused)
for _ in 1 2 3 4 5; do key Tab; walk+=" $(focused)"; done
key shift+Tab
back=$(focused)
key shift+Tab
key shift+Tab
before_click=$(focused)
read -r x y <<<"$(probe screen SbFileName)"
DISPLAY=$display xdotool mousemove "$x" "$y" click 1 2>/dev/null
dialog=$(probe file-dialog 10000 && echo shown)
key Escape
probe wait-gone-box 10000 >/dev/null
after_dialog=$(focused)
problems=()
[[ $order == *"4 pages, 0 problems" ]] || problems+=("$order")
[[ $start_focus == "BtConnect1 enabled" ]] || problems+=("at the start the focus is on: $start_focus")
[[ $walk == "www Memo EdFile BtUpdate CbUpdate www" ]] ||
  problems+=("Tab from the tabs went: $walk")
[[ $back == CbUpdate ]] || problems+=("Shift+Tab went back to: $back")
[[ $before_click == EdFile ]] || problems+=("Shift+Tab twice more went to: $before_click")
[[ -n $dialog ]] || problems+=("a click on [...] opened no file dialog")
[[ $after_dialog == EdFile ]] || problems+=("after the dialog the focus is on: $after_dialog")
if ((${#problems[@]} == 0)); then
  pass "the keyboard: every page's tab order as the table's (no speed button a tab stop, none taking the focus when pressed), Tab and Shift+Tab through the Update tab past [...] (BtCancel skipped, disabled), a click on [...] opens the file dialog and leaves the focus on the file name"
else
  fail "the keyboard" "${problems[@]}"
fi
probe tab 0 >/dev/null

# ---- a second start while the window runs minimised: the first comes back, alone ----
probe minimize >/dev/null
(cd "$program" && LANG=ru_RU.UTF-8 timeout 60 "$loader" ZUNO_Updater.exe >/dev/null 2>&1)
second=$?
instances=$(probe instances)
iconic=$(probe iconic)
if [[ $second == 0 && $instances == 1 && $iconic == 0 ]]; then
  pass "a second start ends at once and brings the first window back"
else
  fail "a second start" "exit status $second, windows up: $instances, the first minimised: $iconic"
fi

# ---- connect (Enter on the focused button), then read the settings ----
key Tab
key Tab
connect_focus=$(focused)
key Return
if probe wait-enabled BtScan 1 60000; then
  expected=$(reference connect)
  got=$(memo)
  focus_after=$(probe focus)
  if [[ $got == "$expected" && $connect_focus == BtConnect1 && $focus_after == *" enabled" ]]; then
    pass "connect by Enter on the focused button: the Linux tool's lines; the focus then on $focus_after"
  else
    fail "connect" "window: $got" "Linux: $expected" "focused before: $connect_focus, after: $focus_after"
  fi
else
  fail "connect" "$(memo | tail -3)"
fi
probe click BtReadSettings1 >/dev/null
probe wait-memo "Считывание настроек устройства..." 60000 && probe wait-enabled BtScan 1 60000
expected=$(cd "$work/direct" && ZUNO_EMULATOR=$work/direct.sock "$build/bin/zuno" settings get 2>&1 >/dev/null |
  grep -E '^(Вычитка|Считывание)')
got=$(memo | grep -E '^(Вычитка|Считывание)')
if [[ -n $got && $got == "$expected" ]]; then pass "read settings: the Linux tool's lines"; else
  fail "read settings" "window: $got" "Linux: $expected"; fi

# ---- a log past 32,767 characters keeps every new line ----
probe fill Memo 40000 >/dev/null
probe click BtReadSettings1 >/dev/null
if probe wait-memo "Считывание настроек устройства..." 60000 && probe wait-enabled BtScan 1 60000 &&
  [[ $(memo | tail -1) == "Считывание настроек устройства..."* ]]; then
  pass "a log past 32,767 characters keeps its new lines"
else
  fail "a log past 32,767 characters" "last line: $(memo | tail -1 | cut -c1-80)"
fi

# ---- learn (a Cyrillic name in the input box), play, IR code files, the merge question ----
names() { probe items LbIrCodesNames | paste -sd ' '; }
# The remote's button comes after 10 s: the window must answer all the while.
control wine remote delay 10000 >/dev/null
probe click BtScan >/dev/null
read -r learn_longest learn_floor <<<"$(probe roundtrip 9000 floor)"
probe wait-input 30000
import -window root "$shots/dialog-name.png" 2>/dev/null
probe input "Громче" >/dev/null
control wine remote delay 50 >/dev/null
if probe wait-memo "Нажмите кнопку на ПДУ...OK" 30000 && probe wait-enabled BtScan 1 30000 &&
  [[ $(names) == "Нет Громче" ]]; then
  pass "learn: \"Громче\" named in the input box"
else
  fail "learn" "names: $(names)" "$(memo | tail -2)"
fi
echo "$bench: the window's longest answer to a message during a 10 s learn: ${learn_longest} ms; an idle window's beside it: ${learn_floor} ms ($(answer_ratio "$learn_longest" "$learn_floor"))"

# ---- a setting and an assignment (through the picker), saved, cleared and read back ----
probe tab 1 >/dev/null
probe select CbSetting1 1 >/dev/null
read -r x y <<<"$(probe screen LwKeys 200 27)"  # row 0 ("Энкодер вправо"), set #1
DISPLAY=$display xdotool mousemove "$x" "$y" click --repeat 2 --delay 80 1 2>/dev/null
picker=$(probe picker)
import -window root "$shots/dialog-picker.png" 2>/dev/null
probe pick 1 >/dev/null
assigned=$(settle "Громче" probe cell LwKeys 0 1)
probe click BtSaveSettings1 >/dev/null
probe wait-memo "Сохранение ИК-кодов...OK" 60000 && probe wait-enabled BtScan 1 60000
probe menu N1 >/dev/null
probe select CbSetting1 0 >/dev/null
cleared=$(settle "Нет" probe cell LwKeys 0 1)
probe click BtReadSettings1 >/dev/null
probe wait-memo "Считывание настроек устройства...OK" 60000 && probe wait-enabled BtScan 1 60000
if [[ $picker == *"0 problems" && $assigned == "Громче" && $cleared == "Нет" &&
  $(probe text CbSetting1) == "Acura" && $(probe cell LwKeys 0 1) == "Громче" ]]; then
  pass "a setting and an assignment through the picker (as the table lays it out), saved and read back"
else
  fail "settings saved and read back" "picker: $picker" "assigned: $assigned, after clear: $cleared" \
    "read back: $(probe text CbSetting1), $(probe cell LwKeys 0 1)" "$(memo | tail -3)"
fi

# ---- Enter on the assignment list opens the picker for the clicked cell's set ----
read -r x y <<<"$(probe screen LwKeys 300 27)"  # row 0, set #2
# The display hands the window the click before the key.
DISPLAY=$display xdotool mousemove "$x" "$y" click 1 key Return 2>/dev/null
keyboard_picker=$(probe picker)
probe pick 1 >/dev/null
by_enter=$(settle "Громче" probe cell LwKeys 0 2)
if [[ $keyboard_picker == *"0 problems" && $by_enter == "Громче" && $(probe cell LwKeys 0 1) == "Громче" ]]; then
  pass "Enter on the assignment list opens the picker for the clicked set"
else
  fail "Enter on the assignment list" "picker: $keyboard_picker" "set #2: $by_enter"
fi
probe tab 0 >/dev/null

probe select LbIrCodesNames 1 >/dev/null
probe click BtPlay >/dev/null
if probe wait-memo "Воспроизведение ИК-кода...OK" 30000; then pass "play the learnt command"; else
  fail "play" "$(memo | tail -2)"; fi
probe click BtSave >/dev/null
probe file 'C:\codes.ir' >/dev/null
for _ in $(seq 100); do [[ -s $WINEPREFIX/drive_c/codes.ir ]] && break; sleep 0.1; done
probe menu N1 >/dev/null
after_clear=$(settle "Нет" names)
probe click BtLoad >/dev/null
probe file 'C:\codes.ir' >/dev/null
probe wait-memo "codes.ir" 10000
after_load=$(settle "Нет Громче" names)
probe click BtLoad >/dev/null
file_taken=$(probe file 'C:\codes.ir' >/dev/null && echo yes)
# The question's own box (caption "ZUNO"), not the file dialog before it.
question=$(probe box 10000 ZUNO)
window_while_asked=$(probe window-enabled)  # the question is modal to the program
import -window root "$shots/dialog-question.png" 2>/dev/null
probe answer 1 >/dev/null
after_merge=$(settle "Нет Громче Громче" names)
probe select LbIrCodesNames 2 >/dev/null
probe menu N2 >/dev/null
after_delete=$(settle "Нет Громче" names)
if [[ -s $WINEPREFIX/drive_c/codes.ir && $after_clear == "Нет" && $after_load == "Нет Громче" &&
  -n $file_taken && -n $question && $window_while_asked == 0 &&
  $after_merge == "Нет Громче Громче" &&
  $after_delete == "Нет Громче" ]]; then
  pass "save and load an IR code file, the merge question (the window disabled meanwhile), delete and clear"
else
  fail "IR code files" "saved: $(stat -c %s "$WINEPREFIX/drive_c/codes.ir" 2>&1)" \
    "after clear: $after_clear; after load: $after_load; file dialog answered: ${file_taken:-no}; question: $question" \
    "window enabled while asked: $window_while_asked" \
    "after merge: $after_merge; after delete: $after_delete" "$(memo | tail -3)"
fi

# ---- update (a 1 MiB image is the liveness figure's job), the window live meanwhile ----
probe set-text EdFile 'C:\update-newer.bin' >/dev/null
probe click BtUpdate >/dev/null
read -r longest floor <<<"$(probe roundtrip 1500 floor)"
if probe wait-enabled BtUpdate 1 120000 && [[ $(memo) == *"Перезагрузка...OK"* ]]; then
  expected=$(reference update update-newer.bin)
  got=$(memo)
  if [[ $got == "$expected" ]]; then pass "update of update-newer.bin: the Linux tool's lines"; else
    fail "update" "window: $(tail -3 <<<"$got")" "Linux: $(tail -3 <<<"$expected")"; fi
else
  fail "update" "$(memo | tail -3)"
fi
echo "$bench: the window's longest answer to a message during the update: ${longest} ms; an idle window's beside it: ${floor} ms ($(answer_ratio "$longest" "$floor"))"
# The adapter restarted in normal mode, which Wine's USB bus does not show: plugged in
# again, it is back in boot mode.
for name in wine direct; do control "$name" unplug >/dev/null; control "$name" plug >/dev/null; done
probe click BtUpdate >/dev/null
probe wait-enabled BtUpdate 1 60000
expected=$(reference update update-newer.bin)
got=$(memo)
if [[ $got == "$expected" && $got == *"Обновление не требуется"* ]]; then pass "an update that is not newer: refused as the Linux tool refuses it"; else
  fail "an update that is not newer" "window: $(tail -3 <<<"$got")" "Linux: $(tail -3 <<<"$expected")"; fi

# ---- the adapter unplugged in the middle of an update: the log says so, the window lives ----
for name in wine direct; do control "$name" unplug >/dev/null; control "$name" plug >/dev/null; done
probe check CbUpdate 0 >/dev/null
# The click is posted and the job clears the log on its worker: the last job's lines must
# not be taken for this one's.
probe fill Memo 0 >/dev/null
# Counted from the update's first command, whatever the machine's speed: the 40th of its 66
# lies in the firmware's upload.
control wine unplug-after 40 >/dev/null
probe click BtUpdate >/dev/null
if probe wait-enabled BtUpdate 1 120000 && [[ $(memo) == *"Ошибка"* ]] &&
  answered=$(probe roundtrip 200) && [[ -n $answered ]]; then
  pass "unplug in the middle of an update: \"$(memo | grep -m1 'Ошибка')\", the window answers"
else
  fail "unplug in the middle of an update" "$(memo | tail -3)"
fi

# ---- a close during a write is refused; the window closes itself after it ----
for name in wine direct; do control "$name" unplug >/dev/null; control "$name" plug >/dev/null; done
probe check CbUpdate 0 >/dev/null
probe fill Memo 0 >/dev/null
# Each data block answered a second late (the program waits two): the write lasts a
# minute, whatever the machine's speed, until the questions below have come while it runs;
# the faults are cleared once the close was refused.
control wine fault late 1000 times=always command=33 >/dev/null
probe click BtUpdate >/dev/null
probe wait-memo "Версия прошивки" 60000
# Windows asks before a log-off or a shut-down: the write holds it up.
end_session=$(probe query-end-session)
if [[ $end_session == 0 ]]; then pass "a log-off during a write is held up"; else
  fail "a log-off during a write" "the window answered ${end_session:-nothing} (1: may end)"; fi
probe close >/dev/null
box=$(probe box 10000)
control wine clear-faults >/dev/null
if [[ $box == *"закроется само"* ]]; then
  probe answer 1 >/dev/null
  if probe wait-gone 120000 && [[ $(probe memo) == *"not there"* ]]; then
    pass "close during a write: refused with its notice, closed after the write"
  else
    fail "close during a write" "the window did not close after the write"
  fi
else
  fail "close during a write" "no notice: $box" "$(memo | tail -2)"
fi
control wine clear-faults >/dev/null
for name in wine direct; do control "$name" unplug >/dev/null; control "$name" plug >/dev/null; done

# ---- Cancel during the search; a close during a search (no adapter to find) ----
start_window "$program"
control wine unplug >/dev/null
probe click BtUpdate >/dev/null
probe click BtCancel >/dev/null
probe wait-enabled BtCancel 0 10000
if probe wait-memo "проверьте подключение" 30000 && [[ $(probe enabled BtUpdate) == 1 ]] &&
  [[ $(memo) == "Поиск ZUNO ...устройство не найдено, проверьте подключение" ]]; then
  pass "Cancel during the search: \"$(memo)\""
else
  fail "Cancel during the search" "$(memo | tail -2)" "Обновить: $(probe enabled BtUpdate)"
fi
probe click BtConnect1 >/dev/null
probe close >/dev/null
if probe wait-gone 30000; then pass "a close during a search: the window goes"; else
  fail "a close during a search" "$(memo | tail -2)"; fi

# ---- a close during an update's search acts as Cancel: no notice, the window goes ----
# (No adapter: the search lasts a second, and the close comes within it.)
control wine unplug >/dev/null
start_window "$program"
probe click BtUpdate >/dev/null
probe close >/dev/null
box=$(probe box 2000)
if [[ -z $box ]] && probe wait-gone 5000 && probe wait-exit 30000; then
  pass "a close during an update's search: no notice, the window goes as after Cancel"
else
  fail "a close during an update's search" "box: $box" "$(memo | tail -2)"
  probe answer 1 >/dev/null
fi
wineserver -w >/dev/null 2>&1 &
control wine plug >/dev/null

# ---- a copy in a folder with Cyrillic letters (a Russian user's Desktop or Downloads):
# connect finds data.bin there ----
cyrillic=$WINEPREFIX/drive_c/"Программа ЗУНО"
mkdir -p "$cyrillic"
cp "$program/ZUNO_Updater.exe" "$program/Zorvo.dll" "$program/data.bin" "$cyrillic/"
for name in wine direct; do control "$name" unplug >/dev/null; control "$name" plug >/dev/null; done
if start_window "$cyrillic"; then
  probe click BtConnect1 >/dev/null
  probe wait-enabled BtScan 1 60000
  expected=$(reference connect)
  got=$(memo)
  if [[ $got == "$expected" ]]; then pass "connect from C:\Программа ЗУНО: the Linux tool's lines"; else
    fail "connect from a folder with Cyrillic letters" "window: $got" "Linux: $expected"; fi
  probe close >/dev/null
  probe wait-gone 30000 >/dev/null
  probe wait-exit 30000 >/dev/null
else
  fail "a folder with Cyrillic letters" "the window did not come up: $(tail -3 "$work/window.log")"
fi

# ---- a missing Zorvo.dll: the box, and "Обновить" disabled; the decoy hid.dll beside the
# program is not taken for the system's ----
(cd "$WINEPREFIX/drive_c/nolib" && LANG=ru_RU.UTF-8 exec "$loader" ZUNO_Updater.exe >/dev/null 2>&1) &
pids+=($!)
box=$(probe box 30000)
if [[ $box == *"Отсутсвует библиотека Zorvo.dll"* ]]; then
  probe answer 1 >/dev/null
  probe wait-window 10000
  if [[ $(probe enabled BtUpdate) == 0 && $(probe enabled BtConnect1) == 1 ]]; then
    pass "a missing Zorvo.dll: its box alone (the hid.dll beside the program not taken), \"Обновить\" disabled"
  else
    fail "a missing Zorvo.dll" "Обновить enabled: $(probe enabled BtUpdate)"
  fi
else
  fail "a missing Zorvo.dll" "no box: $box"
fi
probe close >/dev/null
probe wait-exit 30000 >/dev/null

# ---- at 144 DPI (150 %): the window lays itself out in the screen's dots, its fonts with
# it, sharp and nothing clipped; pictures of each tab ----
wine reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d 144 /f >/dev/null 2>&1
if start_window "$program"; then
  layout=$(probe layout)
  fit=$(probe fit)
  for page in 0 1 2 3; do probe tab "$page" >/dev/null; shot "dpi-144-tab-$((page + 1))"; done
  if [[ $layout == *"at 144 DPI, 0 problems" && $fit == *", 0 clipped" ]]; then
    pass "at 144 DPI: ${layout#layout: }, text fits ($(grep '^fit: [0-9]' <<<"$fit" | sed 's/^fit: //'))"
  else
    fail "at 144 DPI" "$(grep -v ', 0 problems' <<<"$layout" | head -5)" "$(grep 'needs' <<<"$fit" | head -5)"
  fi
  probe close >/dev/null
  probe wait-exit 30000 >/dev/null
else
  fail "at 144 DPI" "the window did not come up: $(tail -3 "$work/window.log")"
fi

printf '%d passed, %d failed\n' "$passed" "$failed"
((failed == 0))
