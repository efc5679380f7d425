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

Result OpenAdapter(AdapterSession& session, const OpenAdapterHooks& hooks) {
  EventLog& log = session.log();
  log.LogAppend("Поиск ZUNO ...");

  // With a library missing nothing of it is called: no switch without the HID functions,
  // no wait and no open without the USB library. Nor is the adapter switched when the USB
  // library is missing: in boot mode the car's controls are dead, and nothing could open
  // the adapter to bring it back.
  UsbAccess* usb = session.usb();
  const bool switched = usb != nullptr && session.hid() != nullptr &&
                        SwitchToBootMode(*session.hid(), kAdapterVendorId, kHidModeProductId);
  if (usb != nullptr && WaitForDevice(*usb, session.clock(), session.pump(), session.busy,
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
    if (session.hid() != nullptr) LogAccessReason(log, session.hid()->LastProblem());
    LogAccessReason(log, opened);
    return kAdapterNotFound;
  }
  if (hooks.deviceOpened) hooks.deviceOpened();

  CommandLink& link = *session.link();
  AdapterValues& values = session.adapter;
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
