// The kernel interfaces the driver is written against: the platform's own headers when it
// builds as a Windows kernel-mode image, our kernel layer when it builds for the tests.
#pragma once

#if defined(_WIN32)
#include <ntddk.h>
#include <usb.h>
// The USB client library's header declares its routines without C linkage.
extern "C" {
#include <usbdlib.h>
}
#include <usbioctl.h>
extern "C" int __cdecl _snwprintf(wchar_t* Buffer, size_t Count, const wchar_t* Format, ...);
#else
#include "driver/testbed/kernel/nt_kernel.h"
#include "driver/testbed/kernel/nt_usb.h"
#endif
