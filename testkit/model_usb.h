// The USB access operations straight onto an in-process adapter model, on a clock the
// test owns: a read that would wait moves the clock on instead of sleeping.
#pragma once

#include <algorithm>
#include <cstring>

#include "emulator/model/adapter_model.h"
#include "manager/link/usb_access.h"

namespace zuno::test {

class ModelUsb : public UsbAccess {
 public:
  ModelUsb(emu::AdapterModel& model, emu::Micros& now) : model_(model), now_(now) {}

  AccessResult Connect(uint32_t vendorId, uint32_t productId) override {
    // An open needs the matching vendor and product ids and a boot device present at this
    // simulated moment; it does not wait for one to appear.
    if (vendorId != kAdapterVendorId || productId != kBootModeProductId ||
        !model_.BootDevicePresent(now_))
      return AccessFailed(AccessStatus::kNoDevice);
    // Ties the connection to the model's present generation. Once the model moves to another,
    // open() is false until the next Connect.
    generation_ = model_.generation();
    return AccessDone();
  }
  AccessResult Disconnect() override {
    generation_ = 0;
    return AccessDone();
  }
  bool IsConnected() override { return open(); }

  AccessResult BulkWrite(uint32_t endpoint, const uint8_t* data, uint32_t length, uint32_t*,
                         uint32_t) override {
    if (!open() || endpoint != kBulkOutEndpoint || !model_.BulkOut({data, length}, now_))
      return AccessFailed(AccessStatus::kGone);
    return AccessDone();
  }

  AccessResult BulkRead(uint32_t endpoint, uint8_t* buffer, uint32_t capacity, uint32_t* received,
                        uint32_t timeoutMs) override {
    if (!open() || endpoint != kBulkInEndpoint) return AccessFailed(AccessStatus::kGone);
    // With the clock at 2,000,000 and a timeout of 500 ms the deadline is 2,500,000. A response
    // ready at 2,300,000 moves the clock there; one ready at 2,600,000, or none, leaves it at the
    // deadline and times out.
    const emu::Micros deadline = now_ + emu::Micros{timeoutMs} * 1000;
    const auto readyAt = model_.ResponseReadyAt();
    if (!readyAt || *readyAt > deadline) {
      now_ = deadline;
      return AccessFailed(AccessStatus::kTimeOut);
    }
    // A response that was ready earlier must not turn the clock back, hence the maximum.
    now_ = std::max(now_, *readyAt);
    const auto bytes = model_.TakeResponse(now_);
    // A response larger than the buffer is an error, not cut to fit: nothing is copied and
    // `received` stays as it was.
    if (!bytes || bytes->size() > capacity) return AccessFailed(AccessStatus::kIoError);
    std::memcpy(buffer, bytes->data(), bytes->size());
    *received = static_cast<uint32_t>(bytes->size());
    return AccessDone();
  }

 private:
  // Generation 0 stands for closed, so the first test keeps a connection that was never made from
  // matching the model.
  bool open() const { return generation_ != 0 && generation_ == model_.generation(); }

  emu::AdapterModel& model_;
  emu::Micros& now_;
  uint64_t generation_ = 0;
};

}  // namespace zuno::test
