#!/bin/sh
# The guest's second stage, on the host's root: the kernel's USB and HID modules, udevd (as
# Debian's libusb learns of new devices only from it), then an agent that runs what the
# bench asks for. The bench writes each step as a script into the shared folder and names
# it on the second serial port; the agent runs it there and answers "done N STATUS".
set -u
# /tmp stays the host's (under the memory overlay): the build being tested may live there.
mount -t tmpfs tmpfs /run
mkdir -p /dev/pts /run/udev /run/zuno-share
mount -t devpts devpts /dev/pts
# bash's process substitution reads /dev/fd, which the kernel's devtmpfs leaves out.
[ -e /dev/fd ] || ln -s /proc/self/fd /dev/fd
arg() { sed -n "s/.*zuno\.$1=\([^ ]*\).*/\1/p" /proc/cmdline; }
share=/run/zuno-share
mount -t 9p -o trans=virtio,version=9p2000.L,cache=none,msize=524288 results "$share" ||
  echo "zuno-guest: the results folder did not mount"
mkdir -p /lib/modules
ln -sfn "$(arg modules)" "/lib/modules/$(uname -r)"
hostname zuno-guest

/lib/systemd/systemd-udevd --daemon
for m in xhci_pci usbhid hid_generic; do
  modprobe "$m" || echo "zuno-guest: module $m did not load"
done
udevadm settle --timeout=20 || true

agent=/dev/ttyS1
stty -F "$agent" raw -echo -echoe -echok -icrnl -onlcr 2>/dev/null
exec 3<>"$agent"
echo "ready $(cut -d' ' -f1 /proc/uptime)" >&3
while read -r word n <&3; do
  case "$word" in
    run)
      sh "$share/step-$n.sh" >"$share/out-$n" 2>&1 </dev/null
      echo "done $n $?" >&3
      ;;
    poweroff) break ;;
  esac
done
sync
echo o >/proc/sysrq-trigger
