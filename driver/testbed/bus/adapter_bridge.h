// The adapter behind the emulated bus: a device model that carries every request over the
// virtual cable to the adapter emulator, which answers as the adapter would (its
// descriptors, endpoint 0, its bulk pipes). One worker thread per device serves the cable
// as a host controller serves one device: control requests and bulk OUTs one after another
// in the order they reached the bus, and a bulk IN left waiting at the device beside them
// until the adapter sends a packet.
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
    uint64_t id = 0;
    std::function<Answer()> run;  // a control request or a bulk OUT
    uint8_t endpoint = 0;         // a bulk IN: its endpoint and the length it asks for
    uint32_t length = 0;
    Done done;
  };
  void Post(Job job, bool in);
  void Wake();
  void Run();
  // The device opened on the cable before its first request; false when it cannot be.
  bool Open();
  // Serves the first bulk IN: leaves it waiting on the cable, or takes its end. `gone`: the
  // device left, and only an IN already waiting on the cable may still get a packet.
  void ServeIn(const Job& in, bool cancelled, bool gone);
  void FinishIn(uint64_t id, Answer answer);

  zuno::cable::CableClient cable_;
  zuno::cable::UsbDeviceInfo device_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<Job> requests_;  // control requests and bulk OUTs, in order
  std::deque<Job> ins_;       // bulk INs, in order; the first one may wait on the cable
  std::set<uint64_t> cancelled_;
  bool stop_ = false;
  bool gone_ = false;
  bool running_ = false;
  // Worker only.
  bool opened_ = false;
  bool inPosted_ = false;  // the first IN waits on the cable
  int wake_ = -1;          // readable when there is news for the worker
  std::thread worker_;
};

}  // namespace zbus
