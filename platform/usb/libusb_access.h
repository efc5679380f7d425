// The USB access operations on real hardware, through libusb-1.0.
#pragma once

#include <libusb-1.0/libusb.h>

#include <memory>

#include "manager/link/usb_access.h"

namespace zuno {

// The libusb-1.0 calls the backend makes, as a table, so that tests can put a libusb of
// their own (one whose devices re-enumerate and vanish) under the real backend code.
struct LibusbApi {
  int (*init)(libusb_context** context);
  void (*exit)(libusb_context* context);
  ssize_t (*get_device_list)(libusb_context* context, libusb_device*** list);
  void (*free_device_list)(libusb_device** list, int unrefDevices);
  int (*get_device_descriptor)(libusb_device* device, libusb_device_descriptor* descriptor);
  uint8_t (*get_bus_number)(libusb_device* device);
  uint8_t (*get_device_address)(libusb_device* device);
  int (*open)(libusb_device* device, libusb_device_handle** handle);
  void (*close)(libusb_device_handle* handle);
  libusb_device* (*get_device)(libusb_device_handle* handle);
  int (*set_auto_detach_kernel_driver)(libusb_device_handle* handle, int enable);
  int (*get_configuration)(libusb_device_handle* handle, int* configuration);
  int (*set_configuration)(libusb_device_handle* handle, int configuration);
  int (*claim_interface)(libusb_device_handle* handle, int interfaceNumber);
  int (*release_interface)(libusb_device_handle* handle, int interfaceNumber);
  int (*bulk_transfer)(libusb_device_handle* handle, unsigned char endpoint, unsigned char* data,
                       int length, int* transferred, unsigned int timeoutMs);
};

// The installed libusb-1.0.
const LibusbApi& SystemLibusb();

std::unique_ptr<UsbAccess> MakeLibusbAccess(const LibusbApi& api = SystemLibusb());

}  // namespace zuno
