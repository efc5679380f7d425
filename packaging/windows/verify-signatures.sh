#!/usr/bin/env bash
# Verifies the Authenticode signatures of every image and catalogue the Windows installer
# carries and of the installer itself, against the certificate they were signed with (the
# build's test certificate, or ZUNO_SIGN_CA: the CA file for a real one): an image must carry
# a SHA-1 signature with a SHA-256 one nested in it, both verified; a catalogue its SHA-1
# signature.
#   verify-signatures.sh BUILD_DIR INSTALLER...
set -uo pipefail
build=${1:?verify-signatures.sh BUILD_DIR INSTALLER...}
shift
(($# > 0)) || { echo "verify: name the installers" >&2; exit 2; }
ca=${ZUNO_SIGN_CA:-$build/windows/signing/test-certificate.pem}
[[ -r $ca ]] || { echo "verify: no CA file $ca" >&2; exit 1; }
[[ -d $build/windows/installer-files ]] || { echo "verify: no staged files: build first" >&2; exit 1; }

mapfile -t files < <(find "$build/windows/installer-files" -type f \
  \( -name '*.exe' -o -name '*.dll' -o -name '*.sys' -o -name '*.cat' \) | sort)
files+=("$@")
bad=0
for file in "${files[@]}"; do
  out=$(osslsigncode verify -CAfile "$ca" -in "$file" 2>&1)
  status=$?
  # Each signature's own digest line (the file's digest lines have a space before the colon).
  digests=$(sed -n 's/^Message digest algorithm: *//p' <<<"$out" | paste -sd' ')
  verified=$(sed -n 's/^Number of verified signatures: //p' <<<"$out")
  if [[ $file == *.cat ]]; then
    expected="SHA1" expected_count=1
  else
    expected="SHA1 SHA256" expected_count=2
  fi
  if [[ $status -eq 0 && $verified == "$expected_count" && $digests == "$expected" ]]; then
    echo "signed ($digests): ${file#"$build"/}"
  else
    echo "NOT SIGNED AS EXPECTED ($expected, got ${digests:-none}, $verified verified): $file" >&2
    echo "$out" | tail -5 >&2
    bad=1
  fi
done
echo "${#files[@]} files checked"
exit $bad
