/*
 * Plays a USB device in memory for the bus to talk to. Control and Transfer both log the request
 * first, then offer it to the test's rule, and only fall back to built-in answers when the rule
 * declines. Bulk IN data flows through two per-endpoint tables, packets without a reader and
 * readers without a packet, which PushIn and Transfer match up. One mutex guards the log and these
 * tables, and it is released before an answer is handed back, because the receiver may call into
 * the device again.
 */
#include "driver/testbed/bus/scripted_device.h"

#include <algorithm>
#include <chrono>

namespace zbus {

ScriptedDevice::ScriptedDevice(std::vector<uint8_t> deviceDescriptor,
                               std::vector<std::vector<uint8_t>> configurations)
    : device_(std::move(deviceDescriptor)), configurations_(std::move(configurations)) {}

// Joins outside lock_, so an answer that leads back into the device while it is being joined can
// still take the lock. Destruction therefore lasts until the longest outstanding delay has run
// out.
ScriptedDevice::~ScriptedDevice() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(lock_);
    threads.swap(delayed_);
  }
  for (auto& t : threads) t.join();
}

// Multi-byte fields go low byte first: vendor 0x1234 is stored as 0x34, 0x12.
std::vector<uint8_t> ScriptedDevice::Device(uint16_t vendor, uint16_t product,
                                            uint8_t configurations) {
  return {18,
          USB_DEVICE_DESCRIPTOR_TYPE,
          0x00,
          0x02,
          0xFF,
          0,
          0,
          64,
          static_cast<uint8_t>(vendor),
          static_cast<uint8_t>(vendor >> 8),
          static_cast<uint8_t>(product),
          static_cast<uint8_t>(product >> 8),
          0x00,
          0x01,
          0,
          0,
          0,
          configurations};
}

std::vector<uint8_t> ScriptedDevice::Configuration(uint8_t value,
                                                   const std::vector<Interface>& interfaces) {
  // A set, so alternate settings of one interface count once: entries (0, alt 0), (0, alt 1) and
  // (1, alt 0) give 2 interfaces.
  std::set<uint8_t> numbers;
  for (const auto& i : interfaces) numbers.insert(i.number);
  std::vector<uint8_t> c = {9,
                            USB_CONFIGURATION_DESCRIPTOR_TYPE,
                            0,
                            0,
                            static_cast<uint8_t>(numbers.size()),
                            value,
                            0,
                            0x80,
                            50};
  for (const auto& i : interfaces) {
    const uint8_t head[9] = {9,
                             USB_INTERFACE_DESCRIPTOR_TYPE,
                             i.number,
                             i.alternate,
                             static_cast<uint8_t>(i.endpoints.size()),
                             0xFF,
                             0,
                             0,
                             0};
    c.insert(c.end(), head, head + 9);
    for (const auto& e : i.endpoints) {
      const uint8_t d[7] = {7,
                            USB_ENDPOINT_DESCRIPTOR_TYPE,
                            e.address,
                            e.attributes,
                            static_cast<uint8_t>(e.maxPacket),
                            static_cast<uint8_t>(e.maxPacket >> 8),
                            0};
      c.insert(c.end(), d, d + 7);
    }
  }
  // The total length is known only now, so it is patched into the header. One interface with two
  // endpoints gives 9 + 9 + 7 + 7 = 32, stored as 0x20, 0x00.
  c[2] = static_cast<uint8_t>(c.size());
  c[3] = static_cast<uint8_t>(c.size() >> 8);
  return c;
}

// For one endpoint, packets and readers are never both stored: a packet is queued only when nobody
// waits, and a reader waits only when no packet is queued. The oldest reader is served first.
void ScriptedDevice::PushIn(uint8_t endpoint, std::vector<uint8_t> packet) {
  std::optional<Waiter> waiter;
  {
    std::lock_guard<std::mutex> lock(lock_);
    auto& w = waiting_[endpoint];
    if (w.empty()) {
      queued_[endpoint].push_back(std::move(packet));
      return;
    }
    waiter = std::move(w.front());
    w.pop_front();
  }
  waiter->done(Answer::InOf(std::move(packet), waiter->length));
}

std::vector<ScriptedDevice::Seen> ScriptedDevice::Log() const {
  std::lock_guard<std::mutex> lock(lock_);
  return log_;
}

void ScriptedDevice::ClearLog() {
  std::lock_guard<std::mutex> lock(lock_);
  log_.clear();
}

size_t ScriptedDevice::Cancels() const {
  std::lock_guard<std::mutex> lock(lock_);
  return cancels_;
}

size_t ScriptedDevice::Waiting() const {
  std::lock_guard<std::mutex> lock(lock_);
  size_t n = 0;
  for (const auto& [endpoint, w] : waiting_) n += w.size();
  return n;
}

// A reply marked `never` drops `done` uncalled, which leaves the request pending at the bus until
// something there ends it. A delayed one copies the reply and callback into its thread, since the
// caller's reply is gone by then.
void ScriptedDevice::Deliver(uint64_t id, const Reply& reply, Done done) {
  (void)id;
  if (reply.never) return;
  if (reply.delayMs <= 0) {
    done(reply.answer);
    return;
  }
  std::lock_guard<std::mutex> lock(lock_);
  delayed_.emplace_back([reply, done] {
    std::this_thread::sleep_for(std::chrono::milliseconds(reply.delayMs));
    done(reply.answer);
  });
}

void ScriptedDevice::Control(uint64_t id, const Setup& setup, std::vector<uint8_t> out, Done done) {
  {
    std::lock_guard<std::mutex> lock(lock_);
    Seen seen;
    seen.control = true;
    seen.setup = setup;
    seen.length = setup.length;
    seen.out = out;
    log_.push_back(std::move(seen));
  }
  // The rule runs without lock_, so it may call PushIn or Log itself.
  if (onControl) {
    if (const auto reply = onControl(setup, out)) return Deliver(id, *reply, std::move(done));
  }
  // Bits 5 and 6 hold the request's type: 0 is standard, 0x20 class, 0x40 vendor.
  const bool standard = (setup.requestType & 0x60) == 0;
  if (standard && setup.request == 6) {  // GET_DESCRIPTOR
    const uint8_t type = static_cast<uint8_t>(setup.value >> 8);
    const uint8_t index = static_cast<uint8_t>(setup.value);
    std::vector<uint8_t> data;
    if (type == USB_DEVICE_DESCRIPTOR_TYPE) {
      data = device_;
    } else if (type == USB_CONFIGURATION_DESCRIPTOR_TYPE && index < configurations_.size()) {
      data = configurations_[index];
    } else {
      return done(Answer::Stall());
    }
    // A host may ask for less than there is: 9 bytes of a 32-byte configuration return just the
    // header, whose total length still says 32.
    if (data.size() > setup.length) data.resize(setup.length);
    return done(Answer::Ok(std::move(data)));
  }
  if (standard && setup.request == 0) return done(Answer::Ok({0x01, 0x00}));  // GET_STATUS
  if (standard && setup.request == 8) return done(Answer::Ok({0}));           // GET_CONFIGURATION
  if (standard && setup.request == 10) return done(Answer::Ok({0}));          // GET_INTERFACE
  if (standard) return done(Answer::Ok());
  done(Answer::Stall());
}

void ScriptedDevice::Transfer(uint64_t id, uint8_t endpoint, uint32_t length,
                              std::vector<uint8_t> out, Done done) {
  {
    std::lock_guard<std::mutex> lock(lock_);
    Seen seen;
    seen.endpoint = endpoint;
    seen.length = (endpoint & 0x80) != 0 ? length : static_cast<uint32_t>(out.size());
    seen.out = out;
    log_.push_back(std::move(seen));
  }
  if (onTransfer) {
    if (const auto reply = onTransfer(endpoint, length, out))
      return Deliver(id, *reply, std::move(done));
  }
  if ((endpoint & 0x80) == 0) return done(Answer::Ok());
  std::vector<uint8_t> packet;
  {
    std::lock_guard<std::mutex> lock(lock_);
    auto& q = queued_[endpoint];
    // The check and the registration share one lock hold, so a PushIn from another thread cannot
    // slip between them and leave its packet queued beside a waiting reader.
    if (q.empty()) {
      waiting_[endpoint].push_back(Waiter{id, length, std::move(done)});
      return;
    }
    packet = std::move(q.front());
    q.pop_front();
  }
  done(Answer::InOf(std::move(packet), length));
}

// Counts every call, even for an id that is not waiting here. A removed reader's callback is not
// run, because the bus completes the cancelled request itself.
void ScriptedDevice::Cancel(uint64_t id) {
  std::lock_guard<std::mutex> lock(lock_);
  ++cancels_;
  for (auto& [endpoint, w] : waiting_) {
    w.erase(std::remove_if(w.begin(), w.end(), [id](const Waiter& x) { return x.id == id; }),
            w.end());
  }
}

}  // namespace zbus
