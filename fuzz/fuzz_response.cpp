// Adapter responses: whatever comes back from the bulk IN endpoint goes through the
// program's response checks, for a plain command and for the ones that take reply data.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "manager/base/event_log.h"
#include "manager/link/command_link.h"
#include "manager/link/command_set.h"

namespace {

// One OUT always taken; the IN delivers the fuzzer's bytes, cut into responses.
class FuzzUsb final : public zuno::UsbAccess {
 public:
  explicit FuzzUsb(std::span<const uint8_t> replies) : replies_(replies) {}
  zuno::AccessResult Connect(uint32_t, uint32_t) override { return zuno::AccessDone(); }
  zuno::AccessResult Disconnect() override { return zuno::AccessDone(); }
  bool IsConnected() override { return true; }
  zuno::AccessResult BulkWrite(uint32_t, const uint8_t*, uint32_t length, uint32_t* written,
                               uint32_t) override {
    if (written != nullptr) *written = length;
    return zuno::AccessDone();
  }
  zuno::AccessResult BulkRead(uint32_t, uint8_t* buffer, uint32_t capacity, uint32_t* received,
                              uint32_t) override {
    // Two bytes of length, then that many bytes (at most what the buffer holds).
    if (replies_.size() < 2) return zuno::AccessFailed(zuno::AccessStatus::kTimeOut);
    size_t n = (size_t{replies_[0]} | size_t{replies_[1]} << 8) * 4;
    replies_ = replies_.subspan(2);
    n = std::min({n, replies_.size(), size_t{capacity}});
    std::copy(replies_.begin(), replies_.begin() + static_cast<std::ptrdiff_t>(n), buffer);
    replies_ = replies_.subspan(n);
    *received = static_cast<uint32_t>(n);
    return zuno::AccessDone();
  }

 private:
  std::span<const uint8_t> replies_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzUsb usb({data, size});
  zuno::MemoryLogLines lines;
  zuno::EventLog log(lines);
  zuno::CommandLink link(usb, log);
  uint32_t a = 0, b = 0;
  (void)zuno::ReadVersions(link, &a, &b);
  (void)zuno::ReadMode(link, &a);
  std::vector<uint8_t> record(zuno::kSettingsRecordSize);
  uint32_t length = static_cast<uint32_t>(record.size());
  (void)zuno::ReadSettingsRecord(link, record.data(), &length);
  std::vector<uint8_t> memory(1024);
  (void)zuno::ReadMemoryStep(link, 0x60000, memory);
  std::array<uint8_t, zuno::kLearnBufferSize> learnt{};
  (void)zuno::LearnIrCode(link, learnt, &a, 10, 20);
  return 0;
}
