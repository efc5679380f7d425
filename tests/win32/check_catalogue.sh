#!/usr/bin/env bash
# Each staged driver package's catalogue names its files by their hashes and is signed: the
# image is found in it by osslsigncode (its Authenticode hash), the INF by the hashes of its
# bytes (SHA-256 and SHA-1), and a changed copy of either is not; the INF names the
# catalogue.
#   check_catalogue.sh STAGED_DRIVER_FOLDER CA_CERTIFICATE   (the folder holds x86/, amd64/)
set -uo pipefail
driver=$1
ca=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
problem() { echo "check_catalogue: $*"; failed=1; }
in_catalogue() {  # CAT FILE: the image through osslsigncode, any other file by its SHA-256
  if [[ $2 == *.sys ]]; then
    osslsigncode verify -CAfile "$ca" -catalog "$1" -in "$2" 2>&1 | grep -q "File is signed in catalog"
  else
    python3 -c 'import hashlib, sys
data, catalogue = open(sys.argv[2], "rb").read(), open(sys.argv[1], "rb").read()
sys.exit(0 if all(hashlib.new(a, data).digest() in catalogue for a in ("sha256", "sha1")) else 1)' "$1" "$2"
  fi
}
for platform in x86 amd64; do
  package=$driver/$platform
  cat=$package/zorvo.cat
  [[ -s $cat ]] || { problem "$platform: no zorvo.cat"; continue; }
  osslsigncode verify -CAfile "$ca" -in "$cat" 2>&1 | grep -q "Signature verification: ok" ||
    problem "$platform: the catalogue's signature does not verify"
  grep -q "^CatalogFile *= *zorvo.cat" "$package/zorvo.inf" || problem "$platform: the INF names no catalogue"
  for file in zorvo.sys zorvo.inf; do
    in_catalogue "$cat" "$package/$file" || problem "$platform: $file is not in the catalogue"
    cp "$package/$file" "$work/$file"
    printf 'X' | dd of="$work/$file" bs=1 seek=1500 conv=notrunc 2>/dev/null
    in_catalogue "$cat" "$work/$file" && problem "$platform: a changed $file is found in the catalogue"
  done
done
((failed == 0)) && echo "check_catalogue: both packages' files found in their signed catalogues; changed copies are not"
exit "$failed"
