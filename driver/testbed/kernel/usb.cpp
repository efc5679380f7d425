// The USB client library routine a driver links (building its select-configuration URB) and
// the mapping of MDLs into system space.
#include <atomic>
#include <cstring>

#include "driver/testbed/kernel/kernel_internal.h"
#include "driver/testbed/kernel/nt_usb.h"

namespace {

std::atomic<uint64_t> gMappedBytes{0};

// Bytes of one interface's information with room for `pipes` pipes (at least one).
size_t InterfaceInformationSize(size_t pipes) {
  return sizeof(USBD_INTERFACE_INFORMATION) +
         (pipes > 1 ? pipes - 1 : 0) * sizeof(USBD_PIPE_INFORMATION);
}

}  // namespace

namespace zk {

uint64_t MdlBytesMappedByDrivers() {
  return gMappedBytes.load();
}

void* MdlData(PMDL mdl) {
  return mdl != nullptr ? mdl->MappedSystemVa : nullptr;
}

}  // namespace zk

extern "C" {

PVOID NTAPI MmGetSystemAddressForMdlSafe(PMDL Mdl, ULONG Priority) {
  UNREFERENCED_PARAMETER(Priority);
  if (Mdl == nullptr) return nullptr;
  gMappedBytes += Mdl->ByteCount;
  return Mdl->MappedSystemVa;
}

PURB NTAPI USBD_CreateConfigurationRequestEx(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                             PUSBD_INTERFACE_LIST_ENTRY InterfaceList) {
  if (ConfigurationDescriptor == nullptr || InterfaceList == nullptr) return nullptr;
  size_t size = sizeof(_URB_SELECT_CONFIGURATION) - sizeof(USBD_INTERFACE_INFORMATION);
  size_t interfaces = 0;
  for (PUSBD_INTERFACE_LIST_ENTRY e = InterfaceList; e->InterfaceDescriptor != nullptr; ++e) {
    size += InterfaceInformationSize(e->InterfaceDescriptor->bNumEndpoints);
    ++interfaces;
  }
  // An unconfigure has no list; a select needs at least one interface's room.
  if (interfaces == 0) size = sizeof(_URB_SELECT_CONFIGURATION);
  if (size > 0xFFFF) return nullptr;  // the header's Length is 16 bits
  auto* urb =
      static_cast<PURB>(ExAllocatePoolWithTag(zk::SystemNonPagedPool(), size, 0x44425355UL));
  if (urb == nullptr) return nullptr;
  std::memset(urb, 0, size);
  urb->UrbHeader.Length = static_cast<USHORT>(size);
  urb->UrbHeader.Function = URB_FUNCTION_SELECT_CONFIGURATION;
  urb->UrbSelectConfiguration.ConfigurationDescriptor = ConfigurationDescriptor;
  auto* at = reinterpret_cast<uint8_t*>(&urb->UrbSelectConfiguration.Interface);
  for (PUSBD_INTERFACE_LIST_ENTRY e = InterfaceList; e->InterfaceDescriptor != nullptr; ++e) {
    const PUSB_INTERFACE_DESCRIPTOR d = e->InterfaceDescriptor;
    auto* info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(at);
    const size_t length = InterfaceInformationSize(d->bNumEndpoints);
    info->Length = static_cast<USHORT>(length);
    info->InterfaceNumber = d->bInterfaceNumber;
    info->AlternateSetting = d->bAlternateSetting;
    info->Class = d->bInterfaceClass;
    info->SubClass = d->bInterfaceSubClass;
    info->Protocol = d->bInterfaceProtocol;
    info->NumberOfPipes = d->bNumEndpoints;
    for (ULONG i = 0; i < info->NumberOfPipes; ++i)
      info->Pipes[i].MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
    e->Interface = info;
    at += length;
  }
  return urb;
}

}  // extern "C"
