/*
 * Chains the two steps of a connect, so that the loader image is applied only after the adapter
 * opened with kOk.
 */
#include "manager/app/connect_adapter.h"

#include <string>

#include "manager/update/image_update.h"

namespace zuno {

std::string RamLoaderPath(const std::string& programFolder) {
  return programFolder + "/" + "//data.bin";
}

Result ConnectAdapter(AdapterSession& session, const std::string& ramLoaderPath, ProgressBar& bar,
                      const OpenAdapterHooks& hooks) {
  session.busy.Raise();
  session.log().LogClear();
  Result result = OpenAdapter(session, hooks);
  if (result == kOk) {
    result = ApplyImageFile(session, ImageRun{ramLoaderPath, true, kModeRamLoader, false}, bar);
  }
  // Catches a failure of either step, since result holds the code of whichever ran last.
  if (result != kOk) session.busy.Lower();
  return result;
}

}  // namespace zuno
