// The adapter session: the program's process-wide state, in one object created at start:
// the event log, the platform seams, the bound libraries, the busy flag and the adapter's
// values. The IR table and its lists are the IR room's (manager/ir/ir_commands.h).
#pragma once

#include <memory>
#include <optional>

#include "manager/base/event_log.h"
#include "manager/base/seams.h"
#include "manager/link/boot_mode.h"
#include "manager/link/command_link.h"
#include "manager/link/hid_access.h"
#include "manager/link/usb_access.h"

namespace zuno {

// Read from the adapter at every connect and update start.
struct AdapterValues {
  uint32_t bootLoaderVersion = 0;
  uint32_t firmwareVersion = 0;
  uint32_t serialNumber = 0;
};

class AdapterSession {
 public:
  AdapterSession(EventLog& log, Clock& clock, MessagePump& pump)
      : log_(log), clock_(clock), pump_(pump) {}

  // The bound libraries; either may stay absent when its library is missing, and then
  // nothing of it is ever called.
  void BindHid(std::unique_ptr<HidAccess> hid) { hid_ = std::move(hid); }
  void BindUsb(std::unique_ptr<UsbAccess> usb) {
    usb_ = std::move(usb);
    link_.emplace(*usb_, log_);
  }
  HidAccess* hid() const { return hid_.get(); }
  UsbAccess* usb() const { return usb_.get(); }
  CommandLink* link() { return link_ ? &*link_ : nullptr; }

  EventLog& log() { return log_; }
  Clock& clock() { return clock_; }
  MessagePump& pump() { return pump_; }

  BusyFlag busy;
  AdapterValues adapter;

 private:
  EventLog& log_;
  Clock& clock_;
  MessagePump& pump_;
  std::unique_ptr<HidAccess> hid_;
  std::unique_ptr<UsbAccess> usb_;
  std::optional<CommandLink> link_;
};

}  // namespace zuno
