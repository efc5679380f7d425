// Switching the adapter from HID mode into boot mode, and waiting for the boot-mode device.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "manager/base/seams.h"
#include "manager/link/hid_access.h"
#include "manager/link/usb_access.h"

namespace zuno {

// Raised by the connect and update sequences, lowered by Disconnect, Cancel, the end of an
// update and a failed connect. Only the device wait reads it.
// Raised by a sequence that talks to the adapter; lowered by Disconnect, Cancel or a close,
// possibly from another thread than the one the sequence runs on.
class BusyFlag {
 public:
  void Raise() { value_.store(1); }
  void Lower() { value_.store(0); }
  bool raised() const { return value_.load() != 0; }

 private:
  std::atomic<uint32_t> value_{0};
};

inline constexpr uint32_t kWaitAfterSwitchMs = 60000;
inline constexpr uint32_t kWaitWithoutSwitchMs = 1000;
inline constexpr uint32_t kWaitAfterLoaderStartMs = 5000;
// The pause between two passes of the wait. It keeps the window live (events are handled
// as they come) without keeping a core busy.
inline constexpr uint32_t kWaitPassPauseMs = 20;

inline constexpr uint8_t kBootModeReport[9] = {'M', 'B', 'O', 'O', 'T', 'M', 'O', 'D', 'E'};

// Opens each HID device interface present that can be opened for writing (nothing is
// written) and hands it to `visit` until that returns false.
void ForEachHidDevice(HidAccess& hid,
                      const std::function<bool(const std::string& path, void* device)>& visit);

// Writes the boot-mode report to the first HID device with these IDs that accepts it.
// True when a report was written.
bool SwitchToBootMode(HidAccess& hid, uint16_t vendorId, uint16_t productId);

// With plug events, at least this often the wait still looks (an event may be missed, or
// not come at all where the system has none to give).
inline constexpr uint32_t kWaitLookAtLeastEveryMs = 1000;

// Tries USB_Connect for the boot-mode device until it opens (done), the time limit passes
// or the busy flag is lowered (the last connect's outcome: kNoDevice when none was made, or
// why the device that is there could not be had). The flag and the time are tested before each
// pass; a pass that has started always makes its one connect call. Between passes it sleeps until a
// plug event, a cancel or the deadline when the access layer and the pump can tell; otherwise it
// pauses kWaitPassPauseMs.
AccessResult WaitForDevice(UsbAccess& usb, Clock& clock, MessagePump& pump, const BusyFlag& busy,
                           uint32_t limitMs);

}  // namespace zuno
