#!/usr/bin/env bash
# A Windows installer under Wine, used as an administrator uses it: a fresh prefix of the
# architecture asked for (x86_64, the default: the x64 installer in a 64-bit prefix; i686:
# the x86 installer in a 32-bit one) with the emulator's adapter (boot mode) behind Wine's
# USB bus; the other architecture's installer refused there; an older version installed
# silently, the current one over it, the installed window connecting through the
# installed driver and reading the settings, the same version again, an uninstall refused
# while the program runs, and the silent uninstall that leaves nothing of ours but a file
# the user saved. A probe of ours (window_probe.exe, from the build, not installed) drives
# the window.
#   scripts/wine-install.sh [BUILD_DIR] [--arch i686|x86_64] [--load N]  (default build/; nothing of the
#                                                             build is changed)
# Prints one line per step and last "N passed, N failed"; exits 1 when a step failed. Where
# Wine, the virtual display or NSIS is missing it says so and runs nothing.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=scripts/wine-common.sh
source "$root/scripts/wine-common.sh"
read_bench_arguments wine-install "load" "$@"
require_wine wine-install "$arch" Xvfb makensis osslsigncode

version=$(sed -n 's/^project(zuno_manager VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
if [[ $arch == i686 ]]; then platform=x86 other=x64; else platform=x64 other=x86; fi
installer=$build/windows/zuno-manager-$version-$platform-setup.exe
other_installer=$build/windows/zuno-manager-$version-$other-setup.exe
probe_exe=$build/windows/$arch/window_probe.exe
for file in "$installer" "$other_installer" "$probe_exe" "$build/bin/zuno-adapter-emulator" \
  "$(cable_libusb_dir "$arch")/libusb-1.0.so.0" "$build/windows/signing/test-certificate.pem"; do
  [[ -e $file ]] || { echo "wine-install: $file is missing: build first" >&2; exit 2; }
done

open_bench wine-install "$arch" virtual-display
export WINEDEBUG=-all
start_emulator wine

c=$WINEPREFIX/drive_c
user=$(id -un)
folder=$c/"Program Files/ZUNO manager"
menu=$c/"ProgramData/Microsoft/Windows/Start Menu/Programs/ZUNO manager/ZUNO Updater.lnk"
uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\ZUNO manager'
# A registry value as Wine's reg prints it, or nothing: read in the registry view of the
# prefix's architecture, where the installer of that architecture writes.
value() {  # KEY NAME
  wine reg query "$1" /v "$2" "$reg_view" 2>/dev/null | tr -d '\r' | sed -n "s/^ *$2 *REG_[A-Z_]* *//p"
}
key_exists() { wine reg query "$1" "$reg_view" >/dev/null 2>&1; }
signed() { osslsigncode verify -CAfile "$build/windows/signing/test-certificate.pem" -in "$1" 2>&1 |
  grep -q "Signature verification: ok"; }
# Runs an installer silently and waits for it; prints its exit status.
run_silent() {  # EXE [ARGS...]
  timeout 120 "$loader" "$@" /S >>"$work/installers.log" 2>&1
  echo $?
}
# The adapter pulled out and plugged in again: Wine's bus asks its Plug and Play manager for
# the device's driver, as Windows does at every arrival. Done once the installed tool no
# longer finds it, and then finds it through the driver again.
listed() {
  [[ -e $folder/zuno.exe ]] &&
    (cd "$folder" && timeout 60 "$loader" zuno.exe list 2>/dev/null | grep -q '1a92:1001')
}
replug() {
  control wine unplug >/dev/null
  for _ in $(seq 100); do listed || break; sleep 0.1; done
  control wine plug >/dev/null
  for _ in $(seq 120); do listed && break; sleep 0.5; done
}
probe() { LANG=C.UTF-8 timeout 120 "$loader" "$c/bench/window_probe.exe" "$@" 2>/dev/null | tr -d '\r'; }
start_window() {
  (cd "$folder" && LANG=ru_RU.UTF-8 exec "$loader" ZUNO_Updater.exe >"$work/window.log" 2>&1) &
  pids+=($!)
  LANG=C.UTF-8 timeout 60 "$loader" "$c/bench/window_probe.exe" wait-window 30000 >/dev/null 2>&1
}
close_window() {
  probe close >/dev/null
  probe wait-gone 30000 >/dev/null
  # The window goes before the process ends, and an installer run in between would still
  # find the program running.
  probe wait-exit 30000 >/dev/null
}
# What the installed zuno.exe says to "connect" (through the installed Zorvo.dll and driver).
tool_connect() {
  (cd "$folder" && LANG=C.UTF-8 timeout 120 "$loader" zuno.exe connect 2>&1 | tr -d '\r' | tail -1)
}

# ---- a fresh prefix, the adapter behind Wine's USB bus, an older installer ----
started=$(now_ms)
boot_prefix "$work/wineboot.log"
[[ -d $c/windows/system32 ]] || { fail "fresh prefix" "wineboot failed: $work/wineboot.log"; exit 1; }
cp /usr/share/wine/fonts/*.ttf "$c/windows/Fonts/" 2>/dev/null
printf 'REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\Wine\\Explorer]\n"Desktop"="Default"\n\n[HKEY_CURRENT_USER\\Software\\Wine\\Explorer\\Desktops]\n"Default"="1280x1024"\n' \
  >"$work/desktop.reg"
wine regedit /S "$work/desktop.reg" && wineserver -w
wineserver -k >/dev/null 2>&1
mkdir -p "$c/bench" "$c/users/$user/Documents"
cp "$probe_exe" "$c/bench/"
start_services "$work/kernel.log"
# The same programs as an older version: what an upgrade replaces.
older=$work/older
if ZUNO_SIGN_TEST_DIR=$build/windows/signing "$root/packaging/windows/make-installer.sh" "$build" \
  0.9.0 "$older" >"$work/older.log" 2>&1; then
  pass "fresh prefix, the adapter on Wine's bus, an installer of version 0.9.0 made ($((($(now_ms) - started) / 1000)) s)"
else
  fail "an older installer" "$(tail -3 "$work/older.log")"
fi

# ---- the other architecture's installer: refused, and it says which one to take; a 64-bit
# one a 32-bit Windows does not even start ----
if [[ $other == x64 ]]; then
  status=$(run_silent "$other_installer")
  if [[ $status != 0 && ! -e $folder ]] && ! key_exists "$uninstall_key" &&
    grep -qi "bad exe format\|not a valid win32" "$work/installers.log"; then
    pass "the x64 installer on $WINEARCH Windows: not started (\"$(grep -io 'bad exe format\|not a valid win32 application' "$work/installers.log" | head -1)\", exit status $status), nothing installed"
  else
    fail "the x64 installer on $WINEARCH Windows" "exit status $status" "$(tail -2 "$work/installers.log")"
  fi
elif [[ $(bench_place i686) == guest ]]; then
  echo "$bench: not run here: the x86 installer on $WINEARCH Windows, a 32-bit program this kernel does not run (the driver bench of the 32-bit programs on 64-bit Windows runs it in the guest)"
elif status=$(run_silent "$other_installer") &&
  [[ $status == 6 && ! -e $folder ]] && ! key_exists "$uninstall_key"; then
  pass "the $other installer refuses $WINEARCH Windows (exit status 6), nothing installed"
else
  fail "the $other installer on $WINEARCH Windows" "exit status $status, expected 6" \
    "$(tail -2 "$work/installers.log")"
fi

# ---- install 0.9.0, then the current version over it ----
# The driver package in the store as the installer stamped it ("DriverVer = DATE,VERSION").
stored_driver_version() {
  local package
  package=$(value 'HKLM\Software\ZUNO manager' DriverPackage)
  [[ -n $package ]] && tr -d '\r' <"$c/windows/inf/$package" 2>/dev/null |
    sed -n 's/^DriverVer *= *[0-9/]*, *\([0-9.]*\).*/\1/p'
}
status=$(run_silent "$older/zuno-manager-0.9.0-$platform-setup.exe")
if [[ $status == 0 && $(value "$uninstall_key" DisplayVersion) == 0.9.0 &&
  $(stored_driver_version) == 0.9.0.0 ]]; then
  pass "silent install of 0.9.0, its driver package stamped 0.9.0.0"
else
  fail "silent install of 0.9.0" "exit status $status" \
    "the store's package says $(stored_driver_version)" "$(tail -3 "$work/installers.log")"
fi
if signed "$installer"; then :; else fail "the installer's signature" "$installer"; fi
status=$(run_silent "$installer")
problems=()
[[ $status == 0 ]] || problems+=("exit status $status")
for file in ZUNO_Updater.exe zuno.exe Zorvo.dll uninstall.exe zuno-driver-setup.exe licenses.txt \
  driver/zorvo.inf driver/zorvo.sys driver/zorvo.cat; do
  [[ -s $folder/$file ]] || problems+=("no $file")
done
# The build's data.bin is the emulator's: a real adapter would run it as its loader.
[[ -e $folder/data.bin ]] && problems+=("the installer put a data.bin there")
grep -q "GCC RUNTIME LIBRARY EXCEPTION" "$folder/licenses.txt" 2>/dev/null &&
  grep -q "winpthreads" "$folder/licenses.txt" ||
  problems+=("licenses.txt lacks the run-time's or the threads library's notice")
for file in ZUNO_Updater.exe zuno.exe Zorvo.dll uninstall.exe driver/zorvo.sys driver/zorvo.cat; do
  signed "$folder/$file" || problems+=("$file not signed")
done
osslsigncode verify -CAfile "$build/windows/signing/test-certificate.pem" \
  -catalog "$folder/driver/zorvo.cat" -in "$folder/driver/zorvo.sys" 2>&1 |
  grep -q "File is signed in catalog" || problems+=("zorvo.sys is not in the package's catalogue")
[[ -s $menu ]] || problems+=("no Start-menu entry")
[[ $(value "$uninstall_key" DisplayVersion) == "$version" ]] || problems+=("the entry says $(value "$uninstall_key" DisplayVersion)")
[[ $(value "$uninstall_key" Publisher) == ZUNO ]] || problems+=("no publisher")
quiet=$(value "$uninstall_key" QuietUninstallString)
[[ $quiet == '"C:\Program Files\ZUNO manager\uninstall.exe" /S _?=C:\Program Files\ZUNO manager' ]] ||
  problems+=("the quiet uninstall command does not run the uninstaller in place: $quiet")
package=$(value 'HKLM\Software\ZUNO manager' DriverPackage)
[[ -n $package && -s $c/windows/inf/$package ]] || problems+=("no driver package in the store ($package)")
[[ $(stored_driver_version) == "$version.0" ]] ||
  problems+=("the store's package says $(stored_driver_version), not $version.0")
if [[ $arch == i686 ]]; then platform_section=NTx86 other_section=NTamd64; else
  platform_section=NTamd64 other_section=NTx86; fi
grep -q "^\[Zuno.$platform_section\]" "$folder/driver/zorvo.inf" &&
  ! grep -q "$other_section" "$folder/driver/zorvo.inf" ||
  problems+=("the package's INF does not name $platform_section alone")
[[ $(value 'HKLM\System\CurrentControlSet\Control\Class\{B8EA429A-283F-4640-862A-308758D50584}' '') == "ZUNO adapters" ]] ||
  key_exists 'HKLM\System\CurrentControlSet\Control\Class\{B8EA429A-283F-4640-862A-308758D50584}' ||
  problems+=("no setup class ZUNO adapters")
key_exists 'HKLM\System\CurrentControlSet\Services\zorvo' || problems+=("no zorvo service")
[[ -s $c/windows/system32/drivers/zorvo.sys ]] || problems+=("no driver image")
if ((${#problems[@]} == 0)); then
  pass "silent install of $version over 0.9.0: files signed, the driver in its signed catalogue, Start-menu entry, entry $version by ZUNO, package $package (its platform's INF, class ZUNO adapters) in the driver store stamped $version.0, service zorvo"
else
  fail "install over 0.9.0" "${problems[@]}" "$(tail -3 "$work/installers.log")"
fi

# ---- the maker's data.bin, put there by the user: an older installer is refused ----
# (The emulator's stands for the maker's file here.)
cp "$build/bin/data.bin" "$folder/data.bin"
users_loader=$(md5sum <"$folder/data.bin")
status=$(run_silent "$older/zuno-manager-0.9.0-$platform-setup.exe")
if [[ $status == 7 && $(value "$uninstall_key" DisplayVersion) == "$version" ]]; then
  pass "the older installer over $version: refused (exit status 7), $version stays"
else
  fail "the older installer over $version" "exit status $status, expected 7" \
    "the entry says $(value "$uninstall_key" DisplayVersion)"
fi

# ---- the installed window, through the installed driver ----
replug
if start_window; then
  probe click BtConnect1 >/dev/null
  connected=$(probe wait-enabled BtScan 1 60000 && echo yes)
  probe click BtReadSettings1 >/dev/null
  probe wait-memo "Считывание настроек устройства..." 60000 >/dev/null
  probe wait-enabled BtScan 1 60000 >/dev/null
  memo=$(probe memo)
  # The emulator's adapter starts with no settings: "пусто" is a read that went through.
  if [[ $connected == yes && $memo == *"Поиск устройства...OK"* &&
    $memo =~ "Считывание настроек устройства..."(OK|пусто) ]]; then
    pass "the installed ZUNO_Updater.exe connects through the installed driver and reads the settings"
  else
    fail "the installed window" "$(tail -4 <<<"$memo")"
  fi
else
  fail "the installed window" "it did not come up: $(tail -3 "$work/window.log")"
fi

# ---- installing or uninstalling while the program runs: refused ----
status=$(run_silent "$installer")
# The uninstaller run in place, as an installer that waits for it runs it: its exit status
# is its own. "_?=" must stand unquoted at the end of the command line: a batch file gives
# it so.
printf '@"C:\\Program Files\\ZUNO manager\\uninstall.exe" /S _?=C:\\Program Files\\ZUNO manager\r\n@exit /b %%errorlevel%%\r\n' \
  >"$c/bench/uninstall-in-place.bat"
in_place=$(timeout 60 "$loader" cmd /c 'C:\bench\uninstall-in-place.bat' >>"$work/installers.log" 2>&1; echo $?)
if [[ $status == 5 && $in_place == 5 && -s $folder/ZUNO_Updater.exe && -s $folder/uninstall.exe ]] &&
  key_exists "$uninstall_key"; then
  pass "install and uninstall while the program runs: both refused (exit status 5), nothing removed"
else
  fail "while the program runs" "install: $status, uninstall: $in_place"
fi
close_window

# ---- the same version again ----
status=$(run_silent "$installer")
if [[ $status == 0 && $(tool_connect) == *"Поиск устройства...OK"* &&
  $(value "$uninstall_key" DisplayVersion) == "$version" &&
  $(md5sum <"$folder/data.bin") == "$users_loader" ]]; then
  pass "the same version installed again: the user's data.bin untouched, the tool still connects through the driver"
else
  fail "the same version again" "exit status $status" "$(tool_connect)" \
    "data.bin: $(md5sum <"$folder/data.bin" 2>&1)"
fi

# ---- the silent uninstall, the adapter unplugged: nothing of ours left but the user's file ----
printf 'IR codes the user keeps\n' >"$c/users/$user/Documents/codes.ir"
control wine unplug >/dev/null
# Windows unloads a driver when its last device goes, and the uninstall then removes its
# service and image at once; Wine keeps a loaded driver until its session ends (the
# uninstall would leave both for the restart): the session starts anew, without the adapter.
wineserver -k >/dev/null 2>&1
wine wineboot -r >/dev/null 2>&1 && wineserver -w
# A package an earlier version left in the store under another name: the next arrival of
# the adapter would bind it again.
cp "$root/driver/zorvo/zorvo.inf" "$c/windows/inf/oem97.inf"
# Run as a deployment tool runs it: the registered quiet command, whose end is the
# uninstall's end and whose exit status is the uninstaller's.
printf '@%s\r\n@exit /b %%errorlevel%%\r\n' "$(value "$uninstall_key" QuietUninstallString)" \
  >"$c/bench/quiet-uninstall.bat"
quiet_status=$(timeout 120 "$loader" cmd /c 'C:\bench\quiet-uninstall.bat' >>"$work/installers.log" 2>&1; echo $?)
problems=()
[[ $quiet_status == 0 ]] || problems+=("the quiet uninstall command returned $quiet_status")
# Run in place, the uninstaller moves its running image out of the folder; Wine refuses to
# rename a running program, so there it stays, left for Windows to delete at the restart,
# which Wine's restart does.
if [[ -e $folder/uninstall.exe ]]; then
  pending=$(wine reg query 'HKLM\System\CurrentControlSet\Control\Session Manager' \
    /v PendingFileRenameOperations "$reg_view" 2>/dev/null | tr -d '\r')
  [[ $pending == *'ZUNO manager\uninstall.exe'* ]] ||
    problems+=("the uninstaller is left in the folder, not even for the restart")
  wine wineboot -r >/dev/null 2>&1 && wineserver -w
fi
# The maker's data.bin the user put there stays, and the folder with it; nothing else.
[[ $(ls -A "$folder" 2>/dev/null | paste -sd ' ') == data.bin ]] ||
  problems+=("the program's folder holds: $(ls -A "$folder" 2>&1 | paste -sd ' ')")
[[ $(md5sum <"$folder/data.bin" 2>/dev/null) == "$users_loader" ]] ||
  problems+=("the user's data.bin was removed or changed")
[[ -e $menu || -e $(dirname "$menu") ]] && problems+=("the Start-menu entry is left")
key_exists "$uninstall_key" && problems+=("the uninstall entry is left")
key_exists 'HKLM\Software\ZUNO manager' && problems+=("the settings key is left")
[[ -n $package && -e $c/windows/inf/$package ]] && problems+=("the package $package is left in the store")
left=$(grep -lis "zorvo.sys" "$c"/windows/inf/oem*.inf 2>/dev/null | xargs -r -n1 basename | paste -sd ' ')
[[ -z $left ]] || problems+=("packages of ours left in the store: $left")
key_exists 'HKLM\System\CurrentControlSet\Enum\USB\VID_1A92&PID_1001' &&
  problems+=("the adapter's device node is left")
[[ -n $package && -e $c/windows/inf/${package%.inf}.pnf ]] && problems+=("its .pnf is left")
[[ -e $c/windows/system32/drivers/zorvo.sys ]] && problems+=("the driver image is left")
key_exists 'HKLM\System\CurrentControlSet\Services\zorvo' && problems+=("the service zorvo is left")
[[ $(cat "$c/users/$user/Documents/codes.ir" 2>/dev/null) == "IR codes the user keeps" ]] ||
  problems+=("the user's IR code file was touched")
if ((${#problems[@]} == 0)); then
  pass "silent uninstall by the registered quiet command (exit status 0, everything done when it returned): program files, Start-menu entry, uninstall entry, every driver package of ours (an earlier one too), the device node, service and image gone; the user's data.bin and IR code file untouched"
else
  fail "silent uninstall" "${problems[@]}"
fi
printf '%d passed, %d failed\n' "$passed" "$failed"
((failed == 0))
