// The kernel layer, the zorvo driver and the emulated USB bus run inside a user-mode
// program, with the adapter emulator's devices plugged into that bus as they come and go on
// the virtual cable. What a program that reaches the adapter "through the driver" runs on
// Linux; on Windows the real kernel stands here.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cable/cable_client.h"
#include "driver/testbed/bus/adapter_bridge.h"

namespace zorvo_host {

class DriverHost {
 public:
  // Loads the driver and plugs in the devices on the cable at `socketPath`; nothing more
  // happens in the caller's thread. A second call returns the same host.
  static DriverHost& Start(const std::string& socketPath);
  // The running host, or null.
  static DriverHost* Running();
  // Stops the running host (if any), frees everything of the kernel layer and forgets the
  // host; returns what Stop found.
  static int Shutdown();

  // Waits until the devices the cable reported so far are plugged in and started (or gone).
  void Settle();
  // Verifier violations found so far (each printed as it happened).
  int Violations() const { return violations_; }
  // Why no device can ever reach the bus, when one is known (an adapter side of the cable
  // that speaks only version 1 gives no device list and no plug events); empty otherwise.
  const std::string& NoDevicesReason() const { return noDevicesReason_; }
  // Ends the host: devices removed, threads joined. Returns the number of problems found:
  // Verifier violations, and pool left under the driver's tag (each printed on standard
  // error as a line beginning with "verifier:").
  int Stop();

  ~DriverHost();

 private:
  explicit DriverHost(std::string socketPath);
  void Watch();
  void Arrive(const zuno::cable::UsbDeviceInfo& device);
  void Leave(uint32_t number);

  struct Plugged {
    std::shared_ptr<zbus::AdapterBridge> bridge;
    std::unique_ptr<zbus::BusDevice> bus;
  };

  std::string socketPath_;
  std::string noDevicesReason_;
  PDRIVER_OBJECT driver_ = nullptr;
  std::mutex lock_;
  std::map<uint32_t, Plugged> devices_;
  std::vector<Plugged> gone_;  // kept until the end: their PDOs may still see requests
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> handled_{0};  // plug events handled
  std::atomic<uint64_t> seen_{0};     // plug events received
  std::atomic<int> violations_{0};
  std::thread watcher_;
  bool stopped_ = false;
};

}  // namespace zorvo_host
