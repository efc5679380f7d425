// The USB access operations on real hardware, through libusb-1.0.
#pragma once

#include <memory>

#include "manager/link/usb_access.h"

namespace zuno {

std::unique_ptr<UsbAccess> MakeLibusbAccess();

}  // namespace zuno
