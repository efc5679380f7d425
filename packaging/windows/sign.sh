#!/usr/bin/env bash
# Signs Windows images (.exe, .dll, .sys) and driver catalogues (.cat) in place with
# Authenticode signatures made by osslsigncode: an image gets a SHA-1 signature, which every
# Windows from XP on reads, and a SHA-256 one nested in it, which Windows 7 with its SHA-2
# update and later prefer; a catalogue gets the SHA-1 one only, as Windows reads a
# catalogue's first signature alone and no tool nests a second one there (its members are
# listed by both hashes all the same).
#   sign.sh FILE...                      sign with the configured certificate
#   sign.sh --make-test-certificate DIR  make a self-signed code-signing certificate
#
# The certificate: a PKCS#12 file named by ZUNO_SIGN_PKCS12, its password in
# ZUNO_SIGN_PASSWORD (neither is ever stored in the repository). Without ZUNO_SIGN_PKCS12,
# the test certificate in ZUNO_SIGN_TEST_DIR (made with --make-test-certificate; its
# password lies beside it, as it protects nothing of value). The password reaches
# osslsigncode through a private file, never on a command line. ZUNO_SIGN_TIMESTAMP_URL, when
# set, names a time-stamp server that answers both kinds of request: the SHA-1 signature is
# stamped the Authenticode way (the only one XP and Vista read), the SHA-256 one by RFC 3161.
# A time-stamped signature stays valid after the certificate expires.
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
trap 'rm -f "$passfile" "$passfile".out "$passfile".nested' EXIT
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

# sign IN OUT DIGEST [osslsigncode options...]
sign() {
  local in=$1 out=$2 digest=$3
  shift 3
  osslsigncode sign -pkcs12 "$certificate" -readpass "$passfile" -h "$digest" \
    -n "ZUNO manager" -i "https://zuno.example.com" "$@" -in "$in" -out "$out" >/dev/null
}

for file in "$@"; do
  out=$passfile.out
  nested=$passfile.nested
  rm -f "$out" "$nested"
  # A file signed before (a second build) is signed afresh, not given more signatures.
  if osslsigncode extract-signature -in "$file" -out "$out" >/dev/null 2>&1; then
    rm -f "$out"
    osslsigncode remove-signature -in "$file" -out "$out" >/dev/null
    mv "$out" "$file"
  fi
  rm -f "$out"
  sha1_stamp=()
  sha256_stamp=()
  if [[ -n ${ZUNO_SIGN_TIMESTAMP_URL:-} ]]; then
    sha1_stamp=(-t "$ZUNO_SIGN_TIMESTAMP_URL")
    sha256_stamp=(-ts "$ZUNO_SIGN_TIMESTAMP_URL")
  fi
  if ! sign "$file" "$out" sha1 "${sha1_stamp[@]}"; then
    echo "sign: signing $file (SHA-1) failed" >&2
    exit 1
  fi
  if [[ $file != *.cat ]]; then
    if ! sign "$out" "$nested" sha256 -nest "${sha256_stamp[@]}"; then
      echo "sign: signing $file (nested SHA-256) failed" >&2
      exit 1
    fi
    mv "$nested" "$out"
  fi
  mv "$out" "$file"
done
