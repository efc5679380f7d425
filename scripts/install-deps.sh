#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing the ZUNO manager need.
# Idempotent: when everything is present it only asks dpkg and returns.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config dpkg-dev  # build, and cpack's Debian package
  libgtest-dev                                           # tests
  libusb-1.0-0-dev nlohmann-json3-dev                    # the USB library, the tool's profiles
  qt6-base-dev qt6-base-dev-tools libgl-dev              # the window
  qt6-translations-l10n                                  #   and Qt's own dialogs in Russian
  fonts-wine fonts-dejavu-core                           # the window's typefaces
  clang libclang-rt-14-dev                               # fuzzing
  clang-format                                           # the format check
  g++-mingw-w64-i686 g++-mingw-w64-x86-64                # the driver's Windows images
  mingw-w64-i686-dev mingw-w64-x86-64-dev                #   and the DDK headers they build with
  binutils-mingw-w64-i686 binutils-mingw-w64-x86-64 python3  # the images' checks
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

echo "installing: ${missing[*]}"
as_root=()
if [[ $(id -u) -ne 0 ]]; then
  command -v sudo >/dev/null || { echo "need root (or sudo) to install: ${missing[*]}" >&2; exit 1; }
  as_root=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update -qq
"${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
