// The adapter as a USB device: its descriptors in each mode and its answers to requests on
// endpoint 0. The emulator serves these to hosts on the cable; they are the one source of
// the device's identity (vendor, product, endpoints, serial).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "cable/cable_protocol.h"

namespace zuno::emu {

// What a USB device says about itself depends on the mode it enumerated in: in HID mode a
// HID interface with an interrupt IN endpoint, in boot mode a vendor interface with the
// bulk pair.
struct UsbDeviceIdentity {
  bool bootMode = false;
  uint32_t serialNumber = 0;
};

std::vector<uint8_t> DeviceDescriptor(const UsbDeviceIdentity& identity);
// The whole configuration: configuration, interface, (HID,) endpoint descriptors.
std::vector<uint8_t> ConfigurationDescriptor(const UsbDeviceIdentity& identity);
// The serial number as the serial string descriptor carries it.
std::string SerialText(const UsbDeviceIdentity& identity);

using SetupPacket = cable::SetupPacket;

// Endpoint 0 of one enumerated device: its chosen configuration and halted endpoints.
class ControlEndpoint {
 public:
  explicit ControlEndpoint(UsbDeviceIdentity identity) : identity_(identity) {}

  // Answers one request. Returns false for a stall (a request the adapter does not serve:
  // every class and vendor request, and standard ones it has no use for); otherwise fills
  // `in` with at most setup.length bytes for a device-to-host request.
  bool Answer(const SetupPacket& setup, std::span<const uint8_t> out, std::vector<uint8_t>* in);

  uint8_t configuration() const { return configuration_; }
  bool Halted(uint8_t endpoint) const;

 private:
  UsbDeviceIdentity identity_;
  uint8_t configuration_ = 1;  // the host configured the device when it enumerated
  std::vector<uint8_t> halted_;
};

}  // namespace zuno::emu
