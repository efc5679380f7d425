#include "manager/session/adapter_connection.h"

#include <string>

#include "manager/link/command_set.h"

namespace zuno {
namespace {

// Why a device that may be there could not be had; a plain absence is what the line
// before already says.
void LogAccessReason(EventLog& log, const AccessResult& result) {
  if (result.ok() || (result.status == AccessStatus::kNoDevice && result.detail.empty())) return;
  log.LogLine("Причина: " + AccessReason(result));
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
                                      switched ? kWaitAfterSwitchMs : kWaitWithoutSwitchMs)
                            .ok()) {
    log.LogAppend("OK");
  }
  AccessResult opened = usb != nullptr ? usb->Connect(kAdapterVendorId, kBootModeProductId)
                                       : AccessFailed(AccessStatus::kNoDevice);
  if (!opened.ok()) {
    log.LogAppend("устройство не найдено, проверьте подключение");
    // A device that is there but refused (a device node the user may not open, another
    // program's claim) looks like no device at all; the access layers' outcomes tell them
    // apart.
    if (manager.hid() != nullptr) LogAccessReason(log, manager.hid()->LastProblem());
    LogAccessReason(log, opened);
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
