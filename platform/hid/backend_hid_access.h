// The HID functions of the boot-mode switch over a HID backend. The HID library exports
// them as C functions; tests use them directly.
#pragma once

#include <memory>

#include "manager/link/hid_access.h"
#include "platform/hid/hid_backend.h"

namespace zuno {

// Our own class GUID for HID device interfaces.
inline constexpr ZunoGuid kHidInterfaceGuid = {
    0x5A554E4F, 0x4849, 0x4400, {0x8A, 0x1E, 0x00, 0x5A, 0x55, 0x4E, 0x4F, 0x01}};

class BackendHidAccess final : public HidAccess {
 public:
  explicit BackendHidAccess(std::unique_ptr<HidBackend> backend) : backend_(std::move(backend)) {}

  void GetHidGuid(ZunoGuid* guid) override;
  bool GetAttributes(void* device, ZunoHidAttributes* attributes) override;
  void* GetClassDevs(const ZunoGuid& guid) override;
  bool EnumDeviceInterfaces(void* set, const ZunoGuid& guid, uint32_t index) override;
  bool GetDeviceInterfaceDetail(void* set, uint32_t index, char* path, uint32_t capacity,
                                uint32_t* required) override;
  void DestroyDeviceInfoList(void* set) override;
  void* OpenForWrite(const char* path) override;
  bool WriteReport(void* device, const uint8_t* report, uint32_t length) override;
  void Close(void* device) override;
  AccessResult LastProblem() const override { return backend_->LastProblem(); }

 private:
  std::unique_ptr<HidBackend> backend_;
};

}  // namespace zuno
