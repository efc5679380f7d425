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
  qt6-base-dev qt6-base-dev-tools libgl-dev              # the window
  qt6-translations-l10n                                  #   and Qt's own dialogs in Russian
  fonts-wine fonts-dejavu-core                           # the window's typefaces
  clang libclang-rt-14-dev                               # fuzzing
  clang-format                                           # the format check
  g++-mingw-w64-i686 g++-mingw-w64-x86-64                # the driver's Windows images
  g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix    #   and the programs (std::thread)
  mingw-w64-i686-dev mingw-w64-x86-64-dev                #   and the DDK headers they build with
  binutils-mingw-w64-i686 binutils-mingw-w64-x86-64 python3  # the images' checks
  nsis osslsigncode openssl                              # the signed Windows installer
)

# The Wine bench (scripts/wine-bench.sh) runs the driver under Wine's kernel: the 64-bit
# Wine only. With wine32 installed, /usr/bin/wine would pick the 32-bit loader, which this
# machine class cannot run. Where Wine cannot be installed the bench says so and is skipped.
# The window's bench (scripts/wine-window.sh) adds a virtual display and screenshots.
wine_packages=(wine wine64 xvfb xdotool x11-apps imagemagick)

not_installed() {
  local p status
  for p in "$@"; do
    status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
    [[ "$status" == "install ok installed" ]] || echo "$p"
  done
}
mapfile -t missing < <(not_installed "${packages[@]}")
mapfile -t missing_wine < <(not_installed "${wine_packages[@]}")

if ((${#missing[@]} == 0 && ${#missing_wine[@]} == 0)); then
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
