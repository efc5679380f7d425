// The kernel's device events (and udev's, once it has applied its rules), as one descriptor
// that becomes readable when a device may have come or gone. What arrives is not parsed:
// the device wait only needs to know when to look again.
#pragma once

namespace zuno {

class UeventMonitor {
 public:
  UeventMonitor();
  ~UeventMonitor();
  UeventMonitor(const UeventMonitor&) = delete;
  UeventMonitor& operator=(const UeventMonitor&) = delete;

  // -1 when the events cannot be had here (a container without them, no permission).
  int fd() const { return fd_; }
  // Reads away every event that has arrived.
  void Drain();

 private:
  int fd_ = -1;
};

}  // namespace zuno
