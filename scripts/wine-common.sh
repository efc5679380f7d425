# What the Wine benches share (sourced, not run): the architecture and its loader, the
# bench's work folder and clean-up, step results, the emulators and the driver's
# installation into a fresh prefix. The sourcing script sets `root`, calls
# read_bench_arguments, require_wine, then open_bench.

# Reads a bench's command line, [BUILD_DIR] [--arch i686|x86_64] and the options the bench
# names (each with one value, into option_NAME, a dash in NAME read as an underscore), and
# sets build and arch. Stops with exit 2
# on an option it does not know or a build folder that is not there.
read_bench_arguments() {  # SCRIPT "OPTION..." ARGS...
  local script=$1 known=" $2 " build_arg=$root/build
  shift 2
  # Kept as given, for a run of the same bench in the guest.
  bench_script=$root/scripts/$script.sh
  bench_argv=("$@")
  arch=x86_64
  while (($#)); do
    case $1 in
      --arch) arch=${2:?--arch i686|x86_64}; shift 2 ;;
      --*)
        [[ $known == *" ${1#--} "* && $# -ge 2 ]] || { echo "$script: unknown option $1" >&2; exit 2; }
        local name=${1#--}
        printf -v "option_${name//-/_}" '%s' "$2"
        shift 2
        ;;
      *) build_arg=$1; shift ;;
    esac
  done
  build=$(cd "$build_arg" && pwd) || { echo "$script: no build folder $build_arg" >&2; exit 2; }
}

# Wine's loader for a prefix of ARCH, named rather than guessed: /usr/bin/wine is a wrapper
# that runs the 32-bit loader whenever wine32 is installed, for 64-bit prefixes too, and the
# tools it starts there (reg.exe among them) are then the 32-bit ones.
wine_loader() {  # ARCH
  case $1 in
    i686) echo /usr/lib/wine/wine ;;
    x86_64) echo /usr/lib/wine/wine64 ;;
    *) return 1 ;;
  esac
}

# A kernel built or booted without IA-32 emulation (ia32_emulation=off, as some virtual
# machines' are) runs no 32-bit program at all: exec refuses Wine's 32-bit loader itself.
runs_32bit_programs() { /usr/lib/wine/wine --version >/dev/null 2>&1; }

# Where a bench of ARCH runs: "native" where this machine's kernel runs its programs, "guest"
# where it runs no 32-bit program (a QEMU guest's kernel then does). ZUNO_BENCH_PLACE=native
# or guest forces the choice.
bench_place() {  # ARCH
  case ${ZUNO_BENCH_PLACE:-} in
    native | guest) echo "$ZUNO_BENCH_PLACE" ;;
    *) if [[ $1 == i686 ]] && ! runs_32bit_programs; then echo guest; else echo native; fi ;;
  esac
}

# Runs this bench (its script and arguments, as read_bench_arguments kept them) in a QEMU
# guest: Debian's own x86_64 kernel, which runs 32-bit programs, on the host's root (the
# real-kernel USB bench's guest, with more memory and two vCPUs). Prints the bench's lines as
# they come and exits with its status. Where the guest cannot be had, it says why and
# fails: a missing install step, not a reason to skip.
run_bench_in_guest() {  # SCRIPT
  local script=$1 tool
  # shellcheck source=scripts/qemu-guest/host.sh
  source "$root/scripts/qemu-guest/host.sh"
  for tool in qemu-system-x86_64 busybox depmod cpio; do
    command -v "$tool" >/dev/null ||
      { echo "$script: $tool is missing (scripts/install-deps.sh installs it)" >&2; exit 2; }
  done
  local kernel_work=$build/qemu-guest guest_work started
  mkdir -p "$kernel_work"
  guest_work=$(mktemp -d /tmp/guest-bench.XXXXXX)
  if ! prepare_kernel "$kernel_work" >"$guest_work/kernel.log" 2>&1; then
    echo "$script: no kernel for the guest: $(tail -n 1 "$guest_work/kernel.log")" >&2
    exit 1
  fi
  kernel_version=$(<"$kernel_work/kernel/version")
  make_initramfs "$kernel_work"
  # A win32 prefix alone takes 600 MB of the memory overlay.
  guest_cpus=2 guest_memory_mb=6144 guest_overlay=4g
  started=$(date +%s)
  if ! start_guest "$guest_work" "$kernel_work" >"$guest_work/boot.log" 2>&1; then
    echo "$script: the guest did not start: $(tail -n 5 "$guest_work/boot.log")" >&2
    exit 1
  fi
  echo "$script: runs in a QEMU guest (Debian's kernel $kernel_version on TCG, $guest_cpus vCPUs," \
    "up in $(($(date +%s) - started)) s): this machine's kernel runs no 32-bit x86 program"
  local command share=/run/zuno-share
  command=$(printf '%q ' bash "$bench_script" "${bench_argv[@]}")
  # The bench's pictures and the logs of failed steps come back through the shared folder.
  guest_run_shown 7200 <<EOF
export HOME=${HOME:-/root} USER=$(id -un) LANG=C.UTF-8 ZUNO_IN_GUEST=$kernel_version
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
since=\$(mktemp)
cd $(printf '%q' "$PWD")
$command
status=\$?
[ -d "$build/wine-window" ] && cp -r "$build/wine-window" $share/
# The guest's /tmp is the host's under the overlay: only what this run left.
find /tmp -maxdepth 1 -type d -newer "\$since" \\( -name 'wine-bench*' -o -name 'wine-window*' \\
  -o -name 'wine-install*' \\) -exec sh -c 'for d; do
    mkdir -p "\$0/kept/\${d#/tmp/}" && cp "\$d"/*.log "\$0/kept/\${d#/tmp/}/" 2>/dev/null
  done' $share {} +
exit \$status
EOF
  local status=$guest_rc
  stop_guest
  [[ -d $guest_share/wine-window ]] && cp -r "$guest_share/wine-window" "$build/"
  if [[ -d $guest_share/kept ]]; then
    mkdir -p "$build/guest-kept"
    cp -r "$guest_share"/kept/* "$build/guest-kept/"
    echo "$script: the logs of what failed in the guest are in $build/guest-kept"
  fi
  rm -rf "$guest_work"
  exit "$status"
}

# Returns when this machine can run the bench SCRIPT for ARCH with TOOLS. Without Wine (or a
# tool) it says so and exits 0: the bench is skipped, as where Wine cannot be installed; so
# it is for i686 where the kernel runs no 32-bit program. Without the loader of ARCH it
# exits 2: that is a missing install step, not a machine without Wine.
require_wine() {  # SCRIPT ARCH TOOL...
  local script=$1 want=$2 tool
  shift 2
  for tool in wine wineserver "$@"; do
    if ! command -v "$tool" >/dev/null; then
      echo "$script: SKIPPED: $tool is not installed (scripts/install-deps.sh installs it);" \
        "nothing was run under Wine"
      exit 0
    fi
  done
  local loader
  loader=$(wine_loader "$want") || { echo "$script: no architecture $want (i686 or x86_64)" >&2; exit 2; }
  [[ -x $loader ]] || {
    echo "$script: $loader, Wine's loader for $want, is missing: run scripts/install-deps.sh" >&2
    exit 2
  }
  if [[ $(bench_place "$want") == guest && -z ${ZUNO_IN_GUEST:-} ]]; then
    run_bench_in_guest "$script"
  fi
  # Where it runs, which open_bench says first: the last architecture checked is the one
  # that decided (a bench of 32-bit programs in a 64-bit prefix checks both).
  if [[ -n ${ZUNO_IN_GUEST:-} ]]; then
    bench_where="runs natively in the QEMU guest, whose kernel ($ZUNO_IN_GUEST) runs 32-bit programs"
  elif [[ $want == i686 ]]; then
    bench_where="runs natively: this machine's kernel runs 32-bit x86 programs"
  else
    bench_where=${bench_where:-"runs natively: this machine's kernel runs $want programs"}
  fi
}

# The folder of the libusb over the cable that Wine's USB bus of ARCH loads.
cable_libusb_dir() {  # ARCH
  if [[ $1 == i686 ]]; then echo "$build/wine32"; else echo "$build/wine"; fi
}

# Opens a bench NAME for ARCH: a work folder ($work) with the environment of a fresh prefix
# of that architecture in it (a win32 prefix for i686, a win64 one for x86_64) run by its
# own loader, the registry view of that architecture ($reg_view), the step counters, and
# the clean-up at exit (what failed steps left stays for a look). With "virtual-display",
# an Xvfb of its own ($display); without, no display at all.
open_bench() {  # NAME ARCH [virtual-display]
  bench="$1 $2"
  arch=$2
  [[ -n ${bench_where:-} ]] && echo "$bench: $bench_where"
  work=$(mktemp -d "/tmp/$1-$2.XXXXXX")
  loader=$(wine_loader "$arch")
  if [[ $arch == i686 ]]; then
    export WINEARCH=win32
    reg_view=/reg:32
  else
    export WINEARCH=win64
    reg_view=/reg:64
  fi
  export WINEPREFIX=$work/prefix WINELOADER=$loader WINEDLLOVERRIDES="mscoree,mshtml="
  unset LD_LIBRARY_PATH ZUNO_USB_PATH
  pids=()
  failed=0
  passed=0
  keep=0
  trap close_bench EXIT
  # A busy machine, as a user's old laptop with a build or a virtual machine beside the
  # program is: --load N starts N processes that only spin, for the bench's whole run.
  if [[ -n ${option_load:-} ]]; then
    [[ $option_load =~ ^[0-9]+$ ]] || { echo "$bench: --load takes a number" >&2; exit 2; }
    local spinner
    for _ in $(seq "$option_load"); do
      bash -c 'while :; do :; done' &
      spinner=$!
      pids+=("$spinner")
    done
    echo "$bench: under a load of $option_load busy processes"
  fi
  if [[ ${3:-} == virtual-display ]]; then
    display=:$((90 + RANDOM % 100))
    export DISPLAY=$display
    Xvfb "$display" -screen 0 1280x1024x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
    pids+=($!)
  else
    export DISPLAY=
  fi
}
close_bench() {
  wineserver -k >/dev/null 2>&1
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done
  if ((keep)); then echo "$bench: what the failed steps left is in $work"; else rm -rf "$work"; fi
}

# Every Wine program of a bench runs through the prefix's own loader.
wine() { "$loader" "$@"; }
# A fresh prefix; the commands run in it before the one that starts its services must be
# waited for, or the device host comes up without the bench's library path.
boot_prefix() {  # LOG
  wine wineboot -i >"$1" 2>&1 && wineserver -w
}

now_ms() { date +%s%3N; }
source "$root/scripts/bench-steps.sh"

# An adapter in boot mode on a socket of its own in $work, quick to re-enumerate.
start_emulator() {  # NAME
  mkdir -p "$work/$1"
  "$build/bin/zuno-adapter-emulator" --socket "$work/$1.sock" --state "$work/$1.state" \
    --boot-mode --reenumerate-ms 50 --restart-ms 50 --remote-delay-ms 50 2>"$work/$1-emulator.log" &
  pids+=($!)
  for _ in $(seq 200); do [[ -S $work/$1.sock ]] && return 0; sleep 0.05; done
  echo "$bench: the $1 emulator did not start" >&2
  exit 1
}
control() {  # NAME COMMAND...
  local name=$1
  shift
  "$build/bin/zuno-adapter-emulator" control "$work/$name.sock" "$@"
}

# zorvo.sys of the prefix's architecture and zorvo.inf where Wine's Plug and Play manager
# installs them from. Wine's installer copies the INF's files from the INF's own folder (it
# reads no platform-decorated SourceDisksFiles section): the image goes there too.
install_driver() {
  cp "$build/driver/$arch/zorvo.sys" "$WINEPREFIX/drive_c/windows/system32/drivers/"
  cp "$root/driver/zorvo/zorvo.inf" "$build/driver/$arch/zorvo.sys" "$WINEPREFIX/drive_c/windows/inf/"
}

# Starts the prefix's services and its device host with the libusb over the cable of the
# prefix's architecture first on the library path and the wine emulator's socket; their
# standard error (the driver's DbgPrint lines, with WINEDEBUG=warn+debugstr) goes to LOG.
start_services() {  # LOG
  # A session of an earlier command (a version query, a registry change) may still be
  # ending: its services would stay the prefix's, without this environment, and the device
  # host would never reach the adapter. It ends first.
  wineserver -w
  wineserver -p
  LD_LIBRARY_PATH=$(cable_libusb_dir "$arch") ZUNO_EMULATOR=$work/wine.sock wine cmd /c exit \
    >/dev/null 2>"$1"
}
