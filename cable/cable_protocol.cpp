/*
 * Packs messages into length-prefixed frames and takes them apart again, with the fields inside a
 * body handled separately from the framing. A sender fills a BodyWriter and hands its bytes to
 * EncodeFrame; a receiver feeds bytes to a FrameReader, takes frames from Next and walks each body
 * with a BodyReader. Fields carry no tags, so they must be read in the order and widths they were
 * written.
 */
#include "cable/cable_protocol.h"

#include <endian.h>

#include <cstring>

namespace zuno::cable {
namespace {

// The cable's words are little-endian. Its own conversions, the system's: the cable sits
// under both the program and the emulator, and takes nothing from either.
uint16_t ReadLe16(const uint8_t* p) {
  uint16_t v;
  // Copied rather than cast, because a field can start at an odd offset in a body.
  std::memcpy(&v, p, sizeof v);
  return le16toh(v);
}
uint32_t ReadLe32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return le32toh(v);
}
void WriteLe16(uint8_t* p, uint16_t v) {
  v = htole16(v);
  std::memcpy(p, &v, sizeof v);
}
void WriteLe32(uint8_t* p, uint32_t v) {
  v = htole32(v);
  std::memcpy(p, &v, sizeof v);
}

}  // namespace

std::vector<uint8_t> EncodeFrame(uint8_t type, std::span<const uint8_t> body) {
  std::vector<uint8_t> out(5 + body.size());
  // The length counts the type byte but not itself: a 3-byte body gives length 4 and 8 bytes in
  // all.
  WriteLe32(out.data(), static_cast<uint32_t>(1 + body.size()));
  out[4] = type;
  std::copy(body.begin(), body.end(), out.begin() + 5);
  return out;
}

std::optional<Frame> FrameReader::Next(bool* broken) {
  if (buffer_.size() < 4) return std::nullopt;
  const uint32_t length = ReadLe32(buffer_.data());
  // Zero leaves no room for the type byte. Checking before the body arrives keeps a bad length
  // from being waited for.
  if (length == 0 || length > kMaxFrameBody + 1) {
    *broken = true;
    return std::nullopt;
  }
  const size_t frameSize = 4 + size_t{length};
  // An incomplete frame stays buffered and *broken is left untouched, so the caller must
  // initialise it.
  if (buffer_.size() < frameSize) return std::nullopt;
  const auto frameEnd = buffer_.begin() + static_cast<std::ptrdiff_t>(frameSize);
  Frame frame;
  frame.type = buffer_[4];
  frame.body.assign(buffer_.begin() + 5, frameEnd);
  buffer_.erase(buffer_.begin(), frameEnd);
  return frame;
}

BodyWriter& BodyWriter::U8(uint8_t v) {
  body_.push_back(v);
  return *this;
}
BodyWriter& BodyWriter::U16(uint16_t v) {
  uint8_t b[2];
  WriteLe16(b, v);
  body_.insert(body_.end(), b, b + 2);
  return *this;
}
BodyWriter& BodyWriter::U32(uint32_t v) {
  uint8_t b[4];
  WriteLe32(b, v);
  body_.insert(body_.end(), b, b + 4);
  return *this;
}
BodyWriter& BodyWriter::Bytes(std::span<const uint8_t> v) {
  body_.insert(body_.end(), v.begin(), v.end());
  return *this;
}

std::span<const uint8_t> BodyReader::Bytes(size_t n) {
  // pos_ never passes the end, so the subtraction cannot wrap, as pos_ + n could. A failure
  // sticks: later reads fail too, even ones that would fit.
  if (!ok_ || body_.size() - pos_ < n) {
    ok_ = false;
    return {};
  }
  auto out = body_.subspan(pos_, n);
  pos_ += n;
  return out;
}
uint8_t BodyReader::U8() {
  auto b = Bytes(1);
  return b.empty() ? 0 : b[0];
}
uint16_t BodyReader::U16() {
  auto b = Bytes(2);
  return b.empty() ? 0 : ReadLe16(b.data());
}
uint32_t BodyReader::U32() {
  auto b = Bytes(4);
  return b.empty() ? 0 : ReadLe32(b.data());
}
std::span<const uint8_t> BodyReader::Rest() {
  return Bytes(body_.size() - pos_);
}

void WriteDeviceInfo(BodyWriter& w, const UsbDeviceInfo& d) {
  w.U32(d.number).U8(d.bus).U8(d.address).U8(d.port);
  w.U16(static_cast<uint16_t>(d.deviceDescriptor.size())).Bytes(d.deviceDescriptor);
  w.U16(static_cast<uint16_t>(d.configDescriptor.size())).Bytes(d.configDescriptor);
  w.U16(static_cast<uint16_t>(d.serial.size())).Text(d.serial);
}

// A truncated body yields empty or zero fields from the break onwards, so check r.ok() before
// using the result.
UsbDeviceInfo ReadDeviceInfo(BodyReader& r) {
  UsbDeviceInfo d;
  d.number = r.U32();
  d.bus = r.U8();
  d.address = r.U8();
  d.port = r.U8();
  const auto device = r.Bytes(r.U16());
  d.deviceDescriptor.assign(device.begin(), device.end());
  const auto config = r.Bytes(r.U16());
  d.configDescriptor.assign(config.begin(), config.end());
  const auto serial = r.Bytes(r.U16());
  d.serial.assign(serial.begin(), serial.end());
  return d;
}

}  // namespace zuno::cable
