// Finding and opening the adapter: the first part of every connect and update.
#pragma once

#include <functional>
#include <string>

#include "manager/base/result_codes.h"
#include "manager/base/seams.h"
#include "manager/session/adapter_session.h"

namespace zuno {

// OpenAdapter's result when the boot-mode device does not open. Only tested for non-zero.
inline constexpr Result kAdapterNotFound{0x4002};

struct OpenAdapterHooks {
  // Called as soon as the boot-mode device is open (the window disables Cancel then).
  std::function<void()> deviceOpened;
};

// Logs "Поиск ZUNO ...", switches the adapter into boot mode, waits for it, opens it and
// reads and logs its serial number and versions into session.adapter. The caller has
// raised the busy flag and cleared the log. Returns 0, kAdapterNotFound or the failed
// command's code.
Result OpenAdapter(AdapterSession& session, const OpenAdapterHooks& hooks = {});

}  // namespace zuno
