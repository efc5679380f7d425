// HID devices on the emulator's virtual cable.
#include <map>

#include "cable/cable_client.h"
#include "platform/hid/hid_backend.h"

namespace zuno {
namespace {

class CableHidDevice final : public HidDevice {
 public:
  // The client is borrowed from the backend, so a device must not be used after its backend is
  // gone. The info is a copy, which a later enumeration leaves intact.
  CableHidDevice(cable::CableClient& cable, cable::HidDevice info)
      : cable_(cable), info_(std::move(info)) {}
  bool Attributes(HidDeviceAttributes* attributes) override {
    attributes->vendorId = info_.vendorId;
    attributes->productId = info_.productId;
    attributes->version = 0;
    return true;
  }
  bool WriteReport(const uint8_t* report, uint32_t length) override {
    return cable_.HidWrite(info_.id, {report, length}) == cable::kHidWriteOk;
  }

 private:
  cable::CableClient& cable_;
  cable::HidDevice info_;
};

class CableHidBackend final : public HidBackend {
 public:
  explicit CableHidBackend(const std::string& socketPath) : cable_(socketPath) {}

  std::vector<std::string> ListInterfaces() override {
    // Paths from an earlier enumeration stop opening here, even when the new listing fails.
    devices_.clear();
    problem_ = AccessDone();
    std::vector<std::string> paths;
    // Cleared first, so that an error read below belongs to this request.
    cable_.ClearLastError();
    const auto list = cable_.HidList();
    if (!list) {
      // An unreachable emulator counts as no device: the list is empty and the problem stays done.
      if (!cable_.unreachable())
        problem_ = AccessFailed(AccessStatus::kIoError, cable_.lastError());
      return paths;
    }
    for (const auto& d : *list) {
      paths.push_back(d.path);
      devices_[d.path] = d;
    }
    return paths;
  }

  std::unique_ptr<HidDevice> OpenForWrite(const std::string& path) override {
    // Only paths from the latest ListInterfaces are known, so it must run before this. A refusal
    // here leaves LastProblem as it was.
    const auto it = devices_.find(path);
    // A device that the system holds for itself (a keyboard) cannot be opened for writing.
    if (it == devices_.end() || !it->second.writable) return nullptr;
    return std::make_unique<CableHidDevice>(cable_, it->second);
  }

  AccessResult LastProblem() const override { return problem_; }

 private:
  AccessResult problem_;
  cable::CableClient cable_;
  std::map<std::string, cable::HidDevice> devices_;
};

}  // namespace

std::unique_ptr<HidBackend> MakeCableHidBackend(const std::string& socketPath) {
  return std::make_unique<CableHidBackend>(socketPath);
}

}  // namespace zuno
