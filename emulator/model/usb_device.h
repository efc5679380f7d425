// The adapter as a USB device: its descriptors in each mode and its answers to requests on
// endpoint 0. The emulator serves these to hosts on the cable; they are the one source of
// the device's identity (vendor, product, endpoints, serial).
#pragma once

#include <cstdint>
#include <optional>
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
  // In HID mode: the adapter's own product ID, or another one for a decoy of the adapter's
  // vendor.
  uint16_t hidProductId = 0x1000;
};

std::vector<uint8_t> DeviceDescriptor(const UsbDeviceIdentity& identity);
// The whole configuration: configuration, interface, (HID,) endpoint descriptors.
std::vector<uint8_t> ConfigurationDescriptor(const UsbDeviceIdentity& identity);
// The serial number as the serial string descriptor carries it.
std::string SerialText(const UsbDeviceIdentity& identity);
// HID mode's report descriptor: an input report (ID 1) the adapter never sends in this
// model, and the 8-byte output report with ID 'M' that the boot-mode report "MBOOTMODE" is.
std::vector<uint8_t> HidReportDescriptor();

using SetupPacket = cable::SetupPacket;

// Endpoint 0 of one enumerated device: its chosen configuration and halted endpoints.
class ControlEndpoint {
 public:
  explicit ControlEndpoint(UsbDeviceIdentity identity) : identity_(identity) {}

  // Answers one request. Returns false for a stall (a request the adapter does not serve:
  // every vendor request, class requests other than HID mode's, and standard ones it has no
  // use for); otherwise fills `in` with at most setup.length bytes for a device-to-host
  // request.
  bool Answer(const SetupPacket& setup, std::span<const uint8_t> out, std::vector<uint8_t>* in);

  // An output report the host set through endpoint 0 (HID mode's SET_REPORT, the way a
  // report written to a HID device without an interrupt OUT endpoint arrives), report ID
  // first, for the owner to hand to the adapter. Each is taken once.
  std::optional<std::vector<uint8_t>> TakeOutputReport();

  uint8_t configuration() const { return configuration_; }
  bool Halted(uint8_t endpoint) const;
  // A bus reset: the device is addressed again and unconfigured until the host configures it.
  void Reset();

 private:
  bool AnswerHidClass(const SetupPacket& setup, std::span<const uint8_t> out,
                      std::vector<uint8_t>* in);

  UsbDeviceIdentity identity_;
  uint8_t configuration_ = 1;  // the host configured the device when it enumerated
  uint8_t idleRate_ = 0;
  std::vector<uint8_t> halted_;
  std::optional<std::vector<uint8_t>> outputReport_;
};

}  // namespace zuno::emu
