// The HID functions the boot-mode switch uses, bound from the HID library at run time.
#pragma once

#include <cstdint>
#include <string>

#include "manager/base/access_status.h"
#include "manager/link/library_abi.h"

namespace zuno {

class HidAccess {
 public:
  virtual ~HidAccess() = default;
  virtual void GetHidGuid(ZunoGuid* guid) = 0;
  virtual bool GetAttributes(void* device, ZunoHidAttributes* attributes) = 0;
  virtual void* GetClassDevs(const ZunoGuid& guid) = 0;
  virtual bool EnumDeviceInterfaces(void* set, const ZunoGuid& guid, uint32_t index) = 0;
  virtual bool GetDeviceInterfaceDetail(void* set, uint32_t index, char* path, uint32_t capacity,
                                        uint32_t* required) = 0;
  virtual void DestroyDeviceInfoList(void* set) = 0;
  virtual void* OpenForWrite(const char* path) = 0;
  virtual bool WriteReport(void* device, const uint8_t* report, uint32_t length) = 0;
  virtual void Close(void* device) = 0;
  // What kept the adapter's HID device from being used in the most recent enumeration
  // (each GetClassDevs starts one), e.g. a device node the user may not open; done when
  // nothing went wrong beyond a device being absent.
  virtual AccessResult LastProblem() const { return AccessDone(); }
};

}  // namespace zuno
