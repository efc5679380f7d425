// A device model for the driver's tests: descriptors given as byte tables, answers and
// delays per request, stalls, and devices that never answer. It records every request it
// sees, so a test can tell that a request made no traffic at all.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "driver/testbed/bus/usb_bus.h"

namespace zbus {

class ScriptedDevice final : public DeviceModel {
 public:
  // How to answer one request.
  struct Reply {
    Answer answer;
    int delayMs = 0;     // answered this much later, from another thread
    bool never = false;  // left pending until cancelled
    static Reply Now(Answer a) { return Reply{std::move(a), 0, false}; }
    static Reply Never() { return Reply{Answer{}, 0, true}; }
  };
  struct Seen {
    bool control = false;
    Setup setup;           // of a control request
    uint8_t endpoint = 0;  // of a transfer
    uint32_t length = 0;   // asked for (IN) or sent (OUT)
    std::vector<uint8_t> out;
  };

  ScriptedDevice(std::vector<uint8_t> deviceDescriptor,
                 std::vector<std::vector<uint8_t>> configurations);
  ~ScriptedDevice() override;

  // A rule for control requests; nullopt leaves one to the default: GET_DESCRIPTOR answered
  // from the tables, other standard requests accepted, class and vendor requests stalled.
  std::function<std::optional<Reply>(const Setup&, const std::vector<uint8_t>& out)> onControl;
  // A rule for transfers; nullopt leaves one to the default: an OUT is accepted, an IN takes
  // the next queued packet of its endpoint or waits for one.
  std::function<std::optional<Reply>(uint8_t endpoint, uint32_t length,
                                     const std::vector<uint8_t>& out)>
      onTransfer;
  // Results of a port reset and of a port cycle.
  USBD_STATUS resetStatus = USBD_STATUS_SUCCESS;
  USBD_STATUS cycleStatus = USBD_STATUS_SUCCESS;

  // Queues a packet for an IN endpoint; answers a read waiting there.
  void PushIn(uint8_t endpoint, std::vector<uint8_t> packet);
  std::vector<Seen> Log() const;
  void ClearLog();
  size_t Cancels() const;
  size_t Waiting() const;  // IN reads waiting for a packet

  std::vector<uint8_t> DeviceDescriptor() override { return device_; }
  void Control(uint64_t id, const Setup& setup, std::vector<uint8_t> out, Done done) override;
  void Transfer(uint64_t id, uint8_t endpoint, uint32_t length, std::vector<uint8_t> out,
                Done done) override;
  void Cancel(uint64_t id) override;
  USBD_STATUS ResetPort(bool cycle) override { return cycle ? cycleStatus : resetStatus; }

  // Builders for descriptor tables.
  static std::vector<uint8_t> Device(uint16_t vendor, uint16_t product, uint8_t configurations);
  struct Endpoint {
    uint8_t address;
    uint8_t attributes;  // 1 isochronous, 2 bulk, 3 interrupt
    uint16_t maxPacket;
  };
  struct Interface {
    uint8_t number;
    uint8_t alternate;
    std::vector<Endpoint> endpoints;
  };
  // A configuration with bNumInterfaces = the distinct interface numbers among `interfaces`.
  static std::vector<uint8_t> Configuration(uint8_t value,
                                            const std::vector<Interface>& interfaces);

 private:
  void Deliver(uint64_t id, const Reply& reply, Done done);

  std::vector<uint8_t> device_;
  std::vector<std::vector<uint8_t>> configurations_;
  mutable std::mutex lock_;
  std::vector<Seen> log_;
  size_t cancels_ = 0;
  std::map<uint8_t, std::deque<std::vector<uint8_t>>> queued_;
  struct Waiter {
    uint64_t id;
    uint32_t length;
    Done done;
  };
  std::map<uint8_t, std::deque<Waiter>> waiting_;
  std::vector<std::thread> delayed_;
};

}  // namespace zbus
