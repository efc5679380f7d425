// The HID side of the boot-mode switch on Windows: hid.dll bound by name at run time for
// the interface class GUID and a device's attributes, SetupAPI for the enumeration, and
// the report written with the file calls.
#pragma once

#include <memory>
#include <string>

#include "manager/link/hid_access.h"
#include "manager/link/library_binding.h"

namespace zuno {

// Where hid.dll is taken from: the system folder's, by its full path. Loaded by name, a
// hid.dll lying beside a portable copy of the program would come first.
std::string SystemHidLibraryPath();

// hid.dll from the system folder with both of its functions found, or null.
std::unique_ptr<HidAccess> LoadWin32HidAccess(LibraryLoader& loader);

}  // namespace zuno
