// A USB access library stand-in that records every write and answers reads from a script
// of canned replies, so link tests see exactly what goes over the wire.
#pragma once

#include <algorithm>
#include <cstring>
#include <deque>
#include <vector>

#include "manager/link/command_packet.h"
#include "manager/link/usb_access.h"

namespace zuno::test {

struct Transfer {
  uint32_t endpoint = 0;
  std::vector<uint8_t> bytes;
  uint32_t timeoutMs = 0;
};

class ScriptedUsb : public UsbAccess {
 public:
  // A reply that is not ok makes BulkRead time out.
  struct Reply {
    bool ok = true;
    std::vector<uint8_t> bytes;
    uint32_t reportedLength = 0;  // when non-zero, reported instead of bytes.size()
  };

  void QueueReply(std::vector<uint8_t> bytes) { replies.push_back(Reply{true, std::move(bytes)}); }
  void QueueReadFailure() { replies.push_back(Reply{false, {}}); }

  AccessResult Connect(uint32_t, uint32_t) override {
    connected = true;
    return AccessDone();
  }
  AccessResult Disconnect() override {
    connected = false;
    return AccessDone();
  }
  bool IsConnected() override { return connected; }

  AccessResult BulkRead(uint32_t endpoint, uint8_t* buffer, uint32_t capacity, uint32_t* received,
                        uint32_t timeoutMs) override {
    reads.push_back(Transfer{endpoint, {}, timeoutMs});
    readCapacities.push_back(capacity);
    if (replies.empty()) return AccessFailed(AccessStatus::kTimeOut);
    Reply reply = std::move(replies.front());
    replies.pop_front();
    if (!reply.ok) return AccessFailed(AccessStatus::kTimeOut);
    const size_t n = std::min<size_t>(reply.bytes.size(), capacity);
    std::memcpy(buffer, reply.bytes.data(), n);
    *received = reply.reportedLength != 0 ? reply.reportedLength : static_cast<uint32_t>(n);
    return AccessDone();
  }

  AccessResult BulkWrite(uint32_t endpoint, const uint8_t* data, uint32_t length, uint32_t* written,
                         uint32_t timeoutMs) override {
    writes.push_back(Transfer{endpoint, std::vector<uint8_t>(data, data + length), timeoutMs});
    if (!writeOk) return AccessFailed(writeFailure.status, writeFailure.detail);
    *written = length;
    return AccessDone();
  }

  std::vector<Transfer> writes;
  std::vector<Transfer> reads;
  std::vector<uint32_t> readCapacities;
  std::deque<Reply> replies;
  bool writeOk = true;
  AccessResult writeFailure = AccessFailed(AccessStatus::kGone);  // what a failed write says
  bool connected = false;
};

// A well-formed response packet with the given status, reply words and data.
inline std::vector<uint8_t> MakeResponse(uint32_t status, uint32_t param1 = 0, uint32_t param2 = 0,
                                         std::vector<uint8_t> data = {}) {
  const PacketFields fields{status, param1, param2, 0, data};
  std::vector<uint8_t> bytes(PacketSize(fields));
  EncodePacket(fields, bytes);
  return bytes;
}

// Rewrites the header CRC after a test changed header bytes on purpose.
inline void ResealHeader(std::vector<uint8_t>& packet) {
  const uint32_t crc =
      HeaderCrcOf(std::span<const uint8_t, kHeaderSize>(packet.data(), kHeaderSize));
  for (int i = 0; i < 4; ++i)
    packet[52 + static_cast<size_t>(i)] = static_cast<uint8_t>(crc >> (8 * i));
}

}  // namespace zuno::test
