#include "manager/session/adapter_connection.h"

#include <string>

#include "manager/link/command_set.h"

namespace zuno {
namespace {

void LogAccessReason(EventLog& log, const std::string& reason) {
  if (!reason.empty()) log.LogLine("Причина: " + reason);
}

}  // namespace

Result OpenAdapter(Manager& manager, const OpenAdapterHooks& hooks) {
  EventLog& log = manager.log();
  log.LogAppend("Поиск ZUNO ...");

  // With a library missing nothing of it is called: no switch without the HID functions,
  // no wait and no open without the USB library. Nor is the adapter switched when the USB
  // library is missing: in boot mode the car's controls are dead, and nothing could open
  // the adapter to bring it back.
  UsbAccess* usb = manager.usb();
  const bool switched = usb != nullptr && manager.hid() != nullptr &&
                        SwitchToBootMode(*manager.hid(), kAdapterVendorId, kHidModeProductId);
  if (usb != nullptr && WaitForDevice(*usb, manager.clock(), manager.pump(), manager.busy,
                                      switched ? kWaitAfterSwitchMs : kWaitWithoutSwitchMs)) {
    log.LogAppend("OK");
  }
  if (usb == nullptr || !UsbSucceeded(usb->Connect(kAdapterVendorId, kBootModeProductId))) {
    log.LogAppend("устройство не найдено, проверьте подключение");
    // A device that is there but refused (a device node the user may not open) looks like
    // no device at all; the access layers' reasons tell them apart.
    LogAccessReason(log, manager.hid() != nullptr ? manager.hid()->LastError() : std::string());
    LogAccessReason(log, usb != nullptr ? usb->LastError() : std::string());
    return kAdapterNotFound;
  }
  if (hooks.deviceOpened) hooks.deviceOpened();

  CommandLink& link = *manager.link();
  AdapterValues& values = manager.adapter;
  Result result = ReadVersions(link, &values.bootLoaderVersion, &values.firmwareVersion);
  if (result != kOk) return result;
  result = ReadSerialNumber(link, &values.serialNumber);
  if (result != kOk) return result;

  log.LogLine("Серийный номер: " + std::to_string(static_cast<int32_t>(values.serialNumber)));
  log.LogLine("Версия загрузчика: " + FormatVersion(values.bootLoaderVersion));
  log.LogLine("Версия прошивки: " + FormatVersion(values.firmwareVersion));
  return kOk;
}

}  // namespace zuno
