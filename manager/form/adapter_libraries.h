// Binding the two run-time libraries when the window is created. The window binds them
// from the program's folder; tests hand in accesses of their own.
#pragma once

#include <memory>
#include <string>

#include "manager/link/hid_access.h"
#include "manager/link/library_binding.h"
#include "manager/link/usb_access.h"

namespace zuno::form {

class AdapterLibraries {
 public:
  virtual ~AdapterLibraries() = default;
  // The bound library, or null when it is missing (or lacks a name).
  virtual std::unique_ptr<HidAccess> BindHid() = 0;
  virtual std::unique_ptr<UsbAccess> BindUsb() = 0;
  // Where each was looked for, for the message that names a missing one.
  virtual std::string HidLocation() const = 0;
  virtual std::string UsbLocation() const = 0;
};

class FolderLibraries final : public AdapterLibraries {
 public:
  FolderLibraries(LibraryLoader& loader, std::string folder)
      : loader_(loader), folder_(std::move(folder)) {}
  std::unique_ptr<HidAccess> BindHid() override { return LoadHidLibrary(loader_, folder_); }
  std::unique_ptr<UsbAccess> BindUsb() override { return LoadUsbLibrary(loader_, folder_); }
  std::string HidLocation() const override { return LibraryPath(folder_, kHidLibraryFile); }
  std::string UsbLocation() const override { return LibraryPath(folder_, kUsbLibraryFile); }

 private:
  LibraryLoader& loader_;
  std::string folder_;
};

}  // namespace zuno::form
