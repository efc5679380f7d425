// Zorvo.dll: the USB access library of the Windows build, through the zorvo driver only:
// the backend that the driver's test bed runs on Linux over its own file calls, here on
// the system's.
#include <windows.h>

#include <memory>

#include "driver/zorvo_dll/driver_usb_access.h"

#define ZUNO_EXPORT extern "C" __declspec(dllexport)

zuno::UsbAccess& Backend() {
  static zuno::DriverUsbAccess backend;
  return backend;
}

#include "platform/usb/usb_exports.h"
