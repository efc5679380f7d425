// libzuno-hid.so: the HID functions the program binds at run time. The backend is the
// emulator's virtual cable when ZUNO_EMULATOR names its socket, else Linux hidraw.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "manager/link/library_abi.h"
#include "platform/hid/backend_hid_access.h"

#define ZUNO_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

zuno::HidAccess& Hid() {
  static zuno::BackendHidAccess hid([] {
    const char* socket = std::getenv("ZUNO_EMULATOR");
    return socket != nullptr && *socket != '\0' ? zuno::MakeCableHidBackend(socket)
                                                : zuno::MakeHidrawBackend();
  }());
  return hid;
}

}  // namespace

ZUNO_EXPORT void HidD_GetHidGuid(ZunoGuid* guid) {
  Hid().GetHidGuid(guid);
}

ZUNO_EXPORT int32_t HidD_GetAttributes(void* device, ZunoHidAttributes* attributes) {
  return Hid().GetAttributes(device, attributes) ? 1 : 0;
}

ZUNO_EXPORT void* ZunoHid_GetClassDevs(const ZunoGuid* guid) {
  return guid != nullptr ? Hid().GetClassDevs(*guid) : nullptr;
}

ZUNO_EXPORT int32_t ZunoHid_EnumDeviceInterfaces(void* set, const ZunoGuid* guid, uint32_t index) {
  return guid != nullptr && Hid().EnumDeviceInterfaces(set, *guid, index) ? 1 : 0;
}

ZUNO_EXPORT int32_t ZunoHid_GetDeviceInterfaceDetail(void* set, uint32_t index, char* path,
                                                     uint32_t capacity, uint32_t* required) {
  return Hid().GetDeviceInterfaceDetail(set, index, path, capacity, required) ? 1 : 0;
}

ZUNO_EXPORT void ZunoHid_DestroyDeviceInfoList(void* set) {
  Hid().DestroyDeviceInfoList(set);
}

ZUNO_EXPORT void* ZunoHid_OpenForWrite(const char* path) {
  return Hid().OpenForWrite(path);
}

ZUNO_EXPORT int32_t ZunoHid_WriteReport(void* device, const void* report, uint32_t length) {
  return Hid().WriteReport(device, static_cast<const uint8_t*>(report), length) ? 1 : 0;
}

ZUNO_EXPORT void ZunoHid_Close(void* device) {
  Hid().Close(device);
}

// What kept the adapter's device from being used in the latest enumeration
// (zuno::AccessStatus's numbers); 0 when nothing did.
ZUNO_EXPORT int32_t ZunoHid_LastStatus(void) {
  return static_cast<int32_t>(Hid().LastProblem().status);
}

ZUNO_EXPORT const char* ZunoHid_LastError(void) {
  // A fixed buffer, not thread-local storage: that of a library loaded at run time trips
  // leak checkers at exit. The caller copies the text before its next call.
  static char reason[512];
  const std::string text = Hid().LastProblem().detail;
  const size_t n = std::min(text.size(), sizeof reason - 1);
  std::memcpy(reason, text.data(), n);
  reason[n] = '\0';
  return reason;
}
