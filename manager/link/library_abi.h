/* The C interface of the two run-time libraries, as the program binds them by name.
   Every value crosses as a 32-bit integer or a pointer. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- USB access library (libzorvo.so) ---- */
typedef int32_t (*UsbConnectFn)(uint32_t vendorId, uint32_t productId);
typedef int32_t (*UsbDisconnectFn)(void);
typedef int32_t (*UsbIsConnectedFn)(void);
typedef int32_t (*UsbBulkReadFn)(uint32_t endpoint, void* buffer, uint32_t capacity,
                                 uint32_t* received, uint32_t timeoutMs);
typedef int32_t (*UsbBulkWriteFn)(uint32_t endpoint, const void* buffer, uint32_t length,
                                  uint32_t* written, uint32_t timeoutMs);
/* Optional: a descriptor that becomes readable when a USB device may have arrived or left
   (-1: none), and the call that takes what made it readable. A library without them is
   looked at on a short period instead. */
typedef int32_t (*UsbPlugEventFdFn)(void);
typedef void (*UsbTakePlugEventsFn)(void);
/* Optional: why the calling thread's most recent call failed, in the system's words (a
   device node, an error code) as a NUL-terminated UTF-8 text, "" when there is nothing to
   add to its status. Kept per thread, valid until that thread's next call; the caller
   copies it at once. */
typedef const char* (*UsbLastErrorFn)(void);
// What the calling thread's most recent failure came to (zuno::AccessStatus's numbers);
// optional.
typedef int32_t (*UsbLastStatusFn)(void);

/* ---- HID library (libzuno-hid.so) ---- */
typedef struct ZunoGuid {
  uint32_t data1;
  uint16_t data2;
  uint16_t data3;
  uint8_t data4[8];
} ZunoGuid;

typedef struct ZunoHidAttributes {
  uint32_t size; /* set to 10 by the caller */
  uint16_t vendorId;
  uint16_t productId;
  uint16_t versionNumber;
} ZunoHidAttributes;

typedef void (*HidGetHidGuidFn)(ZunoGuid* guid);
typedef int32_t (*HidGetAttributesFn)(void* device, ZunoHidAttributes* attributes);
/* The device-interface enumeration and file operations the boot-mode switch needs. */
typedef void* (*HidGetClassDevsFn)(const ZunoGuid* guid);
typedef int32_t (*HidEnumDeviceInterfacesFn)(void* set, const ZunoGuid* guid, uint32_t index);
/* With path NULL: *required gets the size the path needs (terminator included), returns 0. */
typedef int32_t (*HidGetDeviceInterfaceDetailFn)(void* set, uint32_t index, char* path,
                                                 uint32_t capacity, uint32_t* required);
typedef void (*HidDestroyDeviceInfoListFn)(void* set);
typedef void* (*HidOpenForWriteFn)(const char* path); /* NULL when it cannot be opened */
typedef int32_t (*HidWriteReportFn)(void* device, const void* report, uint32_t length);
typedef void (*HidCloseFn)(void* device);
/* Optional, as USB_LastError. */
typedef const char* (*HidLastErrorFn)(void);

#ifdef __cplusplus
}
#endif
