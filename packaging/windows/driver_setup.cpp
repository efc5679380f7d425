// zuno-driver-setup.exe: installs and removes the zorvo driver package the way Windows
// installs one, for the installer, which cannot call these routines itself.
//
//   zuno-driver-setup install PATH\zorvo.inf HARDWARE_ID [--quiet]
//       copies the package into the driver store (SetupCopyOEMInf) and binds it to the
//       devices of that hardware ID present now (UpdateDriverForPlugAndPlayDevices); a
//       device plugged in later finds it in the store. --quiet (a silent installation):
//       no window of Windows' own may ask anything (an unsigned driver's question on
//       older Windows); what would need one fails instead.
//   zuno-driver-setup uninstall
//       removes the adapter's device nodes (so that none points at the service any more),
//       every package of ours from the store (SetupUninstallOEMInf: the recorded one and
//       any an earlier version left), the service and the driver file (at the next restart
//       when a device still uses it). Every step is tried; any that fails makes it fail.
//
// Exit status: 0 done, 3010 done but Windows must restart, 1 failed, 2 bad usage. Each
// step prints one line. Must run with the system's own bitness: 64-bit Windows refuses a
// 32-bit caller's driver installation.
#include <windows.h>
// After windows.h, whose types they use.
#include <newdev.h>
#include <setupapi.h>

#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

namespace {

constexpr const wchar_t* kSettingsKey = L"Software\\ZUNO manager";
constexpr const wchar_t* kPackageValue = L"DriverPackage";
constexpr const wchar_t* kServiceName = L"zorvo";
constexpr const wchar_t* kDriverFile = L"\\drivers\\zorvo.sys";
constexpr int kRestartNeeded = 3010;  // ERROR_SUCCESS_REBOOT_REQUIRED
// The device our package binds to, and what marks an INF in the store as one of ours.
constexpr const wchar_t* kHardwareId = L"USB\\VID_1A92&PID_1001";
constexpr const char* kPackageMarks[] = {"zorvo.sys", "VID_1A92&PID_1001"};

std::string Narrow(const std::wstring& text) {
  if (text.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n > 0 ? n - 1 : 0), '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, out.data(), n, nullptr, nullptr);
  return out;
}

std::string SystemMessage(DWORD error) {
  wchar_t* text = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring message = n > 0 && text != nullptr ? std::wstring(text, n) : std::wstring();
  if (text != nullptr) LocalFree(text);
  while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r'))
    message.pop_back();
  char code[32];
  std::snprintf(code, sizeof code, "error 0x%08lX", static_cast<unsigned long>(error));
  return message.empty() ? code : Narrow(message) + " (" + code + ")";
}

int Fail(const char* what, DWORD error) {
  std::printf("zuno-driver-setup: %s: %s\n", what, SystemMessage(error).c_str());
  return 1;
}

// The store's name of our package (oemN.inf), kept at install for the removal.
bool RememberPackage(const std::wstring& name) {
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kSettingsKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                      nullptr) != ERROR_SUCCESS)
    return false;
  const LSTATUS status =
      RegSetValueExW(key, kPackageValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(name.c_str()),
                     static_cast<DWORD>((name.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(key);
  return status == ERROR_SUCCESS;
}

std::wstring RememberedPackage() {
  wchar_t name[MAX_PATH] = {};
  DWORD bytes = sizeof name - sizeof(wchar_t);
  DWORD type = 0;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSettingsKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
    return {};
  const LSTATUS status =
      RegQueryValueExW(key, kPackageValue, nullptr, &type, reinterpret_cast<BYTE*>(name), &bytes);
  RegCloseKey(key);
  if (status != ERROR_SUCCESS || type != REG_SZ) return {};
  std::wstring out(name);
  // Only a bare store name is ours to remove: never a path another hand wrote there.
  if (out.find_first_of(L"\\/:") != std::wstring::npos) return {};
  return out;
}

void ForgetPackage() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSettingsKey, 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS)
    return;
  RegDeleteValueW(key, kPackageValue);
  RegCloseKey(key);
}

int Install(const wchar_t* inf, const wchar_t* hardwareId, bool quiet) {
  if (quiet) SetupSetNonInteractiveMode(TRUE);
  wchar_t full[MAX_PATH];
  const DWORD n = GetFullPathNameW(inf, MAX_PATH, full, nullptr);
  if (n == 0 || n >= MAX_PATH) return Fail("the package's path", GetLastError());
  if (GetFileAttributesW(full) == INVALID_FILE_ATTRIBUTES)
    return Fail("the package's INF", GetLastError());

  wchar_t stored[MAX_PATH] = {};
  wchar_t* component = nullptr;
  if (!SetupCopyOEMInfW(full, nullptr, SPOST_PATH, 0, stored, MAX_PATH, nullptr, &component))
    return Fail("copying the package into the driver store", GetLastError());
  const std::wstring storeName = component != nullptr ? component : stored;
  std::printf("zuno-driver-setup: package in the driver store as %s\n", Narrow(storeName).c_str());
  if (!RememberPackage(storeName)) return Fail("recording the package", GetLastError());

  BOOL restart = FALSE;
  const DWORD flags = INSTALLFLAG_FORCE | (quiet ? INSTALLFLAG_NONINTERACTIVE : 0);
  if (!UpdateDriverForPlugAndPlayDevicesW(nullptr, hardwareId, full, flags, &restart)) {
    const DWORD error = GetLastError();
    if (error != ERROR_NO_SUCH_DEVINST) return Fail("binding the driver to the adapter", error);
    std::printf("zuno-driver-setup: no adapter in boot mode now; it gets the driver when it is\n");
    return 0;
  }
  std::printf("zuno-driver-setup: driver bound to the adapter present now\n");
  if (restart) {
    std::printf("zuno-driver-setup: Windows must restart to finish\n");
    return kRestartNeeded;
  }
  return 0;
}

// The service the INF added, and its file. A device still using the driver keeps it
// loaded: then the file goes at the next restart.
// *removed: false when a step failed (a service that is already marked for deletion, or a
// file that goes at the restart, counts as removed).
bool RemoveServiceAndFile(bool* removed) {
  bool restart = false;
  if (SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT)) {
    if (SC_HANDLE service = OpenServiceW(manager, kServiceName, SERVICE_STOP | DELETE)) {
      SERVICE_STATUS status;
      ControlService(service, SERVICE_CONTROL_STOP, &status);
      if (DeleteService(service)) {
        std::printf("zuno-driver-setup: service %s removed\n", Narrow(kServiceName).c_str());
      } else if (GetLastError() != ERROR_SERVICE_MARKED_FOR_DELETE) {
        Fail("removing the service", GetLastError());
        *removed = false;
      }
      CloseServiceHandle(service);
    } else if (GetLastError() != ERROR_SERVICE_DOES_NOT_EXIST) {
      Fail("opening the service", GetLastError());
      *removed = false;
    }
    CloseServiceHandle(manager);
  } else {
    Fail("opening the service manager", GetLastError());
    *removed = false;
  }
  wchar_t system[MAX_PATH];
  const UINT n = GetSystemDirectoryW(system, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) {
    Fail("the system folder", GetLastError());
    *removed = false;
    return restart;
  }
  const std::wstring file = std::wstring(system) + kDriverFile;
  if (DeleteFileW(file.c_str()) || GetLastError() == ERROR_FILE_NOT_FOUND) return restart;
  if (MoveFileExW(file.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT)) {
    std::printf("zuno-driver-setup: the driver file goes at the next restart\n");
    restart = true;
  } else {
    Fail("removing the driver file", GetLastError());
    *removed = false;
  }
  return restart;
}

// The precompiled INF the store keeps beside the package: Windows removes it with the
// package, an independent implementation (Wine's) may leave it.
void RemovePrecompiledInf(const std::wstring& package) {
  wchar_t windows[MAX_PATH];
  const UINT n = GetWindowsDirectoryW(windows, MAX_PATH);
  const size_t dot = package.rfind(L'.');
  if (n == 0 || n >= MAX_PATH || dot == std::wstring::npos) return;
  const std::wstring pnf = std::wstring(windows) + L"\\inf\\" + package.substr(0, dot) + L".pnf";
  DeleteFileW(pnf.c_str());
}

bool HasOurHardwareId(HDEVINFO set, SP_DEVINFO_DATA* device) {
  wchar_t ids[2048] = {};
  if (!SetupDiGetDeviceRegistryPropertyW(set, device, SPDRP_HARDWAREID, nullptr,
                                         reinterpret_cast<BYTE*>(ids),
                                         sizeof ids - 2 * sizeof(wchar_t), nullptr))
    return false;
  for (const wchar_t* id = ids; *id != L'\0'; id += wcslen(id) + 1)
    if (_wcsicmp(id, kHardwareId) == 0) return true;
  return false;
}

// The adapter's device nodes, present or not: left behind, they name a removed service.
bool RemoveDevices() {
  HDEVINFO set = SetupDiGetClassDevsW(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES);
  if (set == INVALID_HANDLE_VALUE) {
    Fail("listing the devices", GetLastError());
    return false;
  }
  bool ok = true;
  SP_DEVINFO_DATA device{};
  device.cbSize = sizeof device;
  for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &device); ++i) {
    if (!HasOurHardwareId(set, &device)) continue;
    if (SetupDiCallClassInstaller(DIF_REMOVE, set, &device)) {
      std::printf("zuno-driver-setup: the adapter's device node removed\n");
    } else {
      Fail("removing the adapter's device node", GetLastError());
      ok = false;
    }
  }
  SetupDiDestroyDeviceInfoList(set);
  return ok;
}

// Whether the store's INF at PATH is a package of ours: it installs zorvo.sys for the adapter.
bool IsOurPackage(const std::wstring& path) {
  HANDLE file =
      CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  std::string text(256 * 1024, '\0');
  DWORD read = 0;
  const BOOL ok = ReadFile(file, text.data(), static_cast<DWORD>(text.size()), &read, nullptr);
  CloseHandle(file);
  if (!ok) return false;
  text.resize(read);
  // The marks are ASCII; so is every INF of ours.
  const auto upper = [](std::string t) {
    for (char& c : t)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return t;
  };
  text = upper(text);
  for (const char* mark : kPackageMarks)
    if (text.find(upper(mark)) == std::string::npos) return false;
  return true;
}

// Every package of ours in the store: the recorded one, and any an earlier version or
// another installation left, which would bind the adapter again at its next arrival.
bool RemovePackages() {
  wchar_t windows[MAX_PATH];
  const UINT n = GetWindowsDirectoryW(windows, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) {
    Fail("the Windows folder", GetLastError());
    return false;
  }
  const std::wstring folder = std::wstring(windows) + L"\\inf\\";
  std::vector<std::wstring> packages;
  const std::wstring recorded = RememberedPackage();
  if (!recorded.empty()) packages.push_back(recorded);
  WIN32_FIND_DATAW found{};
  HANDLE search = FindFirstFileW((folder + L"oem*.inf").c_str(), &found);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      const std::wstring name = found.cFileName;
      if (_wcsicmp(name.c_str(), recorded.c_str()) != 0 && IsOurPackage(folder + name))
        packages.push_back(name);
    } while (FindNextFileW(search, &found));
    FindClose(search);
  }
  bool ok = true;
  for (const std::wstring& package : packages) {
    if (SetupUninstallOEMInfW(package.c_str(), SUOI_FORCEDELETE, nullptr)) {
      RemovePrecompiledInf(package);
      std::printf("zuno-driver-setup: package %s removed from the driver store\n",
                  Narrow(package).c_str());
    } else if (GetLastError() != ERROR_FILE_NOT_FOUND) {
      Fail("removing a package from the driver store", GetLastError());
      ok = false;
    }
  }
  if (packages.empty()) std::printf("zuno-driver-setup: no package of ours in the store\n");
  return ok;
}

int Uninstall() {
  // The devices first: a device node whose package and service are gone is left pointing
  // at nothing.
  const bool devicesRemoved = RemoveDevices();
  const bool packagesRemoved = RemovePackages();
  bool serviceRemoved = true;
  const bool restart = RemoveServiceAndFile(&serviceRemoved);
  if (!devicesRemoved || !packagesRemoved || !serviceRemoved) {
    // The record stays, so that a second uninstall knows the package.
    std::printf("zuno-driver-setup: the driver was not removed completely\n");
    return 1;
  }
  ForgetPackage();
  return restart ? kRestartNeeded : 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const std::wstring verb = argc > 1 ? argv[1] : L"";
  if (verb == L"install" && argc == 4) return Install(argv[2], argv[3], false);
  if (verb == L"install" && argc == 5 && std::wstring(argv[4]) == L"--quiet")
    return Install(argv[2], argv[3], true);
  if (verb == L"uninstall" && argc == 2) return Uninstall();
  std::printf(
      "usage: zuno-driver-setup install PATH\\zorvo.inf HARDWARE_ID [--quiet] | uninstall\n");
  return 2;
}
