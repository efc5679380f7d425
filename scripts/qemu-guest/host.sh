# shellcheck shell=bash
# Sourced by the benches that need a real Linux kernel of their own: Debian's own kernel in a
# QEMU guest on the host's root (read-only, with a memory overlay), and the agent that runs
# the bench's steps inside it. The real-kernel USB bench puts the emulator's adapter on its
# xHCI through usb-redir; the Wine benches of 32-bit programs run in it where this machine's
# kernel runs no 32-bit code (the guest's does). Nothing is installed: the kernel package is
# unpacked into the build's qemu-guest folder, which keeps it for the next run.

# The kernel's parts the guest needs (of its 400 MB): USB, HID, virtio, 9p and the overlay.
guest_module_folders=(drivers/usb drivers/hid drivers/virtio drivers/input net/9p fs/9p
  fs/netfs fs/fscache fs/overlayfs)

# Unpacks linux-image-amd64's current kernel into WORK/kernel: the uncompressed image (it
# boots through the PVH entry, seconds sooner under TCG than the compressed one) and the
# modules above. Sets kernel_version.
prepare_kernel() {
  local work=$1 dir=$1/kernel
  if [[ -s $dir/version && -s $dir/vmlinux ]]; then
    kernel_version=$(<"$dir/version")
    return 0
  fi
  rm -rf "$dir" && mkdir -p "$dir/download"
  local meta image
  (cd "$dir/download" && apt-get download -q linux-image-amd64 >/dev/null 2>&1) || {
    echo "cannot download linux-image-amd64 (apt-get download)"
    return 1
  }
  meta=$(ls "$dir"/download/linux-image-amd64_*.deb)
  image=$(dpkg-deb -f "$meta" Depends | sed -n 's/^\(linux-image-[^ ,]*\).*/\1/p')
  (cd "$dir/download" && apt-get download -q "$image" >/dev/null 2>&1) || {
    echo "cannot download $image"
    return 1
  }
  local unpacked=$dir/unpacked
  dpkg-deb -x "$dir"/download/"$image"_*.deb "$unpacked"
  kernel_version=$(ls "$unpacked/lib/modules")
  local from=$unpacked/lib/modules/$kernel_version to=$dir/lib/modules/$kernel_version f
  mkdir -p "$to/kernel"
  cp "$from"/modules.builtin* "$from"/modules.order "$to/"
  for f in "${guest_module_folders[@]}"; do
    mkdir -p "$to/kernel/$(dirname "$f")"
    cp -r "$from/kernel/$f" "$to/kernel/$f"
  done
  depmod -b "$dir" "$kernel_version"
  python3 - "$unpacked/boot/vmlinuz-$kernel_version" "$dir/vmlinux" <<'PY'
import lzma, sys
data = open(sys.argv[1], 'rb').read()
at = data.find(b'\xfd7zXZ\x00')
if at < 0:
    sys.exit('no xz stream in ' + sys.argv[1])
open(sys.argv[2], 'wb').write(lzma.LZMADecompressor().decompress(data[at:]))
PY
  rm -rf "$unpacked" "$dir/download"
  echo "$kernel_version" >"$dir/version"
}

# KERNEL-WORK/initramfs.gz: static busybox, the first stage and the modules that mount the
# root.
make_initramfs() {
  local work=$1 here stage=$1/initramfs
  here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
  rm -rf "$stage" && mkdir -p "$stage"/{bin,proc,sys,dev,lib/modules}
  cp /bin/busybox "$stage/bin/busybox"
  cp "$here/init" "$stage/init"
  local from=$work/kernel/lib/modules/$kernel_version to=$stage/lib/modules/$kernel_version f
  mkdir -p "$to/kernel"
  cp "$from"/modules.builtin* "$from"/modules.order "$to/"
  for f in drivers/virtio net/9p fs/9p fs/netfs fs/fscache fs/overlayfs; do
    mkdir -p "$to/kernel/$(dirname "$f")"
    cp -r "$from/kernel/$f" "$to/kernel/$f"
  done
  depmod -b "$stage" "$kernel_version"
  (cd "$stage" && find . | cpio -o -H newc --quiet | gzip -1) >"$work/initramfs.gz"
  rm -rf "$stage"
}

# What start_guest gives the guest; a bench may change them first. guest_devices: QEMU
# options for devices on the guest's buses (the usb-redir adapters, a keyboard), with
# guest_xhci=1 for the xHCI they sit on.
guest_cpus=1
guest_memory_mb=768
guest_overlay=256m
guest_devices=()
guest_xhci=0

# Starts the guest: its WORK folder, then the folder prepare_kernel filled. Waits until the
# agent says it is ready. Several vCPUs run as several host threads (MTTCG); the CPU is
# QEMU's fullest model less SMAP, with which QEMU 7.2's TCG crashes every 32-bit program at
# its first far return.
guest_pid=
guest_step=0
start_guest() {
  local work=$1 kernel=$2 here
  here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
  guest_share=$work/share
  rm -rf "$guest_share" "$work/agent.in" "$work/agent.out"
  mkdir -p "$guest_share"
  mkfifo "$work/agent.in" "$work/agent.out"
  local xhci=()
  ((guest_xhci)) && xhci=(-device qemu-xhci,id=xhci)
  qemu-system-x86_64 -machine q35 -accel tcg,thread=multi -cpu max,-smap -smp "$guest_cpus" \
    -m "$guest_memory_mb" -display none -monitor none -no-reboot -nic none \
    -kernel "$kernel/kernel/vmlinux" -initrd "$kernel/initramfs.gz" \
    -append "console=ttyS0 panic=-1 net.ifnames=0 quiet loglevel=4 zuno.stage2=$here/guest.sh zuno.modules=$kernel/kernel/lib/modules/$kernel_version zuno.overlay=$guest_overlay" \
    -fsdev local,id=hostroot,path=/,readonly=on,security_model=none,multidevs=remap \
    -device virtio-9p-pci,fsdev=hostroot,mount_tag=hostroot \
    -fsdev local,id=results,path="$guest_share",security_model=none \
    -device virtio-9p-pci,fsdev=results,mount_tag=results \
    "${xhci[@]}" "${guest_devices[@]}" \
    -serial file:"$work/console.log" -chardev pipe,id=agent,path="$work/agent" \
    -serial chardev:agent >"$work/qemu.log" 2>&1 &
  guest_pid=$!
  exec {guest_to}>"$work/agent.in" {guest_from}<"$work/agent.out"
  local line
  if ! IFS= read -r -t 300 -u "$guest_from" line || [[ $line != ready* ]]; then
    echo "the guest did not come up; its console:"
    tail -n 30 "$work/console.log"
    return 1
  fi
  guest_ready_at=${line#ready }
}

# Runs a shell script (standard input) in the guest, at most SECONDS long. Sets guest_rc and
# guest_out (the file with its output).
guest_run() {
  local limit=$1 line
  guest_step=$((guest_step + 1))
  cat >"$guest_share/step-$guest_step.sh"
  echo "run $guest_step" >&"$guest_to"
  guest_rc=255
  guest_out=$guest_share/out-$guest_step
  while IFS= read -r -t "$limit" -u "$guest_from" line; do
    if [[ $line == "done $guest_step "* ]]; then
      guest_rc=${line##* }
      return 0
    fi
  done
  echo "(no answer from the guest within ${limit} s)" >>"$guest_out"
  return 1
}

# Like guest_run, with the script's output printed as it comes.
guest_run_shown() {
  local limit=$1 shower
  guest_step=$((guest_step + 1))
  cat >"$guest_share/step-$guest_step.sh"
  guest_out=$guest_share/out-$guest_step
  : >"$guest_out"
  # tail follows the file until the sentinel ends, then prints what is left and ends too.
  sleep infinity &
  local sentinel=$!
  tail -n +1 -s 0.2 -F --pid="$sentinel" "$guest_out" 2>/dev/null &
  shower=$!
  echo "run $guest_step" >&"$guest_to"
  guest_rc=255
  local line answered=1
  while IFS= read -r -t "$limit" -u "$guest_from" line; do
    if [[ $line == "done $guest_step "* ]]; then
      guest_rc=${line##* }
      answered=0
      break
    fi
  done
  # What the guest wrote last reached the host's file before the answer did.
  kill "$sentinel" 2>/dev/null
  wait "$sentinel" "$shower" 2>/dev/null
  ((answered == 0)) || echo "(no answer from the guest within ${limit} s)"
  return $answered
}

stop_guest() {
  [[ -n $guest_pid ]] || return 0
  { echo poweroff >&"$guest_to"; } 2>/dev/null || true
  local i
  for _ in $(seq 50); do
    kill -0 "$guest_pid" 2>/dev/null || break
    sleep 0.2
  done
  kill "$guest_pid" 2>/dev/null || true
  wait "$guest_pid" 2>/dev/null || true
  exec {guest_to}>&- {guest_from}<&-
  guest_pid=
}
