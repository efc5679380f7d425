// Where the HID library finds devices: Linux hidraw, or the emulator's virtual cable.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "manager/base/access_status.h"

namespace zuno {

struct HidDeviceAttributes {
  uint16_t vendorId = 0;
  uint16_t productId = 0;
  uint16_t version = 0;
};

class HidDevice {
 public:
  virtual ~HidDevice() = default;
  virtual bool Attributes(HidDeviceAttributes* attributes) = 0;
  virtual bool WriteReport(const uint8_t* report, uint32_t length) = 0;
};

class HidBackend {
 public:
  virtual ~HidBackend() = default;
  // The paths of the HID device interfaces present now, in a stable order. Starts a new
  // enumeration: LastProblem is cleared.
  virtual std::vector<std::string> ListInterfaces() = 0;
  // Opens one for writing; nullptr when it cannot be opened.
  virtual std::unique_ptr<HidDevice> OpenForWrite(const std::string& path) = 0;
  // What kept the adapter's device from being used since ListInterfaces (a node the system
  // refused, an emulator that failed); done when nothing did beyond a device being absent.
  virtual AccessResult LastProblem() const { return AccessDone(); }
};

std::unique_ptr<HidBackend> MakeHidrawBackend();
std::unique_ptr<HidBackend> MakeCableHidBackend(const std::string& socketPath);

}  // namespace zuno
