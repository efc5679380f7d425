/*
 * Loads the USB and HID libraries through a LibraryLoader and stores their functions, found by
 * name, as typed pointers in BoundUsbLibrary and BoundHidLibrary. Required names go through
 * LookUp, and a single missing one makes the load return null. Optional names are looked up
 * afterwards and may stay null, so each use tests them first. At call time Outcome combines a USB
 * call's status with the library's own last status and text into an AccessResult; LastProblem
 * builds one for HID from the last status and text alone.
 */
#include "manager/link/library_binding.h"

namespace zuno {
namespace {

// Looks every name up in order; false at the first one missing.
template <size_t N>
bool LookUp(LibraryLoader& loader, void* library, const std::array<const char*, N>& names,
            std::array<void*, N>* symbols) {
  // On a false return the entries before the missing name are already filled, so the caller has to
  // discard the whole array.
  for (size_t i = 0; i < N; ++i) {
    (*symbols)[i] = loader.Symbol(library, names[i]);
    if ((*symbols)[i] == nullptr) return false;
  }
  return true;
}

// The cast checks nothing: Fn has to match the signature the library exports under that name.
template <typename Fn>
Fn As(void* symbol) {
  return reinterpret_cast<Fn>(symbol);
}

// A library's reason, copied at once: its text lives only until the next call.
std::string Reason(const char* text) {
  return text != nullptr ? std::string(text) : std::string();
}

}  // namespace

// The empty test has to come first, since back() on an empty string is undefined. "/opt/app" and
// "/opt/app/" both lead to "/opt/app/libzorvo.so".
std::string LibraryPath(const std::string& folder, const char* file) {
  if (folder.empty()) return file;
  return folder.back() == kFolderSeparator ? folder + file : folder + kFolderSeparator + file;
}

AccessResult BoundUsbLibrary::Outcome(int32_t status, AccessStatus otherwise) const {
  // Nonzero means success in this interface. After a failure the library's own status takes
  // precedence over `otherwise`, unless it is kDone: a Connect that returns 0 while the library
  // says kDone ends as kNoDevice.
  if (status != 0) return AccessDone();
  const AccessStatus said =
      lastStatus_ != nullptr ? AccessStatusFromNumber(lastStatus_()) : otherwise;
  // A library that failed and says "done" has still failed.
  return AccessFailed(said == AccessStatus::kDone ? otherwise : said,
                      lastError_ != nullptr ? Reason(lastError_()) : std::string());
}

AccessResult BoundUsbLibrary::Connect(uint32_t vendorId, uint32_t productId) {
  return Outcome(connect_(vendorId, productId), AccessStatus::kNoDevice);
}
AccessResult BoundUsbLibrary::Disconnect() {
  return Outcome(disconnect_(), AccessStatus::kIoError);
}
bool BoundUsbLibrary::IsConnected() {
  return isConnected_() != 0;
}
AccessResult BoundUsbLibrary::BulkRead(uint32_t endpoint, uint8_t* buffer, uint32_t capacity,
                                       uint32_t* received, uint32_t timeoutMs) {
  return Outcome(bulkRead_(endpoint, buffer, capacity, received, timeoutMs),
                 AccessStatus::kIoError);
}
AccessResult BoundUsbLibrary::BulkWrite(uint32_t endpoint, const uint8_t* data, uint32_t length,
                                        uint32_t* written, uint32_t timeoutMs) {
  return Outcome(bulkWrite_(endpoint, data, length, written, timeoutMs), AccessStatus::kIoError);
}

std::string BoundUsbLibrary::DeviceName() const {
  return deviceName_ != nullptr ? Reason(deviceName_()) : std::string();
}
// With neither optional function bound, the status stays kDone and the text empty, so no problem
// is reported.
AccessResult BoundHidLibrary::LastProblem() const {
  std::string detail = lastError_ != nullptr ? Reason(lastError_()) : std::string();
  AccessStatus status =
      lastStatus_ != nullptr ? AccessStatusFromNumber(lastStatus_()) : AccessStatus::kDone;
  // A library that gives only its words: they are a problem all the same.
  if (status == AccessStatus::kDone && !detail.empty()) status = AccessStatus::kIoError;
  return AccessResult{status, status == AccessStatus::kDone ? std::string() : std::move(detail)};
}

std::unique_ptr<BoundHidLibrary> LoadHidLibrary(LibraryLoader& loader, const std::string& folder) {
  void* library = loader.Open(LibraryPath(folder, kHidLibraryFile));
  if (library == nullptr) return nullptr;
  std::array<void*, kHidFunctionNames.size()> symbols{};
  if (!LookUp(loader, library, kHidFunctionNames, &symbols)) return nullptr;
  auto b = std::make_unique<BoundHidLibrary>();
  // The indexes follow the order of kHidFunctionNames. Reordering that list without changing these
  // lines would bind functions under the wrong types, and neither the compiler nor LookUp would
  // notice.
  b->getHidGuid_ = As<HidGetHidGuidFn>(symbols[0]);
  b->getAttributes_ = As<HidGetAttributesFn>(symbols[1]);
  b->getClassDevs_ = As<HidGetClassDevsFn>(symbols[2]);
  b->enumDeviceInterfaces_ = As<HidEnumDeviceInterfacesFn>(symbols[3]);
  b->getDeviceInterfaceDetail_ = As<HidGetDeviceInterfaceDetailFn>(symbols[4]);
  b->destroyDeviceInfoList_ = As<HidDestroyDeviceInfoListFn>(symbols[5]);
  b->openForWrite_ = As<HidOpenForWriteFn>(symbols[6]);
  b->writeReport_ = As<HidWriteReportFn>(symbols[7]);
  b->close_ = As<HidCloseFn>(symbols[8]);
  b->lastError_ = As<HidLastErrorFn>(loader.Symbol(library, kHidLastErrorName));
  b->lastStatus_ = As<UsbLastStatusFn>(loader.Symbol(library, kHidLastStatusName));
  return b;
}

std::unique_ptr<BoundUsbLibrary> LoadUsbLibrary(LibraryLoader& loader, const std::string& folder,
                                                const char* file) {
  void* library = loader.Open(LibraryPath(folder, file));
  if (library == nullptr) return nullptr;
  std::array<void*, kUsbFunctionNames.size()> symbols{};
  if (!LookUp(loader, library, kUsbFunctionNames, &symbols)) return nullptr;
  auto b = std::make_unique<BoundUsbLibrary>();
  // These indexes are tied to the order of kUsbFunctionNames in the same way.
  b->connect_ = As<UsbConnectFn>(symbols[0]);
  b->disconnect_ = As<UsbDisconnectFn>(symbols[1]);
  b->isConnected_ = As<UsbIsConnectedFn>(symbols[2]);
  b->bulkRead_ = As<UsbBulkReadFn>(symbols[3]);
  b->bulkWrite_ = As<UsbBulkWriteFn>(symbols[4]);
  void* plugEventFd = loader.Symbol(library, kUsbPlugEventFdName);
  void* takePlugEvents = loader.Symbol(library, kUsbTakePlugEventsName);
  // The two are bound only as a pair. With the descriptor alone, nothing could take what made it
  // readable, and a waiter would keep waking; if either is missing, PlugEventFd returns -1.
  if (plugEventFd != nullptr && takePlugEvents != nullptr) {
    b->plugEventFd_ = As<UsbPlugEventFdFn>(plugEventFd);
    b->takePlugEvents_ = As<UsbTakePlugEventsFn>(takePlugEvents);
  }
  // These three are independent of each other: each may be null without failing the load or
  // affecting the others.
  b->lastError_ = As<UsbLastErrorFn>(loader.Symbol(library, kUsbLastErrorName));
  b->lastStatus_ = As<UsbLastStatusFn>(loader.Symbol(library, kUsbLastStatusName));
  b->deviceName_ = As<UsbLastErrorFn>(loader.Symbol(library, kUsbDeviceNameName));
  return b;
}

}  // namespace zuno
