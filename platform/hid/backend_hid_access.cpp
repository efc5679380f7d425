/*
 * Serves HID calls through opaque pointers: a set is a heap snapshot of the backend's path list, a
 * device is the object the backend opened. A caller takes a set, walks its indexes, fetches a
 * path, opens it and writes reports. The caller owns both pointers and ends a set with
 * DestroyDeviceInfoList and a device with Close, once each.
 */
#include "platform/hid/backend_hid_access.h"

#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace zuno {
namespace {

struct DeviceSet {
  std::vector<std::string> paths;
};

bool IsHidGuid(const ZunoGuid& guid) {
  return std::memcmp(&guid, &kHidInterfaceGuid, sizeof guid) == 0;
}

}  // namespace

void BackendHidAccess::GetHidGuid(ZunoGuid* guid) {
  if (guid != nullptr) *guid = kHidInterfaceGuid;
}

bool BackendHidAccess::GetAttributes(void* device, ZunoHidAttributes* attributes) {
  // The caller must set size to 10 before the call; with another value nothing is written.
  if (device == nullptr || attributes == nullptr || attributes->size != 10) return false;
  HidDeviceAttributes a;
  if (!static_cast<HidDevice*>(device)->Attributes(&a)) return false;
  attributes->vendorId = a.vendorId;
  attributes->productId = a.productId;
  attributes->versionNumber = a.version;
  return true;
}

void* BackendHidAccess::GetClassDevs(const ZunoGuid& guid) {
  if (!IsHidGuid(guid)) return nullptr;
  // Null means a foreign GUID or no memory; an empty list still gives a set, in which index 0 is
  // already out of range.
  auto* set = new (std::nothrow) DeviceSet;
  if (set != nullptr) set->paths = backend_->ListInterfaces();
  return set;
}

bool BackendHidAccess::EnumDeviceInterfaces(void* set, const ZunoGuid& guid, uint32_t index) {
  return set != nullptr && IsHidGuid(guid) && index < static_cast<DeviceSet*>(set)->paths.size();
}

bool BackendHidAccess::GetDeviceInterfaceDetail(void* set, uint32_t index, char* path,
                                                uint32_t capacity, uint32_t* required) {
  if (set == nullptr) return false;
  const auto& paths = static_cast<DeviceSet*>(set)->paths;
  if (index >= paths.size()) return false;
  const std::string& p = paths[index];
  const auto needed = static_cast<uint32_t>(p.size() + 1);
  // Stored before the capacity check, so a call with a null path fails yet reports the size: 13
  // for a 12-character path, with its NUL.
  if (required != nullptr) *required = needed;
  if (path == nullptr || capacity < needed) return false;
  std::memcpy(path, p.c_str(), needed);
  return true;
}

void BackendHidAccess::DestroyDeviceInfoList(void* set) {
  delete static_cast<DeviceSet*>(set);
}

void* BackendHidAccess::OpenForWrite(const char* path) {
  if (path == nullptr) return nullptr;
  return backend_->OpenForWrite(path).release();
}

bool BackendHidAccess::WriteReport(void* device, const uint8_t* report, uint32_t length) {
  if (device == nullptr || (report == nullptr && length > 0)) return false;
  return static_cast<HidDevice*>(device)->WriteReport(report, length);
}

void BackendHidAccess::Close(void* device) {
  delete static_cast<HidDevice*>(device);
}

}  // namespace zuno
