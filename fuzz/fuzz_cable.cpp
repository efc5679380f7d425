// The emulator's side of the virtual cable: any byte stream a host may send, through the
// connection's frame reader and the dispatcher, on a fresh adapter.
#include <cstddef>
#include <cstdint>
#include <span>

#include "emulator/daemon/daemon.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zuno::emu::DaemonOptions options;
  options.model.reenumerateDelay = 0;
  options.model.restartDelay = 0;
  (void)zuno::emu::ServeStreamOffline(options, {data, size});
  return 0;
}
