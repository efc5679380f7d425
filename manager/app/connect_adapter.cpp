#include "manager/app/connect_adapter.h"

#include <string>

#include "manager/update/image_update.h"

namespace zuno {

std::string RamLoaderPath(const std::string& programFolder) {
  return programFolder + "/" + "//data.bin";
}

Result ConnectAdapter(Manager& manager, const std::string& ramLoaderPath, ProgressBar& bar,
                      const OpenAdapterHooks& hooks) {
  manager.busy.Raise();
  manager.log().LogClear();
  Result result = OpenAdapter(manager, hooks);
  if (result == kOk) {
    result = ApplyImageFile(manager, ImageRun{ramLoaderPath, true, kModeRamLoader, false}, bar);
  }
  if (result != kOk) manager.busy.Lower();
  return result;
}

}  // namespace zuno
