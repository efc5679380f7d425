#!/usr/bin/env bash
# Makes the signed Windows installers from the build's Windows folders: stages the programs
# of both architectures, the helper and the driver package (not data.bin: the build's is
# the emulator's, and a real adapter takes the maker's), signs every image,
# and has makensis build one installer per architecture (its uninstaller and itself signed
# as they are made): OUT_DIR/zuno-manager-VERSION-x64-setup.exe and ...-x86-setup.exe.
#   make-installer.sh BUILD_DIR VERSION OUT_DIR
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:?make-installer.sh BUILD_DIR VERSION OUT_DIR}" && pwd)
version=${2:?version}
out=${3:?out dir}

mkdir -p "$out"
stage=$(mktemp -d "$out/installer-stage.XXXXXX")
trap 'rm -rf "$stage"' EXIT
mkdir -p "$stage"/{i686,x86_64} "$stage"/driver/{x86,amd64}
for arch in i686 x86_64; do
  for file in ZUNO_Updater.exe zuno.exe Zorvo.dll zuno-driver-setup.exe; do
    cp "$build/windows/$arch/$file" "$stage/$arch/"
  done
done
cp "$build/windows/x86_64-build/frontends/win32/zuno-updater.ico" "$stage/"
# One INF per package, naming its own platform only: a package whose INF offers both
# platforms but carries one image is flagged by Windows' package checks.
only_platform() {  # KEEP DROP < INF > INF
  awk -v keep="$1" -v drop="$2" '
    /^\[/ { skipping = ($0 == "[Zuno." drop "]") }
    skipping { next }
    /^%Provider% = Zuno,/ { sub(", " drop, "") }
    { print }'
}
only_platform NTx86 NTamd64 <"$root/driver/zorvo/zorvo.inf" >"$stage/driver/x86/zorvo.inf"
only_platform NTamd64 NTx86 <"$root/driver/zorvo/zorvo.inf" >"$stage/driver/amd64/zorvo.inf"
# The package's DriverVer is the project's version, dated by the last commit (the same
# source stamps the same date): Windows ranks packages by that date, then that version, and
# an upgrade whose INF said what the old one said could leave the old zorvo.sys bound.
epoch=${SOURCE_DATE_EPOCH:-$(git -C "$root" log -1 --format=%ct 2>/dev/null || date +%s)}
sed -i "s|^DriverVer *=.*|DriverVer   = $(date -u -d "@$epoch" +%m/%d/%Y),$version.0|" \
  "$stage/driver/x86/zorvo.inf" "$stage/driver/amd64/zorvo.inf"
python3 "$root/packaging/third_party_notices.py" "$stage/licenses.txt"
cp "$build/driver/i686/zorvo.sys" "$stage/driver/x86/"
cp "$build/driver/x86_64/zorvo.sys" "$stage/driver/amd64/"

if [[ -z ${ZUNO_SIGN_PKCS12:-} ]]; then
  export ZUNO_SIGN_TEST_DIR=${ZUNO_SIGN_TEST_DIR:-$build/windows/signing}
  "$root/packaging/windows/sign.sh" --make-test-certificate "$ZUNO_SIGN_TEST_DIR"
  echo "make-installer: signing with the build's test certificate; set ZUNO_SIGN_PKCS12 and" \
    "ZUNO_SIGN_PASSWORD to sign with a real one"
fi
# The installer's own plug-ins (NSIS's, unpacked and loaded from the temporary folder as it
# runs) are signed like every other image it carries: makensis takes them from here.
for target in x86-unicode amd64-unicode; do
  mkdir -p "$stage/nsis-plugins/$target"
  cp /usr/share/nsis/Plugins/"$target"/*.dll "$stage/nsis-plugins/$target/"
done
mapfile -t images < <(find "$stage" -type f \( -name '*.exe' -o -name '*.dll' -o -name '*.sys' \))
"$root/packaging/windows/sign.sh" "${images[@]}"
# Each driver package's catalogue, made from its signed image and its final INF (which names
# the catalogue), signed with the same certificate: 64-bit Windows 8 and later refuse a
# package without one.
for platform in x86 amd64; do
  package=$stage/driver/$platform
  sed -i 's|^PnpLockdown|CatalogFile = zorvo.cat\nPnpLockdown|' "$package/zorvo.inf"
  python3 "$root/packaging/windows/make_catalog.py" "$package/zorvo.cat" "$package/zorvo.inf" \
    "$package/zorvo.sys"
  "$root/packaging/windows/sign.sh" "$package/zorvo.cat"
done

# What each installer carries besides the staged files, as it carries it: the uninstaller it
# writes out and the plug-ins it unpacks, for the signature and floor checks.
embedded=$stage/embedded
for arch in x86_64 i686; do
  name=x64
  [[ $arch == i686 ]] && name=x86
  outfile=$out/zuno-manager-$version-$name-setup.exe
  mkdir -p "$embedded/$name"
  makensis -V2 -INPUTCHARSET UTF8 "-DARCH=$arch" "-DVERSION=$version" "-DSTAGE=$stage" \
    "-DOUTFILE=$outfile" "-DSIGN=\"$root/packaging/windows/sign.sh\"" \
    "-DUNINSTALLER_COPY=$embedded/$name/uninstall.exe" \
    "$root/packaging/windows/zuno-manager.nsi"
  7z e -y -bd "-o$embedded/$name" "$outfile" '$PLUGINSDIR/*.dll' >/dev/null
  echo "make-installer: $outfile"
done
# The images as they went into the installers, for the signature check; the plug-ins NSIS
# did not take are not part of them.
rm -rf "$stage/nsis-plugins"
rm -rf "$out/installer-files"
cp -r "$stage" "$out/installer-files"
