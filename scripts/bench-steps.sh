# shellcheck shell=bash
# Step results as every bench prints them (sourced): one line per step, "NAME: PASS what"
# or "NAME: FAIL what" with indented details; a failed step keeps the bench's work folder.
# The sourcing script sets `bench`, `passed`, `failed` and `keep`, and prints
# "N passed, N failed" last.
pass() { ((++passed)); printf '%s: PASS %s\n' "$bench" "$1"; }
fail() {
  ((++failed)); keep=1
  printf '%s: FAIL %s\n' "$bench" "$1"
  shift
  for detail in "$@"; do printf '    %s\n' "$detail"; done
}
