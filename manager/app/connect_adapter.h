// The connect job: open the adapter and start its RAM loader, the first thing a user does.
#pragma once

#include <string>

#include "manager/base/seams.h"
#include "manager/session/adapter_connection.h"
#include "manager/session/adapter_session.h"

namespace zuno {

// Where the RAM loader lies: the program's folder, its separator, then "//data.bin" (the
// file system reads the doubled separators as one).
std::string RamLoaderPath(const std::string& programFolder);

// The connect sequence: raises the busy flag, clears the log, opens the adapter and runs
// the RAM loader of `ramLoaderPath` (loader only, mode 4), driving `bar`. A failed
// connect lowers the flag again; a successful one leaves it raised until Disconnect.
Result ConnectAdapter(AdapterSession& session, const std::string& ramLoaderPath, ProgressBar& bar,
                      const OpenAdapterHooks& hooks = {});

}  // namespace zuno
