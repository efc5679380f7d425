/* The driver's contract with user mode: the control codes and the request header at the
   start of every input buffer. Shared by the driver and by callers in user mode. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#define ZORVO_DEVICE_TYPE 0x22
#define ZORVO_CTL(function, method) (((ZORVO_DEVICE_TYPE) << 16) | ((function) << 2) | (method))

#define IOCTL_ZORVO_SELECT_CONFIGURATION ZORVO_CTL(0x801, 0)
#define IOCTL_ZORVO_GET_CONFIGURATION ZORVO_CTL(0x802, 0)
#define IOCTL_ZORVO_SELECT_INTERFACE ZORVO_CTL(0x803, 0)
#define IOCTL_ZORVO_GET_INTERFACE ZORVO_CTL(0x804, 0)
#define IOCTL_ZORVO_SET_FEATURE ZORVO_CTL(0x805, 0)
#define IOCTL_ZORVO_CLEAR_FEATURE ZORVO_CTL(0x806, 0)
#define IOCTL_ZORVO_GET_STATUS ZORVO_CTL(0x807, 0)
#define IOCTL_ZORVO_SET_DESCRIPTOR ZORVO_CTL(0x808, 0)
#define IOCTL_ZORVO_GET_DESCRIPTOR ZORVO_CTL(0x809, 0)
#define IOCTL_ZORVO_BULK_WRITE ZORVO_CTL(0x80A, 1)
#define IOCTL_ZORVO_BULK_READ ZORVO_CTL(0x80B, 2)
#define IOCTL_ZORVO_CLASS_VENDOR_OUT ZORVO_CTL(0x80C, 0)
#define IOCTL_ZORVO_CLASS_VENDOR_IN ZORVO_CTL(0x80D, 0)
#define IOCTL_ZORVO_RESET_PIPE ZORVO_CTL(0x80E, 0)
#define IOCTL_ZORVO_ABORT_PIPE ZORVO_CTL(0x80F, 0)
#define IOCTL_ZORVO_RESET_DEVICE ZORVO_CTL(0x810, 0)
#define IOCTL_ZORVO_GET_VERSION ZORVO_CTL(0x812, 0)
#define IOCTL_ZORVO_ISO_WRITE ZORVO_CTL(0x813, 1)
#define IOCTL_ZORVO_ISO_READ ZORVO_CTL(0x814, 2)
#define IOCTL_ZORVO_CLAIM_INTERFACE ZORVO_CTL(0x815, 0)
#define IOCTL_ZORVO_RELEASE_INTERFACE ZORVO_CTL(0x816, 0)

/* Six little-endian 32-bit words at offset 0 of every input buffer. What Param1 to Param5
   mean depends on the control code (a word not named is ignored):
     BULK_WRITE, BULK_READ, RESET_PIPE, ABORT_PIPE   Param1 endpoint address
     ISO_WRITE, ISO_READ                            Param1 endpoint address, Param2 packet size
     SELECT_CONFIGURATION                           Param1 configuration value
     SELECT_INTERFACE                               Param1 interface, Param2 alternate setting
     GET_INTERFACE, CLAIM_INTERFACE,
     RELEASE_INTERFACE                              Param1 interface
     SET_FEATURE, CLEAR_FEATURE                     Param1 recipient, Param2 feature selector,
                                                    Param3 index
     GET_STATUS                                     Param1 recipient, Param2 index
     GET_DESCRIPTOR, SET_DESCRIPTOR                 Param1 type, Param2 index, Param3 language,
                                                    Param4 recipient
     CLASS_VENDOR_OUT, CLASS_VENDOR_IN              Param1 class or vendor, Param2 recipient,
                                                    Param3 request, Param4 value, Param5 index
   GET_VERSION answers with the header itself, words 1 to 4 replaced. */
typedef struct _REQUEST_HEADER {
  int32_t Timeout; /* milliseconds, signed; above 5000 counts as 5000 */
  uint32_t Param1;
  uint32_t Param2;
  uint32_t Param3;
  uint32_t Param4;
  uint32_t Param5;
} REQUEST_HEADER;

#define ZORVO_HEADER_SIZE 24

/* A 32-bit program talks to the 64-bit driver on 64-bit Windows with no translation in
   between: the header must measure the same in every build of either side. */
#ifdef __cplusplus
#define ZORVO_LAYOUT_CHECK static_assert
#else
#define ZORVO_LAYOUT_CHECK _Static_assert
#endif
ZORVO_LAYOUT_CHECK(sizeof(REQUEST_HEADER) == ZORVO_HEADER_SIZE, "request header size");
ZORVO_LAYOUT_CHECK(offsetof(REQUEST_HEADER, Timeout) == 0, "Timeout at 0");
ZORVO_LAYOUT_CHECK(offsetof(REQUEST_HEADER, Param1) == 4, "Param1 at 4");
ZORVO_LAYOUT_CHECK(offsetof(REQUEST_HEADER, Param2) == 8, "Param2 at 8");
ZORVO_LAYOUT_CHECK(offsetof(REQUEST_HEADER, Param3) == 12, "Param3 at 12");
ZORVO_LAYOUT_CHECK(offsetof(REQUEST_HEADER, Param4) == 16, "Param4 at 16");
ZORVO_LAYOUT_CHECK(offsetof(REQUEST_HEADER, Param5) == 20, "Param5 at 20");
#undef ZORVO_LAYOUT_CHECK
#define ZORVO_MAX_BUFFER 65536
#define ZORVO_MAX_TIMEOUT_MS 5000

/* The answer of IOCTL_ZORVO_GET_VERSION: words 1 to 4 of the header. */
#define ZORVO_VERSION_WORD1 1
#define ZORVO_VERSION_WORD2 2
