#include "platform/usb/uevent_monitor.h"

#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace zuno {
namespace {

// Group 1: the kernel's own events, at once; group 2: udev's, after it set the device
// node's owner and mode, when an open that the first one found refused will work.
constexpr unsigned kKernelAndUdevGroups = 1 | 2;

}  // namespace

UeventMonitor::UeventMonitor() {
  fd_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_KOBJECT_UEVENT);
  if (fd_ < 0) return;
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  addr.nl_groups = kKernelAndUdevGroups;
  if (::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    addr.nl_groups = 1;  // udev's group may be closed to us; the kernel's is enough
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
}

UeventMonitor::~UeventMonitor() {
  if (fd_ >= 0) ::close(fd_);
}

void UeventMonitor::Drain() {
  if (fd_ < 0) return;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0 || (n < 0 && errno == EINTR)) continue;
    return;  // nothing more (EAGAIN), or an overrun (ENOBUFS): either way, look again now
  }
}

}  // namespace zuno
