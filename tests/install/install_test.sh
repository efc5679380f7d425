#!/usr/bin/env bash
# Installs the build into a temporary prefix and runs the installed programs from there,
# then makes the Debian package and runs the programs from its unpacked tree: the
# programs must find their run-time libraries where the install put them, and data.bin
# where the user puts the maker's file (the package carries none).
set -euo pipefail
build=$1
samples=$2
work=$(mktemp -d)
emulator=
cleanup() {
  [[ -n $emulator ]] && kill "$emulator" 2>/dev/null && wait "$emulator" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

run_installed() {  # the root of an installed tree, its prefix inside that tree
  local root=$1 prefix=$2
  local bin=$root$prefix/bin
  for f in "$bin/zuno" "$bin/ZUNO_Updater" "$bin/zuno-adapter-emulator" \
           "$root$prefix/libexec/zuno-manager/libzorvo.so" \
           "$root$prefix/libexec/zuno-manager/libzuno-hid.so" \
           "$root$prefix/lib/udev/rules.d/60-zuno-adapter.rules" \
           "$root$prefix/share/icons/hicolor/48x48/apps/zuno-updater.png" \
           "$root$prefix/share/icons/hicolor/scalable/apps/zuno-updater.svg" \
           "$root$prefix/share/bash-completion/completions/zuno" \
           "$root$prefix/share/man/man1/zuno.1.gz" \
           "$root$prefix/share/man/man1/zuno-adapter-emulator.1.gz" \
           "$root$prefix/share/man/man1/ZUNO_Updater.1.gz" \
           "$root$prefix/share/doc/zuno-manager/copyright" \
           "$root$prefix/share/doc/zuno-manager/changelog.gz"; do
    [[ -e $f ]] || fail "not installed: $f"
  done
  # zuno compiles the JSON library in: its notice comes with the package.
  grep -q "^License: Expat" "$root$prefix/share/doc/zuno-manager/copyright" ||
    fail "the copyright file lacks the JSON library's licence"
  local desktop=$root$prefix/share/applications/zuno-updater.desktop
  grep -qx "Exec=$prefix/bin/ZUNO_Updater" "$desktop" || fail "desktop entry's Exec: $(grep Exec "$desktop")"
  grep -qx "StartupWMClass=ZUNO_Updater" "$desktop" || fail "desktop entry has no StartupWMClass"

  [[ $("$bin/zuno" --version) == "zuno 1.0.0" ]] || fail "zuno --version"
  # The completion offers the commands; the manual page is the tool's help.
  [[ $(bash -c "source '$root$prefix/share/bash-completion/completions/zuno'
                COMP_WORDS=(zuno se); COMP_CWORD=1; _zuno; echo \${COMPREPLY[*]}") == settings ]] ||
    fail "bash completion of 'zuno se'"
  zgrep -q "settings get" "$root$prefix/share/man/man1/zuno.1.gz" || fail "the manual page"
  zgrep -qF -- '\-\-boot\-mode' "$root$prefix/share/man/man1/zuno-adapter-emulator.1.gz" ||
    fail "the emulator's manual page"
  if command -v man >/dev/null; then
    for page in zuno zuno-adapter-emulator ZUNO_Updater; do
      man -l "$root$prefix/share/man/man1/$page.1.gz" >/dev/null 2>&1 || fail "man cannot read $page.1"
    done
  fi
  "$bin/zuno" image check "$samples/update-newer.bin" >/dev/null || fail "zuno image check"

  # Only the product is installed: nothing of the driver's test bed, in no file and in no
  # library (the kernel layer, the driver, the bus and its host stay in the build tree).
  local testbed
  testbed=$(find "$root$prefix" -name '*testbed*')
  [[ -z $testbed ]] || fail "the driver's test bed is installed: $testbed"
  local library=$root$prefix/libexec/zuno-manager/libzorvo.so
  local exported
  exported=$(nm -D --defined-only "$library" | awk '$2 == "T" {print $3}' | grep -v '^USB_' || true)
  [[ -z $exported ]] || fail "libzorvo.so exports more than its interface: $exported"
  if nm "$library" 2>/dev/null | grep -E ' (zk|zbus|zorvo_host)[0-9A-Za-z_]*|DriverEntry|Iof[A-Z]|KeRaiseIrql' >"$work/symbols.txt" ||
     nm "$library" 2>/dev/null | grep -E '_ZN(2zk|4zbus|10zorvo_host)' >>"$work/symbols.txt"; then
    fail "libzorvo.so holds kernel-layer symbols: $(head -5 "$work/symbols.txt")"
  fi
  if grep -aqE 'verifier:|IofCallDriver|KeRaiseIrql' "$library"; then
    fail "libzorvo.so holds the kernel layer's code"
  fi

  # No data.bin comes with the programs: a connect says which file it could not open. With
  # the maker's file put in its place (the emulator's stands for it), a connect through
  # the installed libraries works.
  local loader=$root$prefix/libexec/zuno-manager/data.bin
  [[ ! -e $loader ]] || fail "a data.bin is installed: the emulator's would pass for the maker's"
  local socket=$work/adapter.sock
  rm -f "$socket"
  "$bin/zuno-adapter-emulator" --socket "$socket" --state "$work/adapter.state" &
  emulator=$!
  for _ in $(seq 200); do [[ -S $socket ]] && break; sleep 0.05; done
  if ZUNO_EMULATOR=$socket "$bin/zuno" connect >"$work/connect.log" 2>&1 ||
    ! grep -qF "Невозможно открыть файл: ${loader%/data.bin}/" "$work/connect.log"; then
    fail "installed zuno connect without data.bin: $(cat "$work/connect.log")"
  fi
  cp "$build/bin/data.bin" "$loader"
  ZUNO_EMULATOR=$socket "$bin/zuno" connect >"$work/connect.log" 2>&1 ||
    fail "installed zuno connect: $(cat "$work/connect.log")"
  rm -f "$loader"
  # The driver path is the test bed's: an installed program asked for it says why it is not
  # there, and goes on living to say so.
  local status=0
  ZUNO_EMULATOR=$socket ZUNO_USB_PATH=driver timeout 120 "$bin/zuno" connect >"$work/driver.log" 2>&1 ||
    status=$?
  ((status != 0 && status != 124 && status < 128)) || fail "zuno on the driver path ended with $status"
  grep -q "libzuno-driver-testbed.so" "$work/driver.log" ||
    fail "no reason for the missing driver path: $(cat "$work/driver.log")"
  kill "$emulator"; wait "$emulator" 2>/dev/null || true; emulator=
}

cmake --install "$build" --prefix "$work/prefix" >/dev/null
run_installed "" "$work/prefix"

(cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/package" >/dev/null)
deb=$(ls "$work"/package/zuno-manager_1.0.0_*.deb)
dpkg-deb -f "$deb" Depends | grep -q libusb-1.0-0 || fail "package does not depend on libusb"
dpkg-deb -f "$deb" Depends | grep -q libqt6widgets6 || fail "package does not depend on Qt widgets"
dpkg-deb -f "$deb" Recommends | grep -q qt6-translations-l10n || fail "no Russian Qt texts recommended"
dpkg-deb -f "$deb" Recommends | grep -q fonts-wine || fail "no Tahoma-like face recommended"
ls "$work"/package/zuno-manager-dbgsym_1.0.0_*.*deb >/dev/null 2>&1 || fail "no debug symbols package"
# Debian's own checker: no error and no warning.
if command -v lintian >/dev/null; then
  lintian --fail-on error,warning "$deb" \
    >"$work/lintian.log" 2>&1 || fail "lintian: $(grep -v 'root privileges' "$work/lintian.log")"
else
  fail "lintian is not installed (scripts/install-deps.sh installs it)"
fi
dpkg-deb -x "$deb" "$work/unpacked"
run_installed "$work/unpacked" /usr
echo "installed tree and package OK"
