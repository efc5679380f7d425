#include "platform/windows/win32_hid_access.h"

// clang-format off
#include <windows.h>
#include <setupapi.h>
// clang-format on

#include <bit>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "platform/windows/win32_utf8.h"

namespace zuno {
namespace {

// hid.dll's two functions. The attributes record has the platform's layout (a 32-bit size
// and three 16-bit numbers), which is the one the core fills.
using GetHidGuidFn = void(WINAPI*)(GUID* guid);
using GetAttributesFn = BOOLEAN(WINAPI*)(HANDLE device, ZunoHidAttributes* attributes);

static_assert(sizeof(GUID) == sizeof(ZunoGuid));
#if !defined(_WIN64)
// The detail record's fixed part, whose size goes in its cbSize, in a 32-bit program.
static_assert(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A) == 5);
#endif

// Longer than any device path the system names (its paths stop at 32767 characters).
constexpr uint32_t kLongestPath = 32768;

GUID ToGuid(const ZunoGuid& g) {
  GUID out;
  std::memcpy(&out, &g, sizeof out);
  return out;
}

class Win32HidAccess final : public HidAccess {
 public:
  Win32HidAccess(GetHidGuidFn getHidGuid, GetAttributesFn getAttributes)
      : getHidGuid_(getHidGuid), getAttributes_(getAttributes) {}

  void GetHidGuid(ZunoGuid* guid) override {
    GUID g{};
    getHidGuid_(&g);
    std::memcpy(guid, &g, sizeof g);
  }

  bool GetAttributes(void* device, ZunoHidAttributes* attributes) override {
    return getAttributes_(static_cast<HANDLE>(device), attributes) != FALSE;
  }

  void* GetClassDevs(const ZunoGuid& guid) override {
    GUID g = ToGuid(guid);
    HDEVINFO set =
        ::SetupDiGetClassDevsA(&g, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    return set == INVALID_HANDLE_VALUE ? nullptr : set;
  }

  bool EnumDeviceInterfaces(void* set, const ZunoGuid& guid, uint32_t index) override {
    SP_DEVICE_INTERFACE_DATA data{};
    return Interface(set, guid, index, &data);
  }

  // The interface is looked up again by its index: the core keeps only the index.
  bool GetDeviceInterfaceDetail(void* set, uint32_t index, char* path, uint32_t capacity,
                                uint32_t* required) override {
    SP_DEVICE_INTERFACE_DATA data{};
    if (!Interface(set, guid_, index, &data)) return false;
    constexpr DWORD kPathOffset = offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath);
    if (path == nullptr || capacity == 0) {
      DWORD size = 0;
      ::SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 0, &size, nullptr);
      if (required != nullptr) *required = size > kPathOffset ? size - kPathOffset : 0;
      return false;
    }
    if (capacity > kLongestPath) return false;
    const DWORD size = kPathOffset + capacity;
    std::unique_ptr<std::byte[]> record(new (std::nothrow) std::byte[size]);
    if (!record) return false;
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(record.get());
    // The size of the record's fixed part, as the platform wants it, not the whole record.
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    if (!::SetupDiGetDeviceInterfaceDetailA(set, &data, detail, size, nullptr, nullptr))
      return false;
    std::memcpy(path, detail->DevicePath, capacity);
    path[capacity - 1] = '\0';
    return true;
  }

  void DestroyDeviceInfoList(void* set) override { ::SetupDiDestroyDeviceInfoList(set); }

  void* OpenForWrite(const char* path) override {
    HANDLE h = ::CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, 0, nullptr);
    return h == INVALID_HANDLE_VALUE ? nullptr : h;
  }

  bool WriteReport(void* device, const uint8_t* report, uint32_t length) override {
    DWORD written = 0;
    return ::WriteFile(static_cast<HANDLE>(device), report, length, &written, nullptr) != FALSE &&
           written == length;
  }

  void Close(void* device) override { ::CloseHandle(static_cast<HANDLE>(device)); }

 private:
  bool Interface(void* set, const ZunoGuid& guid, uint32_t index, SP_DEVICE_INTERFACE_DATA* data) {
    guid_ = guid;
    GUID g = ToGuid(guid);
    data->cbSize = sizeof *data;
    return ::SetupDiEnumDeviceInterfaces(set, nullptr, &g, index, data) != FALSE;
  }

  GetHidGuidFn getHidGuid_;
  GetAttributesFn getAttributes_;
  ZunoGuid guid_{};  // the class of the enumeration under way
};

}  // namespace

std::string SystemHidLibraryPath() {
  wchar_t folder[MAX_PATH];
  const UINT length = ::GetSystemDirectoryW(folder, MAX_PATH);
  // Without the system folder nothing is loaded: the program reports the library missing.
  if (length == 0 || length >= MAX_PATH) return {};
  return Utf8(std::wstring_view(folder, length)) + "\\" + kHidLibraryFile;
}

std::unique_ptr<HidAccess> LoadWin32HidAccess(LibraryLoader& loader) {
  const std::string path = SystemHidLibraryPath();
  if (path.empty()) return nullptr;
  void* library = loader.Open(path);
  if (library == nullptr) return nullptr;
  void* getHidGuid = loader.Symbol(library, "HidD_GetHidGuid");
  if (getHidGuid == nullptr) return nullptr;
  void* getAttributes = loader.Symbol(library, "HidD_GetAttributes");
  if (getAttributes == nullptr) return nullptr;
  return std::make_unique<Win32HidAccess>(std::bit_cast<GetHidGuidFn>(getHidGuid),
                                          std::bit_cast<GetAttributesFn>(getAttributes));
}

}  // namespace zuno
