// Compile-time checks that the platform's USB request blocks and information structures
// measure what the driver's design relies on. They hold on 32-bit x86, the deliverable;
// the x86_64 image has its own pointer-sized layouts.
#include "driver/zorvo/platform.h"

#if defined(_WIN32) && defined(__i386__)
static_assert(sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER) == 72, "bulk or interrupt URB");
static_assert(sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST) == 80, "descriptor URB");
static_assert(sizeof(_URB_PIPE_REQUEST) == 24, "pipe URB");
static_assert(sizeof(_URB_SELECT_CONFIGURATION) == 60, "select configuration URB");
static_assert(sizeof(_URB_ISOCH_TRANSFER) == 96, "isochronous URB");
static_assert(sizeof(_URB_SELECT_INTERFACE) == 56, "select interface URB");
static_assert(sizeof(USBD_INTERFACE_INFORMATION) == 36, "interface information");
static_assert(sizeof(USBD_PIPE_INFORMATION) == 20, "pipe information");
#endif
