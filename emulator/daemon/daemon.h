// The emulator process: serves the adapter model on the virtual cable's socket, keeps the
// adapter's state in its file, and times transfers as the wire would.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "emulator/model/adapter_model.h"

namespace zuno::emu {

struct DaemonOptions {
  std::string socketPath;
  // When set: Unix sockets on which a virtual machine's usb-redir connects, to find the
  // adapter (and the decoy of its vendor, which needs the decoys on) as USB devices on its
  // bus. The wire model times the cable only: there the bus is the machine's own.
  std::string usbRedirPath;
  std::string usbRedirDecoyPath;
  std::string statePath;
  ModelOptions model;
  bool wireModel = false;
  bool verbose = false;
  // The highest cable version served; 1 and 2 stand in for older adapter sides.
  uint16_t cableVersion = 3;
  std::vector<std::string> startupControls;  // control commands applied before serving
  // When not -1: "ready" and a newline are written to this descriptor, which is then
  // closed, once the socket takes connections.
  int readyFd = -1;
  // Standard error is given up (to /dev/null) once ready: a background server.
  bool releaseStderrWhenReady = false;
};

// Runs until SIGINT or SIGTERM, or a "quit" control command. Returns the exit status.
int RunDaemon(const DaemonOptions& options);

// Runs bytes through one connection's frame reader and dispatcher as a host would send
// them, on a fresh adapter and without a listening socket or state file; every request is
// answered at once, waits cut short. Gives the number of frames dispatched. For fuzzing.
size_t ServeStreamOffline(const DaemonOptions& options, std::span<const uint8_t> stream);

}  // namespace zuno::emu
