#!/usr/bin/env bash
# Installs what is missing, builds everything with warnings as errors, runs every test,
# then runs the tests again in an address + undefined-behaviour sanitizer build.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
jobs=$(nproc)

echo "== format and include check =="
"$root/scripts/check-format.sh"

echo "== build (warnings as errors) =="
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZUNO_WERROR=ON
cmake --build "$root/build" -j"$jobs"
echo "== tests =="
ctest --test-dir "$root/build" --output-on-failure -j"$jobs"

# Each Wine bench on both architectures, each run in a fresh prefix of its own: i686, the
# system's specified platform, under Wine's 32-bit kernel, and x86_64 under its 64-bit one.
# A run that needs 32-bit code where this machine's kernel runs none runs itself in a QEMU
# guest whose kernel does (each says where it runs in its first line).
for arch in i686 x86_64; do
  echo "== the driver under Wine's kernel, $arch (zorvo.sys, zuno.exe and Zorvo.dll of this build) =="
  floor=()
  # The x86_64 run takes the oldest Windows' calls wherever a newer routine is bound at run
  # time; the window and installer benches take the newer ones.
  [[ $arch == x86_64 ]] && floor=(--floor-calls forced)
  "$root/scripts/wine-bench.sh" "$root/build" --arch "$arch" "${floor[@]}"
done
echo "== the driver under Wine's 32-bit kernel, the prefix set to Windows XP (NT 5.1) =="
"$root/scripts/wine-bench.sh" "$root/build" --arch i686 --windows xp
echo "== the 32-bit zuno.exe and Zorvo.dll on 64-bit Windows, through the x86_64 driver =="
"$root/scripts/wine-bench.sh" "$root/build" --arch x86_64 --programs i686
for arch in i686 x86_64; do
  echo "== the window under Wine, $arch (ZUNO_Updater.exe through the driver, driven by its probe) =="
  # The x86_64 run's figures are a busy machine's: two processes spin beside it all along.
  load=()
  [[ $arch == x86_64 ]] && load=(--load 2)
  "$root/scripts/wine-window.sh" "$root/build" --arch "$arch" "${load[@]}"
done
for arch in i686 x86_64; do
  echo "== the Windows installer under Wine, $arch (install, upgrade, the installed window through the installed driver, uninstall) =="
  "$root/scripts/wine-install.sh" "$root/build" --arch "$arch"
done

echo "== the Linux programs on a real kernel USB stack (Debian's kernel in QEMU, the adapter through usb-redir) =="
"$root/scripts/linux-usb-bench.sh" "$root/build"

echo "== the Qt window's longest pauses during each job, on a busy machine (two spinning processes) =="
"$root/build/bin/bench_window_gaps" --load 2

echo "== sanitizer build (address, undefined) =="
cmake -S "$root" -B "$root/build-asan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZUNO_WERROR=ON \
  -DZUNO_SANITIZE=ON
cmake --build "$root/build-asan" -j"$jobs"
echo "== tests under sanitizers =="
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  LSAN_OPTIONS="suppressions=$root/scripts/lsan.supp" \
  ctest --test-dir "$root/build-asan" --output-on-failure -j"$jobs"

echo "== thread sanitizer (the driver on the kernel layer, whose tests run many threads) =="
cmake -S "$root" -B "$root/build-tsan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZUNO_WERROR=ON -DZUNO_TSAN=ON
cmake --build "$root/build-tsan" -j"$jobs" --target driver_tests
TSAN_OPTIONS="halt_on_error=1 suppressions=$root/driver/testbed/tsan.supp" "$root/build-tsan/bin/driver_tests"

echo "== fuzz smoke run (a few seconds a target) =="
"$root/scripts/fuzz.sh" "${ZUNO_FUZZ_SECONDS:-4}"

echo "== fault sweeps (every 10th command; scripts/fault-sweep.sh without --every runs them all) =="
"$root/scripts/fault-sweep.sh" --build "$root/build" --every 10
echo "== the update's fault sweep through the zorvo driver (every 10th command) =="
"$root/scripts/fault-sweep.sh" --build "$root/build" --every 10 --driver update
