#!/usr/bin/env bash
# The signature check refuses an image whose only signature is SHA-256 (which XP, Vista and a
# Windows 7 without its SHA-2 update cannot read): a copy of a signed image, its signatures
# removed and one SHA-256 signature made with the build's test certificate.
#   check_signature_refusal.sh BUILD_DIR
set -euo pipefail
build=${1:?check_signature_refusal.sh BUILD_DIR}
root=$(cd "$(dirname "$0")/../.." && pwd)
signing=$build/windows/signing
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
osslsigncode remove-signature -in "$build/windows/installer-files/i686/Zorvo.dll" \
  -out "$work/unsigned.dll" >/dev/null
osslsigncode sign -pkcs12 "$signing/test-certificate.p12" -readpass "$signing/test-password" \
  -h sha256 -in "$work/unsigned.dll" -out "$work/sha256-only.dll" >/dev/null
if output=$("$root/packaging/windows/verify-signatures.sh" "$build" "$work/sha256-only.dll" 2>&1); then
  echo "a SHA-256-only image passed the signature check" >&2
  exit 1
fi
grep -q "NOT SIGNED AS EXPECTED (SHA1 SHA256, got SHA256" <<<"$output" || {
  echo "refused, but not for its single signature:" >&2
  echo "$output" >&2
  exit 1
}
echo "refused: $(grep 'NOT SIGNED' <<<"$output")"
