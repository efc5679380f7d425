#!/usr/bin/env bash
# Installs the build into a temporary prefix and runs the installed programs from there,
# then makes the Debian package and runs the programs from its unpacked tree: the
# programs must find their run-time libraries and data.bin where the install put them.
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
           "$root$prefix/libexec/zuno-manager/data.bin" \
           "$root$prefix/libexec/zuno-manager/libzorvo.so" \
           "$root$prefix/libexec/zuno-manager/libzuno-hid.so" \
           "$root$prefix/lib/udev/rules.d/60-zuno-adapter.rules" \
           "$root$prefix/share/icons/hicolor/48x48/apps/zuno-updater.png" \
           "$root$prefix/share/icons/hicolor/scalable/apps/zuno-updater.svg" \
           "$root$prefix/share/bash-completion/completions/zuno" \
           "$root$prefix/share/man/man1/zuno.1"; do
    [[ -e $f ]] || fail "not installed: $f"
  done
  local desktop=$root$prefix/share/applications/zuno-updater.desktop
  grep -qx "Exec=$prefix/bin/ZUNO_Updater" "$desktop" || fail "desktop entry's Exec: $(grep Exec "$desktop")"
  grep -qx "StartupWMClass=ZUNO_Updater" "$desktop" || fail "desktop entry has no StartupWMClass"

  [[ $("$bin/zuno" --version) == "zuno 1.0.0" ]] || fail "zuno --version"
  # The completion offers the commands; the manual page is the tool's help.
  [[ $(bash -c "source '$root$prefix/share/bash-completion/completions/zuno'
                COMP_WORDS=(zuno se); COMP_CWORD=1; _zuno; echo \${COMPREPLY[*]}") == settings ]] ||
    fail "bash completion of 'zuno se'"
  grep -q "settings get" "$root$prefix/share/man/man1/zuno.1" || fail "the manual page"
  if command -v man >/dev/null; then
    man -l "$root$prefix/share/man/man1/zuno.1" >/dev/null 2>&1 || fail "man cannot read zuno.1"
  fi
  "$bin/zuno" image check "$samples/update-newer.bin" >/dev/null || fail "zuno image check"

  # A connect through the installed libraries and data.bin, on the installed emulator.
  local socket=$work/adapter.sock
  rm -f "$socket"
  "$bin/zuno-adapter-emulator" --socket "$socket" --state "$work/adapter.state" &
  emulator=$!
  for _ in $(seq 200); do [[ -S $socket ]] && break; sleep 0.05; done
  ZUNO_EMULATOR=$socket "$bin/zuno" connect >"$work/connect.log" 2>&1 ||
    fail "installed zuno connect: $(cat "$work/connect.log")"
  kill "$emulator"; wait "$emulator" 2>/dev/null || true; emulator=
}

cmake --install "$build" --prefix "$work/prefix" >/dev/null
run_installed "" "$work/prefix"

(cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/package" >/dev/null)
deb=$(ls "$work"/package/zuno-manager_1.0.0_*.deb)
dpkg-deb -f "$deb" Depends | grep -q libusb-1.0-0 || fail "package does not depend on libusb"
dpkg-deb -f "$deb" Depends | grep -q libqt6widgets6 || fail "package does not depend on Qt widgets"
dpkg-deb -x "$deb" "$work/unpacked"
run_installed "$work/unpacked" /usr
echo "installed tree and package OK"
