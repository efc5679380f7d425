#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing the ZUNO manager need.
# Idempotent: when everything is present it only asks dpkg and returns.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config dpkg-dev  # build, and cpack's Debian package
  lintian man-db                                         #   and its checks
  libgtest-dev                                           # tests
  libusb-1.0-0-dev nlohmann-json3-dev                    # the USB library, the tool's profiles
  zlib1g-dev                                             # the emulator's CRC-32
  libusbredirparser-dev                                  #   and its adapter on a VM's USB bus
  qemu-system-x86 busybox-static kmod udev cpio usbutils #   the Linux USB bench's guest
  qt6-base-dev qt6-base-dev-tools libgl-dev              # the window
  qt6-translations-l10n                                  #   and Qt's own dialogs in Russian
  locales                                                # the Russian locale the benches run in
  fonts-wine fonts-dejavu-core                           # the window's typefaces
  clang libclang-rt-14-dev                               # fuzzing
  clang-format                                           # the format check
  g++-mingw-w64-i686 g++-mingw-w64-x86-64                # the driver's Windows images
  g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix    #   and the programs (std::thread)
  mingw-w64-i686-dev mingw-w64-x86-64-dev                #   and the DDK headers they build with
  binutils-mingw-w64-i686 binutils-mingw-w64-x86-64 python3  # the images' checks
  nsis osslsigncode openssl                              # the signed Windows installer
  p7zip-full                                             #   and what it carries, for its checks
)

# The Wine benches (scripts/wine-*.sh) run the Windows images under Wine's kernel, the i686
# ones under its 32-bit side (wine32, from the i386 architecture) and the x86_64 ones under
# its 64-bit side; each bench names the loader it means, so which one /usr/bin/wine would
# guess does not matter. The window's and the installer's benches add a virtual display
# and screenshots. Where Wine cannot be installed the benches say so and are skipped.
wine_packages=(wine wine64 wine32:i386 xvfb xdotool x11-apps imagemagick)
# The test bed's libusb over the cable for Wine's 32-bit USB bus is built with -m32.
packages+=(g++-multilib)

not_installed() {
  local p status
  for p in "$@"; do
    status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
    [[ "$status" == "install ok installed" ]] || echo "$p"
  done
}
mapfile -t missing < <(not_installed "${packages[@]}")
mapfile -t missing_wine < <(not_installed "${wine_packages[@]}")

i386_enabled() { dpkg --print-foreign-architectures | grep -qx i386; }
# The Windows programs run under Wine as on a Russian user's system (code page 1251 for the
# "A" calls, UTF-8 file names): Wine takes both from a locale that must exist.
russian_locale() { locale -a 2>/dev/null | grep -qix 'ru_RU.utf8'; }
if ((${#missing[@]} == 0 && ${#missing_wine[@]} == 0)) && i386_enabled && russian_locale; then
  exit 0
fi

as_root=()
if [[ $(id -u) -ne 0 ]]; then
  command -v sudo >/dev/null || {
    echo "need root (or sudo) to install: ${missing[*]} ${missing_wine[*]}" >&2
    exit 1
  }
  as_root=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
if ! i386_enabled; then
  echo "enabling the i386 architecture (Wine's 32-bit side)"
  "${as_root[@]}" dpkg --add-architecture i386
fi
"${as_root[@]}" apt-get update -qq
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  "${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
if ((${#missing_wine[@]})); then
  echo "installing for the Wine bench: ${missing_wine[*]}"
  "${as_root[@]}" apt-get install -y -qq "${missing_wine[@]}" ||
    echo "install-deps: Wine could not be installed; the Wine benches will be skipped" >&2
fi
if ! russian_locale; then
  echo "generating the ru_RU.UTF-8 locale"
  "${as_root[@]}" localedef -i ru_RU -c -f UTF-8 ru_RU.UTF-8
fi
