#!/usr/bin/env bash
# Verifies the Authenticode signature of every image the Windows installer carries and of
# the installer itself: each must verify against the certificate it was signed with (the
# build's test certificate, or ZUNO_SIGN_CA: the CA file for a real one).
#   verify-signatures.sh BUILD_DIR INSTALLER...
set -uo pipefail
build=${1:?verify-signatures.sh BUILD_DIR INSTALLER...}
shift
(($# > 0)) || { echo "verify: name the installers" >&2; exit 2; }
ca=${ZUNO_SIGN_CA:-$build/windows/signing/test-certificate.pem}
[[ -r $ca ]] || { echo "verify: no CA file $ca" >&2; exit 1; }
[[ -d $build/windows/installer-files ]] || { echo "verify: no staged files: build first" >&2; exit 1; }

mapfile -t files < <(find "$build/windows/installer-files" -type f \
  \( -name '*.exe' -o -name '*.dll' -o -name '*.sys' \) | sort)
files+=("$@")
bad=0
for file in "${files[@]}"; do
  out=$(osslsigncode verify -CAfile "$ca" -in "$file" 2>&1)
  if [[ $? -eq 0 && $out == *"Signature verification: ok"* ]]; then
    echo "signed: ${file#"$build"/}"
  else
    echo "NOT SIGNED OR NOT VERIFIED: $file" >&2
    echo "$out" | tail -5 >&2
    bad=1
  fi
done
echo "${#files[@]} files checked"
exit $bad
