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

inline constexpr uint16_t kProtocolVersion = 1;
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
  kReplyFlag = 0x80,  // a reply carries its request's type with this bit set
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

}  // namespace zuno::cable
