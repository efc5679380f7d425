// Configuration selection: reading the device's configuration descriptors, finding interface
// descriptors in them, and selecting a configuration or an interface's alternate setting,
// with the pipe table rebuilt from what the USB stack returns. Every descriptor comes from
// the device and is walked only within the bytes that actually arrived.
#include "driver/zorvo/zorvo.h"

namespace {

const ULONG kDeviceDescriptorSize = 18;
const ULONG kConfigurationHeaderSize = 9;

// Reads one descriptor of the device with the fixed time-out of the selection's reads. A
// read is done only when the IRP and the URB both succeeded (a stack may report a stall in
// the URB alone) and bytes arrived; only then does GetDescriptor count any.
bool ReadDeviceDescriptor(PDEVICE_EXTENSION extension, PUCHAR buffer, ULONG length, ULONG type,
                          ULONG index, ULONG* received) {
  const NTSTATUS status = GetDescriptor(extension, buffer, length, type, 0, index, 0, received,
                                        ZORVO_DESCRIPTOR_TIMEOUT_MS);
  return NT_SUCCESS(status) && *received != 0;
}

// Sends a selection under the table lock, once no transfer is left on the pipes it closes
// (those of interface row `row`, or all): STATUS_DEVICE_BUSY when some did not come back.
// A selection the device refused in its URB alone is a failure too.
NTSTATUS SendSelection(PDEVICE_EXTENSION extension, PURB urb, ULONG row, LONG timeout) {
  if (!DrainTransfers(extension, row)) return STATUS_DEVICE_BUSY;
  return UrbResult(SendUsbRequestSync(extension, urb, IOCTL_INTERNAL_USB_SUBMIT_URB, timeout), urb);
}

}  // namespace

extern "C" {

PUSB_CONFIGURATION_DESCRIPTOR GetConfigurationDescriptor(PDEVICE_EXTENSION Extension,
                                                         ULONG ConfigurationValue, PULONG Length) {
  *Length = 0;
  PUCHAR device = static_cast<PUCHAR>(AllocateNonPaged(kDeviceDescriptorSize));
  if (device == nullptr) return nullptr;
  ULONG received = 0;
  const bool arrived = ReadDeviceDescriptor(Extension, device, kDeviceDescriptorSize,
                                            USB_DEVICE_DESCRIPTOR_TYPE, 0, &received) &&
                       received == kDeviceDescriptorSize;
  const ULONG configurations = arrived ? device[17] : 0;
  ExFreePool(device);
  if (!arrived) return nullptr;

  PUCHAR header = static_cast<PUCHAR>(AllocateNonPaged(kConfigurationHeaderSize));
  if (header == nullptr) return nullptr;
  ULONG index = 0;
  bool found = false;
  for (; index < configurations; ++index) {
    if (!ReadDeviceDescriptor(Extension, header, kConfigurationHeaderSize,
                              USB_CONFIGURATION_DESCRIPTOR_TYPE, index, &received))
      break;
    // A header shorter than asked for holds no value to compare.
    if (received >= 6 && header[5] == ConfigurationValue) {
      found = true;
      break;
    }
  }
  if (!found) {
    ExFreePool(header);
    return nullptr;
  }
  const ULONG total = static_cast<ULONG>(header[2] | (header[3] << 8));
  ExFreePool(header);
  if (total < kConfigurationHeaderSize) return nullptr;

  PUCHAR whole = static_cast<PUCHAR>(AllocateNonPaged(total));
  if (whole == nullptr) return nullptr;
  // Its header (bNumInterfaces, wTotalLength) must have arrived for anything to use it.
  if (!ReadDeviceDescriptor(Extension, whole, total, USB_CONFIGURATION_DESCRIPTOR_TYPE, index,
                            &received) ||
      received < kConfigurationHeaderSize) {
    ExFreePool(whole);
    return nullptr;
  }
  // Never more than was asked for, whatever the stack claims it moved.
  const ULONG length = received < total ? received : total;
  // The device may answer this read otherwise than the header's: its own wTotalLength must
  // lie within what arrived, or whoever parses it next (the stack, with no interfaces to
  // look up first) reads past the buffer.
  const ULONG announced = static_cast<ULONG>(whole[2] | (whole[3] << 8));
  if (announced < kConfigurationHeaderSize || announced > length) {
    ExFreePool(whole);
    return nullptr;
  }
  *Length = length;
  return reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(whole);
}

PUSB_INTERFACE_DESCRIPTOR FindInterfaceDescriptor(PUSB_CONFIGURATION_DESCRIPTOR Descriptor,
                                                  ULONG Length, ULONG InterfaceNumber,
                                                  ULONG AlternateSetting) {
  if (Descriptor == nullptr) return nullptr;
  // wTotalLength itself must have arrived before it can be compared.
  if (Length < kConfigurationHeaderSize || Length < Descriptor->wTotalLength) return nullptr;
  PUCHAR at = reinterpret_cast<PUCHAR>(Descriptor);
  ULONG left = Length;
  while (left != 0) {
    const ULONG b = at[0];
    if (b == 0 || b > left) return nullptr;
    // Only a whole interface descriptor is one: its fields must lie inside what arrived.
    if (b >= sizeof(USB_INTERFACE_DESCRIPTOR) && at[1] == USB_INTERFACE_DESCRIPTOR_TYPE) {
      PUSB_INTERFACE_DESCRIPTOR d = reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(at);
      if (d->bInterfaceNumber == static_cast<UCHAR>(InterfaceNumber) &&
          d->bAlternateSetting == static_cast<UCHAR>(AlternateSetting))
        return d;
    }
    at += b;
    left -= b;
  }
  return nullptr;
}

NTSTATUS SelectConfiguration(PDEVICE_EXTENSION Extension, ULONG ConfigurationValue, LONG Timeout) {
  if (ConfigurationValue == 0) {
    LockTable(Extension);
    NTSTATUS status = STATUS_SUCCESS;
    if (Extension->ConfigurationValue != 0) {
      URB urb;
      RtlZeroMemory(&urb, sizeof urb);
      urb.UrbHeader.Length = sizeof(_URB_SELECT_CONFIGURATION);
      urb.UrbHeader.Function = URB_FUNCTION_SELECT_CONFIGURATION;
      urb.UrbSelectConfiguration.ConfigurationDescriptor = nullptr;
      status = SendSelection(Extension, &urb, ZORVO_ALL_INTERFACES, Timeout);
      if (NT_SUCCESS(status)) {
        Extension->ConfigurationHandle = urb.UrbSelectConfiguration.ConfigurationHandle;
        Extension->ConfigurationValue = 0;
        ClearInterfaceTable(Extension);
      }
    }
    UnlockTable(Extension);
    return status;
  }
  // Read without the table lock (re-read under it below): the descriptors come from the
  // device, which may take seconds for each, and transfers must not wait behind them.
  if (ConfigurationValue == Extension->ConfigurationValue) return STATUS_SUCCESS;

  ULONG length;
  PUSB_CONFIGURATION_DESCRIPTOR descriptor =
      GetConfigurationDescriptor(Extension, ConfigurationValue, &length);
  if (descriptor == nullptr) return STATUS_INVALID_PARAMETER;
  const ULONG interfaces = descriptor->bNumInterfaces;
  const SIZE_T listSize = (interfaces + 1) * sizeof(USBD_INTERFACE_LIST_ENTRY);
  PUSBD_INTERFACE_LIST_ENTRY list =
      static_cast<PUSBD_INTERFACE_LIST_ENTRY>(AllocateNonPaged(listSize));
  if (list == nullptr) {
    ExFreePool(descriptor);
    return STATUS_NO_MEMORY;
  }
  RtlZeroMemory(list, listSize);

  // Interface numbers may have gaps; each entry takes the next one that has setting 0.
  ULONG number = 0;
  for (ULONG entry = 0; entry < interfaces; ++entry) {
    PUSB_INTERFACE_DESCRIPTOR found = nullptr;
    for (; number < ZORVO_MAX_INTERFACES && found == nullptr; ++number)
      found = FindInterfaceDescriptor(descriptor, length, number, 0);
    if (found == nullptr) {
      ExFreePool(list);
      ExFreePool(descriptor);
      return STATUS_INVALID_PARAMETER;
    }
    list[entry].InterfaceDescriptor = found;
  }

  PURB urb = USBD_CreateConfigurationRequestEx(descriptor, list);
  if (urb == nullptr) {
    ExFreePool(list);
    ExFreePool(descriptor);
    return STATUS_NO_MEMORY;
  }
  for (ULONG entry = 0; entry < interfaces; ++entry) {
    PUSBD_INTERFACE_INFORMATION info = list[entry].Interface;
    for (ULONG p = 0; p < info->NumberOfPipes; ++p)
      info->Pipes[p].MaximumTransferSize = ZORVO_MAX_TRANSFER_SIZE;
  }

  LockTable(Extension);
  NTSTATUS status = STATUS_SUCCESS;
  // Another caller may have selected it while the descriptors were read.
  if (ConfigurationValue != Extension->ConfigurationValue) {
    status = SendSelection(Extension, urb, ZORVO_ALL_INTERFACES, Timeout);
    if (NT_SUCCESS(status)) {
      Extension->ConfigurationHandle = urb->UrbSelectConfiguration.ConfigurationHandle;
      Extension->ConfigurationValue = ConfigurationValue;
      ClearInterfaceTable(Extension);
      for (ULONG entry = 0; entry < interfaces; ++entry)
        RecordInterface(Extension, list[entry].Interface,
                        list[entry].InterfaceDescriptor->bNumEndpoints);
    }
  }
  UnlockTable(Extension);
  ExFreePool(list);
  ExFreePool(urb);
  ExFreePool(descriptor);
  return status;
}

NTSTATUS SelectInterface(PDEVICE_EXTENSION Extension, ULONG InterfaceNumber, ULONG AlternateSetting,
                         LONG Timeout) {
  // The descriptors are read without the table lock; what they were read for is checked
  // again under it.
  const ULONG configuration = Extension->ConfigurationValue;
  if (configuration == 0) return STATUS_INVALID_DEVICE_STATE;
  ULONG length;
  PUSB_CONFIGURATION_DESCRIPTOR descriptor =
      GetConfigurationDescriptor(Extension, configuration, &length);
  if (descriptor == nullptr) return STATUS_NO_MEMORY;
  PUSB_INTERFACE_DESCRIPTOR found =
      FindInterfaceDescriptor(descriptor, length, InterfaceNumber, AlternateSetting);
  if (found == nullptr) {
    ExFreePool(descriptor);
    return STATUS_UNSUCCESSFUL;
  }
  const ULONG endpoints = found->bNumEndpoints;
  // Both lengths leave room for one pipe more than the interface has.
  const ULONG size =
      static_cast<ULONG>(sizeof(_URB_SELECT_INTERFACE) + endpoints * sizeof(USBD_PIPE_INFORMATION));
  PURB urb = static_cast<PURB>(AllocateNonPaged(size));
  if (urb == nullptr) {
    ExFreePool(descriptor);
    return STATUS_NO_MEMORY;
  }
  RtlZeroMemory(urb, size);
  urb->UrbHeader.Length = static_cast<USHORT>(size);
  urb->UrbHeader.Function = URB_FUNCTION_SELECT_INTERFACE;
  PUSBD_INTERFACE_INFORMATION info = &urb->UrbSelectInterface.Interface;
  info->Length = static_cast<USHORT>(sizeof(USBD_INTERFACE_INFORMATION) +
                                     endpoints * sizeof(USBD_PIPE_INFORMATION));
  info->InterfaceNumber = static_cast<UCHAR>(InterfaceNumber);
  info->AlternateSetting = static_cast<UCHAR>(AlternateSetting);
  info->NumberOfPipes = endpoints;
  for (ULONG p = 0; p < endpoints; ++p)
    info->Pipes[p].MaximumTransferSize = ZORVO_MAX_TRANSFER_SIZE;

  // The interface's row, by the number's low byte as the request carries it.
  const ULONG row = info->InterfaceNumber;
  LockTable(Extension);
  NTSTATUS status;
  if (Extension->ConfigurationValue == 0) {
    status = STATUS_INVALID_DEVICE_STATE;
  } else if (Extension->ConfigurationValue != configuration || row >= ZORVO_MAX_INTERFACES ||
             Extension->Interfaces[row].Valid == 0) {
    // Another configuration came meanwhile, or the interface is not one the configuration
    // was selected with: the stack knows only those.
    status = STATUS_UNSUCCESSFUL;
  } else {
    urb->UrbSelectInterface.ConfigurationHandle = Extension->ConfigurationHandle;
    status = SendSelection(Extension, urb, row, Timeout);
    if (NT_SUCCESS(status)) {
      RecordInterface(Extension, info, endpoints);
    } else if (status != STATUS_DEVICE_BUSY) {
      status = STATUS_UNSUCCESSFUL;
    }
  }
  UnlockTable(Extension);
  ExFreePool(urb);
  ExFreePool(descriptor);
  return status;
}

}  // extern "C"
