// Zorvo.dll: the USB access library of the Windows build, through the zorvo driver only.
// The same driver backend as the Linux library's third one, here on the real Win32 calls.
#include <windows.h>

#include <memory>

#include "driver/zorvo_dll/driver_usb_access.h"

#define ZUNO_EXPORT extern "C" __declspec(dllexport)

zuno::UsbAccess& Backend() {
  static zuno::DriverUsbAccess backend;
  return backend;
}

#include "platform/usb/usb_exports.h"
