// The adapter behind the emulated bus: a device model that carries every request over the
// virtual cable to the adapter emulator, which answers as the adapter would (its
// descriptors, endpoint 0, its bulk pipes). One worker thread per device serves the cable,
// in the order requests reached the bus, as a host controller serves one device.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "cable/cable_client.h"
#include "driver/testbed/bus/usb_bus.h"

namespace zbus {

class AdapterBridge final : public DeviceModel {
 public:
  // `device` as the cable described it when it arrived.
  AdapterBridge(std::string socketPath, zuno::cable::UsbDeviceInfo device);
  ~AdapterBridge() override;

  std::vector<uint8_t> DeviceDescriptor() override { return device_.deviceDescriptor; }
  void Control(uint64_t id, const Setup& setup, std::vector<uint8_t> out, Done done) override;
  void Transfer(uint64_t id, uint8_t endpoint, uint32_t length, std::vector<uint8_t> out,
                Done done) override;
  void Cancel(uint64_t id) override;
  // The device left. What the adapter answered before it went is still delivered (the
  // answer to an IN that was already asked for); everything else ends as a host ends it
  // for a gone device. Returns once nothing of the device is left in the worker.
  void Gone();
  uint32_t number() const { return device_.number; }

 private:
  struct Job {
    uint64_t id;
    bool in;  // a bulk IN, which waits for the adapter's next packet
    std::function<Answer()> run;
    Done done;
  };
  void Post(uint64_t id, bool in, std::function<Answer()> run, Done done);
  // The next job to run, with the lock held; false when stopping.
  bool Next(std::unique_lock<std::mutex>& lock, Job* job);
  void Run();
  bool Cancelled(uint64_t id);
  Answer BulkIn(uint64_t id, uint8_t endpoint, uint32_t length);

  zuno::cable::CableClient cable_;
  zuno::cable::UsbDeviceInfo device_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<Job> jobs_;
  std::set<uint64_t> cancelled_;
  bool stop_ = false;
  bool gone_ = false;
  bool running_ = false;
  bool opened_ = false;
  bool queuedIn_ = false;  // the last OUT asked the cable for its IN, not taken yet
  std::thread worker_;
};

}  // namespace zbus
