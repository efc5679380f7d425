/*
 * Builds the adapter's USB descriptors from its identity and answers control requests on endpoint
 * 0. Answer() checks direction and data length, passes class requests to AnswerHidClass() and
 * serves the standard ones itself, building descriptors anew from identity_. False means a stall
 * and leaves `in` empty. HID class requests and GET/SET_INTERFACE need a nonzero configuration_;
 * halted_ lists the halted endpoints. A report the host sets waits in outputReport_ until
 * TakeOutputReport() fetches it.
 */
#include "emulator/model/usb_device.h"

#include <algorithm>

#include "emulator/model/device_protocol.h"

namespace zuno::emu {
namespace {

constexpr uint8_t kDescriptorDevice = 1;
constexpr uint8_t kDescriptorConfiguration = 2;
constexpr uint8_t kDescriptorString = 3;
constexpr uint8_t kDescriptorInterface = 4;
constexpr uint8_t kDescriptorEndpoint = 5;
constexpr uint8_t kDescriptorHid = 0x21;
constexpr uint8_t kDescriptorHidReport = 0x22;

// HID class requests (HID 1.11, 7.2).
constexpr uint8_t kHidGetReport = 0x01;
constexpr uint8_t kHidGetIdle = 0x02;
constexpr uint8_t kHidSetReport = 0x09;
constexpr uint8_t kHidSetIdle = 0x0A;
constexpr uint8_t kHidReportInput = 1;
constexpr uint8_t kHidReportOutput = 2;
constexpr uint8_t kInputReportId = 1;
// Both report sizes leave out the ID byte: on the wire the input report takes 8 bytes and the
// output report 9.
constexpr uint8_t kInputReportBytes = 7;
constexpr uint8_t kBootReportId = 'M';
constexpr uint8_t kBootReportBytes = 8;

constexpr uint8_t kGetStatus = 0;
constexpr uint8_t kClearFeature = 1;
constexpr uint8_t kSetFeature = 3;
constexpr uint8_t kGetDescriptor = 6;
constexpr uint8_t kGetConfiguration = 8;
constexpr uint8_t kSetConfiguration = 9;
constexpr uint8_t kGetInterface = 10;
constexpr uint8_t kSetInterface = 11;
constexpr uint16_t kFeatureEndpointHalt = 0;

constexpr uint8_t kHidInterruptIn = 0x81;
constexpr uint16_t kEnglishUs = 0x0409;

void Le16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

// The length byte counts the 2-byte header and 2 bytes a character, so the text may have at most
// 126 characters; "ZUNO" gives 10.
std::vector<uint8_t> StringDescriptor(const std::string& ascii) {
  std::vector<uint8_t> out{static_cast<uint8_t>(2 + 2 * ascii.size()), kDescriptorString};
  for (char c : ascii) Le16(out, static_cast<uint8_t>(c));
  return out;
}

bool HasEndpoint(const UsbDeviceIdentity& identity, uint8_t endpoint) {
  return identity.bootMode ? endpoint == kDeviceBulkOut || endpoint == kDeviceBulkIn
                           : endpoint == kHidInterruptIn;
}

}  // namespace

std::vector<uint8_t> DeviceDescriptor(const UsbDeviceIdentity& identity) {
  std::vector<uint8_t> d{18, kDescriptorDevice};
  Le16(d, 0x0200);                            // USB 2.0
  d.insert(d.end(), {0x00, 0x00, 0x00, 64});  // class per interface, 64-byte endpoint 0
  Le16(d, kDeviceVendorId);
  Le16(d, identity.bootMode ? kDeviceBootProductId : identity.hidProductId);
  Le16(d, 0x0100);                  // device release 1.00
  d.insert(d.end(), {1, 2, 3, 1});  // manufacturer, product, serial strings; 1 configuration
  return d;
}

// Logical range and report size are global items, which stay in force for the output report too;
// just its ID, usage and count are given anew. The items come to 31 bytes.
std::vector<uint8_t> HidReportDescriptor() {
  // One item a line.
  // clang-format off
  return {
      0x06, 0x00, 0xFF,         // usage page: vendor defined
      0x09, 0x01,               // usage 1
      0xA1, 0x01,               // collection: application
      0x85, kInputReportId,     //   report ID 1
      0x09, 0x02,               //   usage 2
      0x15, 0x00,               //   logical minimum 0
      0x26, 0xFF, 0x00,         //   logical maximum 255
      0x75, 0x08,               //   report size: 8 bits
      0x95, kInputReportBytes,  //   report count
      0x81, 0x02,               //   input (data, variable, absolute)
      0x85, kBootReportId,      //   report ID 'M'
      0x09, 0x03,               //   usage 3
      0x95, kBootReportBytes,   //   report count
      0x91, 0x02,               //   output (data, variable, absolute)
      0xC0,                     // end collection
  };
  // clang-format on
}

std::vector<uint8_t> ConfigurationDescriptor(const UsbDeviceIdentity& identity) {
  // The zeros at offsets 2 and 3 hold the place of the total length, filled in once the other
  // descriptors are appended.
  std::vector<uint8_t> c{9, kDescriptorConfiguration, 0, 0, 1, 1, 0, 0x80,
                         50};  // bus powered, 100 mA
  if (identity.bootMode) {
    c.insert(c.end(), {9, kDescriptorInterface, 0, 0, 2, 0xFF, 0x00, 0x00, 0});
    c.insert(c.end(), {7, kDescriptorEndpoint, kDeviceBulkOut, 0x02, 64, 0, 0});
    c.insert(c.end(), {7, kDescriptorEndpoint, kDeviceBulkIn, 0x02, 64, 0, 0});
  } else {
    c.insert(c.end(), {9, kDescriptorInterface, 0, 0, 1, 0x03, 0x00, 0x00, 0});
    const size_t reportBytes = HidReportDescriptor().size();
    c.insert(c.end(), {9, kDescriptorHid, 0x11, 0x01, 0, 1, kDescriptorHidReport,
                       static_cast<uint8_t>(reportBytes), static_cast<uint8_t>(reportBytes >> 8)});
    // Packets of 8 bytes just hold the input report with its ID; 10 is the polling interval in
    // milliseconds.
    c.insert(c.end(), {7, kDescriptorEndpoint, kHidInterruptIn, 0x03, 8, 0, 10});
  }
  // Low byte first: 9 + 9 + 9 + 7 = 34 in HID mode, 9 + 9 + 7 + 7 = 32 in boot mode.
  c[2] = static_cast<uint8_t>(c.size());
  c[3] = static_cast<uint8_t>(c.size() >> 8);
  return c;
}

std::string SerialText(const UsbDeviceIdentity& identity) {
  return std::to_string(identity.serialNumber);
}

bool ControlEndpoint::Halted(uint8_t endpoint) const {
  return std::find(halted_.begin(), halted_.end(), endpoint) != halted_.end();
}

// Until SET_CONFIGURATION chooses 1 again, HID class requests and GET/SET_INTERFACE stall. An
// output report not yet taken is dropped.
void ControlEndpoint::Reset() {
  configuration_ = 0;
  halted_.clear();
  outputReport_.reset();
}

std::optional<std::vector<uint8_t>> ControlEndpoint::TakeOutputReport() {
  auto report = std::move(outputReport_);
  // Moving from an optional leaves it engaged, so without the reset the next call would give a
  // moved-from report instead of none.
  outputReport_.reset();
  return report;
}

bool ControlEndpoint::AnswerHidClass(const SetupPacket& setup, std::span<const uint8_t> out,
                                     std::vector<uint8_t>* in) {
  const bool toHost = (setup.requestType & 0x80) != 0;
  const uint8_t recipient = setup.requestType & 0x1F;
  if (identity_.bootMode || recipient != 1 || setup.index != 0 || configuration_ == 0) {
    return false;
  }
  const uint8_t reportType = static_cast<uint8_t>(setup.value >> 8);
  const uint8_t reportId = static_cast<uint8_t>(setup.value);
  std::vector<uint8_t> answer;
  switch (setup.request) {
    case kHidGetReport:
      // Only the input report exists to be read; the adapter has nothing to say in it here.
      if (!toHost || reportType != kHidReportInput || reportId != kInputReportId) return false;
      answer.assign(1 + kInputReportBytes, 0);
      answer[0] = kInputReportId;
      break;
    case kHidGetIdle:
      if (!toHost || setup.length < 1) return false;
      answer = {idleRate_};
      break;
    case kHidSetIdle:
      if (toHost) return false;
      // The rate is the value's high byte. The report ID in the low byte is not looked at: one
      // rate serves the whole interface.
      idleRate_ = static_cast<uint8_t>(setup.value >> 8);
      return true;
    case kHidSetReport:
      // A numbered report carries its ID as its first byte; the adapter decides what a
      // report means, as its firmware would.
      if (toHost || reportType != kHidReportOutput || out.empty()) return false;
      // ID 0 in the request accepts whatever ID the data begins with. A value of 0x024D means
      // output report 'M', and out[0] must then be 'M' as well.
      if (reportId != 0 && out[0] != reportId) return false;
      // A report not yet taken is replaced; just the newest is kept.
      outputReport_.emplace(out.begin(), out.end());
      return true;
    default: return false;
  }
  answer.resize(std::min<size_t>(answer.size(), setup.length));
  *in = std::move(answer);
  return true;
}

bool ControlEndpoint::Answer(const SetupPacket& setup, std::span<const uint8_t> out,
                             std::vector<uint8_t>* in) {
  // Cleared up front, so a stall cannot hand back an earlier answer's bytes.
  in->clear();
  // requestType packs the direction in bit 7, the type in bits 5 and 6 and the recipient in the
  // low five: 0x21 is host to device, class, interface.
  const bool toHost = (setup.requestType & 0x80) != 0;
  const uint8_t type = (setup.requestType >> 5) & 0x03;
  const uint8_t recipient = setup.requestType & 0x1F;
  if (!toHost && out.size() != setup.length) return false;
  if (type == 1) return AnswerHidClass(setup, out, in);
  if (type != 0) return false;  // no vendor request is served

  std::vector<uint8_t> answer;
  switch (setup.request) {
    case kGetStatus:
      if (!toHost || setup.length < 2 || setup.value != 0) return false;
      if (recipient == 2) {
        const uint8_t endpoint = static_cast<uint8_t>(setup.index);
        if (!HasEndpoint(identity_, endpoint)) return false;
        answer = {static_cast<uint8_t>(Halted(endpoint) ? 1 : 0), 0};
      } else if (recipient == 0 || (recipient == 1 && setup.index == 0)) {
        answer = {0, 0};  // bus powered, no remote wake-up
      } else {
        return false;
      }
      break;
    // Both requests share the checks. Endpoint halt is the one feature served, so device features
    // such as remote wake-up stall.
    case kClearFeature:
    case kSetFeature: {
      if (toHost || recipient != 2 || setup.value != kFeatureEndpointHalt) return false;
      const uint8_t endpoint = static_cast<uint8_t>(setup.index);
      if (!HasEndpoint(identity_, endpoint)) return false;
      // Erased before any push, so halting twice leaves one entry and clearing an endpoint that is
      // not halted still succeeds.
      std::erase(halted_, endpoint);
      if (setup.request == kSetFeature) halted_.push_back(endpoint);
      return true;
    }
    case kGetDescriptor: {
      if (!toHost) return false;
      const uint8_t kind = static_cast<uint8_t>(setup.value >> 8);
      const uint8_t index = static_cast<uint8_t>(setup.value);
      if (recipient == 1) {
        // The HID class descriptors are the interface's, asked for by interface number.
        if (identity_.bootMode || setup.index != 0 || index != 0) return false;
        if (kind == kDescriptorHidReport) {
          answer = HidReportDescriptor();
        } else if (kind == kDescriptorHid) {
          const auto config = ConfigurationDescriptor(identity_);
          // Bytes 18 to 26: the HID descriptor follows the 9-byte configuration and 9-byte
          // interface descriptors. A change to their order or size in ConfigurationDescriptor()
          // must be matched here.
          answer.assign(config.begin() + 18, config.begin() + 27);
        } else {
          return false;
        }
      } else if (recipient != 0) {
        return false;
      } else if (kind == kDescriptorDevice && index == 0) {
        answer = DeviceDescriptor(identity_);
      } else if (kind == kDescriptorConfiguration && index == 0) {
        answer = ConfigurationDescriptor(identity_);
      } else if (kind == kDescriptorString && index == 0) {
        answer = {4, kDescriptorString, static_cast<uint8_t>(kEnglishUs),
                  static_cast<uint8_t>(kEnglishUs >> 8)};
      } else if (kind == kDescriptorString && index <= 3 && setup.index == kEnglishUs) {
        const char* texts[] = {"", "ZUNO",
                               identity_.bootMode ? "ZUNO adapter (boot mode)" : "ZUNO adapter"};
        // texts has no entry 3, so the serial must be told apart before indexing. Entry 0 is a
        // filler that keeps 1 and 2 in line with the string indexes in the device descriptor.
        answer = StringDescriptor(index == 3 ? SerialText(identity_) : texts[index]);
      } else {
        return false;
      }
      break;
    }
    case kGetConfiguration:
      if (!toHost || recipient != 0 || setup.length < 1) return false;
      answer = {configuration_};
      break;
    case kSetConfiguration:
      if (toHost || recipient != 0 || setup.value > 1) return false;
      configuration_ = static_cast<uint8_t>(setup.value);
      // A configuration set anew, even the same one, starts with no endpoint halted.
      halted_.clear();
      return true;
    case kGetInterface:
      if (!toHost || recipient != 1 || setup.index != 0 || configuration_ == 0) return false;
      answer = {0};
      break;
    case kSetInterface:
      if (toHost || recipient != 1 || setup.index != 0 || setup.value != 0 || configuration_ == 0) {
        return false;
      }
      halted_.clear();
      return true;
    default: return false;
  }
  // The host may ask for less than there is: 9 bytes of a configuration give it the header, whose
  // total length tells it how much to ask for next. A longer request gets the whole answer,
  // unpadded.
  answer.resize(std::min<size_t>(answer.size(), setup.length));
  *in = std::move(answer);
  return true;
}

}  // namespace zuno::emu
