// The virtual USB cable: framed messages over a Unix-domain stream socket between the
// run-time libraries (and tests) and the adapter emulator. docs/virtual-cable.md is the
// reference for the format.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zuno::cable {

// The greeting negotiates: a host offers the highest version it speaks, the adapter side
// answers the one both speak. Version 1's messages stay as they are in every version.
inline constexpr uint16_t kProtocolVersion = 3;
inline constexpr uint16_t kFirstProtocolVersion = 1;
inline constexpr char kHelloMagic[8] = {'Z', 'U', 'N', 'O', 'C', 'B', 'L', '1'};

// No message of the protocol comes near this; a larger frame closes the connection.
inline constexpr uint32_t kMaxFrameBody = 1u << 20;

enum MessageType : uint8_t {
  kHello = 0x01,
  kHidList = 0x02,
  kHidWrite = 0x03,
  kUsbOpen = 0x10,
  kUsbClose = 0x11,
  kBulkOut = 0x12,
  kBulkIn = 0x13,
  kControl = 0x20,
  // Version 2.
  kUsbDevices = 0x14,       // the devices on the cable with their descriptors and addresses
  kControlTransfer = 0x15,  // a request on endpoint 0 of the open device
  kWatch = 0x16,            // turn the connection into a stream of plug events
  kBulkInCancel = 0x17,     // end a waiting bulk IN (queued, or posted on version 3)
  // Version 3.
  kBulkInPost = 0x18,  // leave a bulk IN waiting at the device; answered when it ends
  kPlugEvent = 0x40,   // sent unasked on a watching connection
  kReplyFlag = 0x80,   // a reply carries its request's type with this bit set
};

// The answer to an open (one byte). Every version may send kUsbOpenBusy; a peer that knows
// only 0 and 1 reads it as "not opened", which it is.
enum UsbOpenStatus : uint8_t { kUsbOpenNoDevice = 0, kUsbOpened = 1, kUsbOpenBusy = 2 };

// The SETUP packet of a request on endpoint 0, as USB defines it and the cable carries it:
// the host side's bus and the emulator's device both speak it.
struct SetupPacket {
  uint8_t requestType = 0;
  uint8_t request = 0;
  uint16_t value = 0;
  uint16_t index = 0;
  uint16_t length = 0;
};

// A control transfer's outcome.
enum ControlStatus : uint8_t { kControlOk = 0, kControlStall = 1, kControlNoDevice = 2 };

// One device on the cable, as version 2 describes it. `number` is new each time the device
// enumerates (a mode switch, a restart, a replug), as a host's device address would be.
struct UsbDeviceInfo {
  uint32_t number = 0;
  uint8_t bus = 0;
  uint8_t address = 0;
  uint8_t port = 0;
  std::vector<uint8_t> deviceDescriptor;
  std::vector<uint8_t> configDescriptor;
  std::string serial;
};

struct PlugEvent {
  bool arrived = false;  // false: the device left
  UsbDeviceInfo device;  // on a departure only `number` is set
};

enum HidWriteStatus : uint8_t { kHidWriteOk = 0, kHidNoDevice = 1, kHidAccessDenied = 2 };

struct Frame {
  uint8_t type = 0;
  std::vector<uint8_t> body;
};

// Frame layout: u32 little-endian length of (type + body), u8 type, body.
std::vector<uint8_t> EncodeFrame(uint8_t type, std::span<const uint8_t> body);

// Accumulates received bytes and hands out whole frames.
class FrameReader {
 public:
  void Feed(std::span<const uint8_t> bytes) {
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  }
  // A whole frame if one is there. Sets *broken for a frame that can never be valid.
  std::optional<Frame> Next(bool* broken);
  // Bytes received and not yet taken as frames.
  size_t Buffered() const { return buffer_.size(); }

 private:
  std::vector<uint8_t> buffer_;
};

// Little helpers to build and read message bodies field by field.
class BodyWriter {
 public:
  BodyWriter& U8(uint8_t v);
  BodyWriter& U16(uint16_t v);
  BodyWriter& U32(uint32_t v);
  BodyWriter& Bytes(std::span<const uint8_t> v);
  BodyWriter& Text(const std::string& v) {
    return Bytes({reinterpret_cast<const uint8_t*>(v.data()), v.size()});
  }
  const std::vector<uint8_t>& body() const { return body_; }

 private:
  std::vector<uint8_t> body_;
};

// Reads fields in order; any read past the end marks the reader failed and gives 0s.
class BodyReader {
 public:
  explicit BodyReader(std::span<const uint8_t> body) : body_(body) {}
  uint8_t U8();
  uint16_t U16();
  uint32_t U32();
  std::span<const uint8_t> Bytes(size_t n);
  std::span<const uint8_t> Rest();
  bool ok() const { return ok_; }

 private:
  std::span<const uint8_t> body_;
  size_t pos_ = 0;
  bool ok_ = true;
};

// A device's fields in a version 2 body: u32 number, u8 bus, u8 address, u8 port, then the
// device descriptor, the configuration descriptor (all of it) and the serial text, each
// after its u16 length.
void WriteDeviceInfo(BodyWriter& w, const UsbDeviceInfo& d);
UsbDeviceInfo ReadDeviceInfo(BodyReader& r);

}  // namespace zuno::cable
