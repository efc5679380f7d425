#!/usr/bin/env bash
# Signs Windows images (.exe, .dll, .sys) in place with an Authenticode signature, SHA-256,
# made by osslsigncode.
#   sign.sh FILE...                      sign with the configured certificate
#   sign.sh --make-test-certificate DIR  make a self-signed code-signing certificate
#
# The certificate: a PKCS#12 file named by ZUNO_SIGN_PKCS12, its password in
# ZUNO_SIGN_PASSWORD (neither is ever stored in the repository). Without ZUNO_SIGN_PKCS12,
# the test certificate in ZUNO_SIGN_TEST_DIR (made with --make-test-certificate; its
# password lies beside it, as it protects nothing of value). The password reaches
# osslsigncode through a private file, never on a command line. ZUNO_SIGN_TIMESTAMP_URL, when
# set, names an RFC 3161 time-stamp server: a time-stamped signature stays valid after the
# certificate expires.
set -euo pipefail

if [[ ${1:-} == --make-test-certificate ]]; then
  dir=${2:?sign.sh --make-test-certificate DIR}
  mkdir -p "$dir"
  [[ -s $dir/test-certificate.p12 ]] && exit 0
  umask 077
  openssl req -x509 -newkey rsa:3072 -sha256 -days 3650 -nodes -keyout "$dir/key.pem" \
    -out "$dir/test-certificate.pem" -subj "/CN=ZUNO manager test signing/O=ZUNO" \
    -addext "keyUsage=critical,digitalSignature" -addext "extendedKeyUsage=codeSigning" \
    2>/dev/null
  openssl rand -hex 24 >"$dir/test-password"
  openssl pkcs12 -export -inkey "$dir/key.pem" -in "$dir/test-certificate.pem" \
    -out "$dir/test-certificate.p12" -passout "file:$dir/test-password"
  rm -f "$dir/key.pem"
  echo "sign: made a test certificate in $dir (not trusted by Windows: for tests only)"
  exit 0
fi

(($# > 0)) || { echo "usage: sign.sh FILE... | --make-test-certificate DIR" >&2; exit 2; }
passfile=$(mktemp)
trap 'rm -f "$passfile" "$passfile".out' EXIT
chmod 600 "$passfile"
if [[ -n ${ZUNO_SIGN_PKCS12:-} ]]; then
  certificate=$ZUNO_SIGN_PKCS12
  [[ -n ${ZUNO_SIGN_PASSWORD+set} ]] || { echo "sign: ZUNO_SIGN_PASSWORD is not set" >&2; exit 1; }
  printf '%s' "$ZUNO_SIGN_PASSWORD" >"$passfile"
else
  dir=${ZUNO_SIGN_TEST_DIR:?sign: set ZUNO_SIGN_PKCS12 (and ZUNO_SIGN_PASSWORD), or ZUNO_SIGN_TEST_DIR}
  certificate=$dir/test-certificate.p12
  cp "$dir/test-password" "$passfile"
fi
[[ -r $certificate ]] || { echo "sign: cannot read $certificate" >&2; exit 1; }

for file in "$@"; do
  out=$passfile.out
  rm -f "$out"
  # A file signed before (a second build) is signed afresh, not given a second signature.
  if osslsigncode extract-signature -in "$file" -out "$out" >/dev/null 2>&1; then
    rm -f "$out"
    osslsigncode remove-signature -in "$file" -out "$out" >/dev/null
    mv "$out" "$file"
  fi
  rm -f "$out"
  timestamp=()
  [[ -n ${ZUNO_SIGN_TIMESTAMP_URL:-} ]] && timestamp=(-ts "$ZUNO_SIGN_TIMESTAMP_URL")
  if ! osslsigncode sign -pkcs12 "$certificate" -readpass "$passfile" -h sha256 \
      -n "ZUNO manager" -i "https://zuno.example.com" "${timestamp[@]}" -in "$file" \
      -out "$out" >/dev/null; then
    echo "sign: signing $file failed" >&2
    exit 1
  fi
  mv "$out" "$file"
done
