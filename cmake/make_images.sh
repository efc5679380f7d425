#!/usr/bin/env bash
# Builds data.bin (the RAM loader the program sends at every connect) and sample update
# images for the emulator, from sections the emulator recognises.
# usage: make_images.sh EMULATOR ZUNO BINDIR SAMPLEDIR
set -euo pipefail
emu=$1 zuno=$2 bin=$3 out=$4
mkdir -p "$out/sections"
s=$out/sections

"$emu" section ram-loader -o "$s/ram-loader" --size 6144
"$zuno" image pack -o "$bin/data.bin" --loader "$s/ram-loader" >/dev/null

"$emu" section update-loader -o "$s/update-loader" --size 5000
"$emu" section eeprom -o "$s/eeprom" --size 1024
# The emulated adapter starts at boot loader 1.0 and firmware 1.0.
for spec in newer:1.1 equal:1.0 older:0.9; do
  name=${spec%%:*} version=${spec#*:}
  "$emu" section bootloader --version "$version" -o "$s/bootloader-$version" --size 8192
  "$emu" section firmware --version "$version" -o "$s/firmware-$version" --size 204800
  "$zuno" image pack -o "$out/update-$name.bin" --loader "$s/update-loader" \
    --bootloader "$s/bootloader-$version" --bootloader-version "$version" \
    --eeprom "$s/eeprom" \
    --firmware "$s/firmware-$version" --firmware-version "$version" >/dev/null
done
