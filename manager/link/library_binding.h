// Binding of the two run-time libraries by name, from the program's own folder. The
// libraries stay loaded until the process ends.
#pragma once

#include <array>
#include <memory>
#include <string>

#include "manager/link/hid_access.h"
#include "manager/link/library_abi.h"
#include "manager/link/usb_access.h"

namespace zuno {

#if defined(_WIN32)
// On Windows the HID side is the system's own (hid.dll, bound by name by the platform layer,
// and SetupAPI); only the USB access library comes from the program's folder.
inline constexpr const char* kHidLibraryFile = "hid.dll";
inline constexpr const char* kUsbLibraryFile = "Zorvo.dll";
inline constexpr char kFolderSeparator = '\\';
#else
inline constexpr const char* kHidLibraryFile = "libzuno-hid.so";
inline constexpr const char* kUsbLibraryFile = "libzorvo.so";
inline constexpr char kFolderSeparator = '/';
#endif

// Looked up in this order; binding stops at the first name that is missing.
inline constexpr std::array<const char*, 9> kHidFunctionNames = {"HidD_GetHidGuid",
                                                                 "HidD_GetAttributes",
                                                                 "ZunoHid_GetClassDevs",
                                                                 "ZunoHid_EnumDeviceInterfaces",
                                                                 "ZunoHid_GetDeviceInterfaceDetail",
                                                                 "ZunoHid_DestroyDeviceInfoList",
                                                                 "ZunoHid_OpenForWrite",
                                                                 "ZunoHid_WriteReport",
                                                                 "ZunoHid_Close"};
inline constexpr std::array<const char*, 5> kUsbFunctionNames = {
    "USB_Connect", "USB_Disconnect", "USB_IsConnected", "USB_BulkRead", "USB_BulkWrite"};
// Bound when the library has them; the device wait then sleeps until a plug event.
inline constexpr const char* kUsbPlugEventFdName = "USB_PlugEventFd";
inline constexpr const char* kUsbTakePlugEventsName = "USB_TakePlugEvents";
// Bound when the library has them; without them LastError stays empty.
inline constexpr const char* kUsbLastErrorName = "USB_LastError";
inline constexpr const char* kHidLastErrorName = "ZunoHid_LastError";
inline constexpr const char* kHidLastStatusName = "ZunoHid_LastStatus";
// Bound when the library has it; without it a failure is "no device" for a connect and an
// I/O error for a transfer.
inline constexpr const char* kUsbLastStatusName = "USB_LastStatus";
// Bound when the library has it; without it DeviceName stays empty.
inline constexpr const char* kUsbDeviceNameName = "USB_DeviceName";

// The path of a library file in `folder` (the file alone when the folder is unknown).
std::string LibraryPath(const std::string& folder, const char* file);

// How a library file is loaded and a name looked up in it (dlopen/dlsym on Linux).
class LibraryLoader {
 public:
  virtual ~LibraryLoader() = default;
  // The loaded library, or nullptr. A loaded library is never unloaded.
  virtual void* Open(const std::string& path) = 0;
  virtual void* Symbol(void* library, const char* name) = 0;
};

class BoundUsbLibrary final : public UsbAccess {
 public:
  AccessResult Connect(uint32_t vendorId, uint32_t productId) override;
  AccessResult Disconnect() override;
  bool IsConnected() override;
  AccessResult BulkRead(uint32_t endpoint, uint8_t* buffer, uint32_t capacity, uint32_t* received,
                        uint32_t timeoutMs) override;
  AccessResult BulkWrite(uint32_t endpoint, const uint8_t* data, uint32_t length, uint32_t* written,
                         uint32_t timeoutMs) override;
  int PlugEventFd() override { return plugEventFd_ != nullptr ? plugEventFd_() : -1; }
  void TakePlugEvents() override {
    if (takePlugEvents_ != nullptr) takePlugEvents_();
  }
  std::string DeviceName() const override;

 private:
  // The interface's status turned back into an outcome; `otherwise` is what a failure is
  // when the library cannot say.
  AccessResult Outcome(int32_t status, AccessStatus otherwise) const;

  friend std::unique_ptr<BoundUsbLibrary> LoadUsbLibrary(LibraryLoader&, const std::string&,
                                                         const char*);
  UsbLastErrorFn lastError_ = nullptr;
  UsbLastStatusFn lastStatus_ = nullptr;
  UsbLastErrorFn deviceName_ = nullptr;  // same shape: a text the library keeps
  UsbPlugEventFdFn plugEventFd_ = nullptr;
  UsbTakePlugEventsFn takePlugEvents_ = nullptr;
  UsbConnectFn connect_ = nullptr;
  UsbDisconnectFn disconnect_ = nullptr;
  UsbIsConnectedFn isConnected_ = nullptr;
  UsbBulkReadFn bulkRead_ = nullptr;
  UsbBulkWriteFn bulkWrite_ = nullptr;
};

class BoundHidLibrary final : public HidAccess {
 public:
  void GetHidGuid(ZunoGuid* guid) override { getHidGuid_(guid); }
  bool GetAttributes(void* device, ZunoHidAttributes* attributes) override {
    return getAttributes_(device, attributes) != 0;
  }
  void* GetClassDevs(const ZunoGuid& guid) override { return getClassDevs_(&guid); }
  bool EnumDeviceInterfaces(void* set, const ZunoGuid& guid, uint32_t index) override {
    return enumDeviceInterfaces_(set, &guid, index) != 0;
  }
  bool GetDeviceInterfaceDetail(void* set, uint32_t index, char* path, uint32_t capacity,
                                uint32_t* required) override {
    return getDeviceInterfaceDetail_(set, index, path, capacity, required) != 0;
  }
  void DestroyDeviceInfoList(void* set) override { destroyDeviceInfoList_(set); }
  void* OpenForWrite(const char* path) override { return openForWrite_(path); }
  bool WriteReport(void* device, const uint8_t* report, uint32_t length) override {
    return writeReport_(device, report, length) != 0;
  }
  void Close(void* device) override { close_(device); }
  AccessResult LastProblem() const override;

 private:
  friend std::unique_ptr<BoundHidLibrary> LoadHidLibrary(LibraryLoader&, const std::string&);
  HidLastErrorFn lastError_ = nullptr;
  UsbLastStatusFn lastStatus_ = nullptr;  // same shape
  HidGetHidGuidFn getHidGuid_ = nullptr;
  HidGetAttributesFn getAttributes_ = nullptr;
  HidGetClassDevsFn getClassDevs_ = nullptr;
  HidEnumDeviceInterfacesFn enumDeviceInterfaces_ = nullptr;
  HidGetDeviceInterfaceDetailFn getDeviceInterfaceDetail_ = nullptr;
  HidDestroyDeviceInfoListFn destroyDeviceInfoList_ = nullptr;
  HidOpenForWriteFn openForWrite_ = nullptr;
  HidWriteReportFn writeReport_ = nullptr;
  HidCloseFn close_ = nullptr;
};

// The library loaded from `folder` with every name found, or null: nothing half-bound is
// ever returned, so nothing half-bound is ever called.
std::unique_ptr<BoundHidLibrary> LoadHidLibrary(LibraryLoader& loader, const std::string& folder);
// `file` names another build of the USB access library with the same exports.
std::unique_ptr<BoundUsbLibrary> LoadUsbLibrary(LibraryLoader& loader, const std::string& folder,
                                                const char* file = kUsbLibraryFile);

}  // namespace zuno
