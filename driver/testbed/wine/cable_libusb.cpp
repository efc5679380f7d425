// libusb-1.0.so.0 for the Wine bench: the library's asynchronous interface over the virtual
// cable, so that Wine's USB bus driver (which takes its devices from libusb) sees the adapter
// of zuno-adapter-emulator (ZUNO_EMULATOR names its socket) and carries the driver's
// requests to it. Only what that bus driver calls is here. Never installed: the bench puts
// its folder first on the library path of the Wine prefix it starts.
//
// As in libusb, callbacks (hotplug and transfer completions) run only inside
// libusb_handle_events, on the thread that calls it; submitting and cancelling may come from
// any thread.
#include <libusb.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cable/cable_client.h"
#include "driver/testbed/bus/adapter_bridge.h"

// One adapter as callers see it. The struct's address is its identity, so a replug creates a new
// struct instead of reviving this one. `gone` goes from false to true once and never back; it is
// atomic because it is also read without the lock.
struct libusb_device {
  zuno::cable::UsbDeviceInfo info;
  std::shared_ptr<zbus::AdapterBridge> bridge;
  std::atomic<bool> gone{false};
};

struct libusb_device_handle {
  // Does not own the device. The pointer stays valid because CableUsb keeps device structs until
  // it is destroyed, even after an unplug.
  libusb_device* device;
};

// Carries nothing: all state sits in the one global CableUsb, and each caller gets the address of
// the same gContext.
struct libusb_context {};

namespace {

// A descriptor's 16-bit field, little-endian as USB sends it.
uint16_t Le16At(const uint8_t* p) {
  // Bytes 0x34 0x12 give 0x34 | (0x12 << 8) = 0x1234, whatever the byte order of the host.
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

// How long libusb_handle_events waits for something to happen, as libusb's own.
constexpr auto kHandleEventsWait = std::chrono::seconds(60);
// Used both as the pause between connection attempts and as the wait for one plug event, so the
// watcher gets back to checking stop_ at short intervals.
constexpr int kWatchSliceMs = 100;
// The longest ClearHalt blocks its caller before it gives up with a timeout.
constexpr auto kClearHaltWait = std::chrono::seconds(5);

// ZUNO_CABLE_LIBUSB_TRACE set: every submission and completion on standard error.
bool Tracing() {
  // Evaluated on the first call only, so a later change of the environment has no effect. A
  // variable set to an empty string counts as off.
  static const bool on = [] {
    const char* trace = std::getenv("ZUNO_CABLE_LIBUSB_TRACE");
    return trace != nullptr && *trace != '\0';
  }();
  return on;
}

// One registration: which events it wants (a bit mask) and which devices. A filter left at
// LIBUSB_HOTPLUG_MATCH_ANY lets every value through.
struct Hotplug {
  int events = 0;
  int vendorId = LIBUSB_HOTPLUG_MATCH_ANY;
  int productId = LIBUSB_HOTPLUG_MATCH_ANY;
  int deviceClass = LIBUSB_HOTPLUG_MATCH_ANY;
  libusb_hotplug_callback_fn callback = nullptr;
  void* userData = nullptr;
};

// A submitted transfer, until its callback was queued.
struct InFlight {
  // Tells this submission from earlier ones of the same transfer struct, and names the request to
  // the bridge when it is cancelled.
  uint64_t id = 0;
  libusb_device* device = nullptr;
};

// Joins three kinds of threads: the watcher, which turns plug events into devices; callers, which
// submit and cancel; and the thread in HandleEvents, which runs what the others put in due_. lock_
// guards the lists and maps and is not recursive, so it must be released before a user callback,
// Queue, Complete or Leave is called.
class CableUsb {
 public:
  explicit CableUsb(std::string socket) : socket_(std::move(socket)) {
    // Started in the body, not in the initializer list: watcher_ is declared before the lock and
    // the lists, which Watch uses and which must be constructed first.
    watcher_ = std::thread([this] { Watch(); });
    // The devices present now are known before the first caller enumerates.
    std::unique_lock<std::mutex> lock(lock_);
    // The wait ends after the watcher's first attempt, successful or not; five seconds is only the
    // limit for an attempt that hangs.
    changed_.wait_for(lock, std::chrono::seconds(5), [this] { return firstListDone_; });
  }

  ~CableUsb() {
    stop_ = true;
    // Joined before devices_ is walked: with the watcher ended nothing adds devices any more, so
    // the loop needs no lock.
    watcher_.join();
    // A device's bridge ends its worker; a device that is still plugged leaves first.
    for (auto& device : devices_) {
      // The exchange makes sure Gone is called once per device: a device that Leave has already
      // handled returns true here and is skipped.
      if (!device->gone.exchange(true)) device->bridge->Gone();
    }
  }

  // Adds the hotplug entry and, if asked, reports the devices already present. Those arrivals are
  // delivered on the calling thread before this returns, not through due_.
  int Register(const Hotplug& hotplug, bool enumerate, int* handle) {
    std::vector<libusb_device*> present;
    {
      std::lock_guard<std::mutex> lock(lock_);
      *handle = nextHotplug_++;
      hotplugs_[*handle] = hotplug;
      if (enumerate) {
        // Collected under the same lock that stores the registration, so a device arriving
        // meanwhile is either in this list or finds the new handle in its own snapshot, never
        // both.
        for (auto& device : devices_) {
          if (!device->gone) present.push_back(device.get());
        }
      }
    }
    // Outside the lock, because the callback may call back into the library.
    for (libusb_device* device : present)
      Deliver(hotplug, device, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED);
    return LIBUSB_SUCCESS;
  }

  void Deregister(int handle) {
    std::lock_guard<std::mutex> lock(lock_);
    hotplugs_.erase(handle);
  }

  // Runs what is due; waits up to `wait` for something when nothing is.
  int HandleEvents(std::chrono::milliseconds wait) {
    std::vector<std::function<void()>> due;
    {
      std::unique_lock<std::mutex> lock(lock_);
      // A timeout is no error: due_ is then empty and the call still returns success.
      changed_.wait_for(lock, wait, [this] { return !due_.empty() || interrupted_; });
      interrupted_ = false;
      // Taken out as a whole so the callbacks run without the lock and may submit, cancel or
      // register. Whatever they queue lands in the emptied due_ and waits for the next call.
      due.swap(due_);
    }
    for (auto& run : due) run();
    return LIBUSB_SUCCESS;
  }

  void Interrupt() {
    std::lock_guard<std::mutex> lock(lock_);
    // Kept as a flag, so an interrupt that comes before anybody waits is not lost: the next
    // HandleEvents returns at once.
    interrupted_ = true;
    changed_.notify_all();
  }

  int Submit(libusb_transfer* transfer);
  int Cancel(libusb_transfer* transfer);
  int ClearHalt(libusb_device* device, uint8_t endpoint);

 private:
  void Watch();
  void Arrive(const zuno::cable::UsbDeviceInfo& info);
  void Leave(uint32_t number);
  void Queue(std::function<void()> run) {
    std::lock_guard<std::mutex> lock(lock_);
    due_.push_back(std::move(run));
    changed_.notify_all();
  }
  // Calls a hotplug callback for the device when its filter matches.
  static void Deliver(const Hotplug& hotplug, libusb_device* device, libusb_hotplug_event event);
  // Hotplug callbacks registered now: a device event goes only to those (one registered
  // later learns of the device from its enumeration instead, not twice).
  std::vector<int> RegisteredHandles();
  void DeliverTo(const std::vector<int>& handles, libusb_device* device,
                 libusb_hotplug_event event);
  // Queues the transfer's callback with its outcome, unless it has one already.
  void Complete(libusb_transfer* transfer, uint64_t id, libusb_transfer_status status,
                const std::vector<uint8_t>& in);

  std::string socket_;
  std::thread watcher_;
  std::atomic<bool> stop_{false};
  std::mutex lock_;
  std::condition_variable changed_;
  // Set once the watcher's first attempt to list devices is over, even if it failed; the
  // constructor waits for it.
  bool firstListDone_ = false;
  bool interrupted_ = false;
  std::vector<std::function<void()>> due_;
  // Devices stay until the library ends: the bus driver compares their addresses after
  // they left.
  std::vector<std::unique_ptr<libusb_device>> devices_;
  std::map<int, Hotplug> hotplugs_;
  int nextHotplug_ = 1;
  std::map<libusb_transfer*, InFlight> inFlight_;
  // Numbers transfers and ClearHalt requests from one counter, so no two requests at a bridge
  // share an id.
  uint64_t nextId_ = 1;
};

// Exists between the first libusb_init and the matching last libusb_exit; null outside that span,
// which the entry points that use it check for.
CableUsb* gUsb = nullptr;
std::mutex gInitLock;
int gInitCount = 0;
libusb_context gContext;

// The watcher thread: connect, announce the devices listed, follow plug events until the
// connection closes, report the remaining devices as gone, and start over.
void CableUsb::Watch() {
  bool listed = false;
  while (!stop_) {
    // A new client for each round, since a closed connection is not reused.
    zuno::cable::CableClient cable(socket_);
    const auto present = cable.Watch();
    if (present) {
      for (const auto& info : *present) Arrive(info);
    }
    // Done after the first attempt even when it found no emulator; otherwise the constructor would
    // sit out its full five seconds.
    if (!listed) {
      listed = true;
      std::lock_guard<std::mutex> lock(lock_);
      firstListDone_ = true;
      changed_.notify_all();
    }
    if (!present) {
      // No emulator yet: look again soon.
      std::this_thread::sleep_for(std::chrono::milliseconds(kWatchSliceMs));
      continue;
    }
    while (!stop_) {
      bool closed = false;
      const auto event = cable.NextPlugEvent(kWatchSliceMs, &closed);
      if (closed) break;
      // Nothing happened in this slice; go round to look at stop_ again.
      if (!event) continue;
      if (event->arrived) {
        Arrive(event->device);
      } else {
        Leave(event->device.number);
      }
    }
    // The emulator went away: its devices went with it.
    std::vector<uint32_t> numbers;
    {
      // Only the numbers are gathered under the lock, because Leave takes the lock itself.
      std::lock_guard<std::mutex> lock(lock_);
      for (auto& device : devices_) {
        if (!device->gone) numbers.push_back(device->info.number);
      }
    }
    for (uint32_t number : numbers) Leave(number);
  }
}

void CableUsb::Arrive(const zuno::cable::UsbDeviceInfo& info) {
  libusb_device* device;
  std::vector<int> handles;
  {
    std::lock_guard<std::mutex> lock(lock_);
    for (auto& known : devices_) {
      // Only a device still plugged counts as a duplicate. The number of one that left may come
      // back, and then gets a new struct.
      if (known->info.number == info.number && !known->gone) return;  // listed twice
    }
    auto fresh = std::make_unique<libusb_device>();
    fresh->info = info;
    fresh->bridge = std::make_shared<zbus::AdapterBridge>(socket_, info);
    device = fresh.get();
    devices_.push_back(std::move(fresh));
    // Taken under the lock that also covers adding the device: a callback registered before this
    // point is in the snapshot, and one registered after it finds the device by enumeration.
    handles = RegisteredHandles();
  }
  Queue(
      [this, device, handles] { DeliverTo(handles, device, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED); });
}

void CableUsb::Leave(uint32_t number) {
  libusb_device* device = nullptr;
  {
    std::lock_guard<std::mutex> lock(lock_);
    for (auto& known : devices_) {
      if (known->info.number == number && !known->gone) device = known.get();
    }
  }
  // Nothing to do for an unknown number. The exchange lets only one caller go on, so a departure
  // is reported once.
  if (device == nullptr || device->gone.exchange(true)) return;
  // What is in flight fails as a host controller fails it, before the device is reported
  // gone.
  device->bridge->Gone();
  std::vector<int> handles;
  {
    std::lock_guard<std::mutex> lock(lock_);
    handles = RegisteredHandles();
  }
  Queue([this, device, handles] { DeliverTo(handles, device, LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT); });
}

// Applies the event mask first, then the filters on the device descriptor: vendor at offset 8,
// product at 10, class at 4. Must be called without the lock, as it runs user code.
void CableUsb::Deliver(const Hotplug& hotplug, libusb_device* device, libusb_hotplug_event event) {
  if ((hotplug.events & event) == 0) return;
  const auto& d = device->info.deviceDescriptor;
  if (d.size() >= 18) {
    const int vendor = Le16At(&d[8]);
    const int product = Le16At(&d[10]);
    if (hotplug.vendorId != LIBUSB_HOTPLUG_MATCH_ANY && hotplug.vendorId != vendor) return;
    if (hotplug.productId != LIBUSB_HOTPLUG_MATCH_ANY && hotplug.productId != product) return;
    if (hotplug.deviceClass != LIBUSB_HOTPLUG_MATCH_ANY && hotplug.deviceClass != d[4]) return;
  }
  hotplug.callback(&gContext, device, event, hotplug.userData);
}

std::vector<int> CableUsb::RegisteredHandles() {
  std::vector<int> handles;
  for (const auto& entry : hotplugs_) handles.push_back(entry.first);
  return handles;
}

// Looks the handles up again at delivery time, so a callback deregistered while the event was
// queued is left out. The entries are copied, which lets the callbacks run without the lock.
void CableUsb::DeliverTo(const std::vector<int>& handles, libusb_device* device,
                         libusb_hotplug_event event) {
  std::vector<Hotplug> hotplugs;
  {
    std::lock_guard<std::mutex> lock(lock_);
    for (int handle : handles) {
      const auto it = hotplugs_.find(handle);
      if (it != hotplugs_.end()) hotplugs.push_back(it->second);
    }
  }
  for (const Hotplug& hotplug : hotplugs) Deliver(hotplug, device, event);
}

// Maps the bridge's USBD status to libusb's transfer status; anything not listed becomes a general
// error.
libusb_transfer_status StatusOf(const zbus::Answer& answer) {
  switch (answer.status) {
    case USBD_STATUS_SUCCESS: return LIBUSB_TRANSFER_COMPLETED;
    case USBD_STATUS_STALL_PID: return LIBUSB_TRANSFER_STALL;
    case USBD_STATUS_DEVICE_GONE: return LIBUSB_TRANSFER_NO_DEVICE;
    case USBD_STATUS_INVALID_PARAMETER: return LIBUSB_TRANSFER_OVERFLOW;
    default: return LIBUSB_TRANSFER_ERROR;
  }
}

// The one place where a transfer gets its outcome. The bridge's answer, a cancel and a missing
// device all end here, and the first to arrive wins.
void CableUsb::Complete(libusb_transfer* transfer, uint64_t id, libusb_transfer_status status,
                        const std::vector<uint8_t>& in) {
  {
    std::lock_guard<std::mutex> lock(lock_);
    const auto it = inFlight_.find(transfer);
    // The id matters when a struct is reused: if submission 7 was cancelled and the struct
    // submitted again as 8, a late answer for 7 finds 8 here and is dropped.
    if (it == inFlight_.end() || it->second.id != id) return;  // cancelled before
    // Removed before the callback is queued, so the callback can submit the same transfer again
    // without getting LIBUSB_ERROR_BUSY.
    inFlight_.erase(it);
    transfer->status = status;
    transfer->actual_length = 0;
    if (status == LIBUSB_TRANSFER_COMPLETED) {
      const bool control = transfer->type == LIBUSB_TRANSFER_TYPE_CONTROL;
      // A control buffer begins with the 8-byte setup packet; data follows it, and actual_length
      // counts the data only.
      unsigned char* data =
          control ? transfer->buffer + LIBUSB_CONTROL_SETUP_SIZE : transfer->buffer;
      const size_t room =
          control ? libusb_le16_to_cpu(libusb_control_transfer_get_setup(transfer)->wLength)
                  : static_cast<size_t>(transfer->length);
      if ((transfer->endpoint & LIBUSB_ENDPOINT_IN) != 0 ||
          (control && (transfer->buffer[0] & LIBUSB_ENDPOINT_IN) != 0)) {
        // Never more than the caller asked for: with wLength 18 and an answer of 8 bytes, 8 are
        // copied and actual_length is 8; an answer of 30 is cut to 18.
        const size_t n = std::min(room, in.size());
        if (n != 0) std::memcpy(data, in.data(), n);
        transfer->actual_length = static_cast<int>(n);
      } else {
        // A completed OUT transfer is reported as sent in full.
        transfer->actual_length = static_cast<int>(room);
      }
    }
    if (Tracing())
      std::fprintf(stderr, "cable-libusb: complete %p status %d length %d\n",
                   static_cast<void*>(transfer), status, transfer->actual_length);
    // Pushed directly instead of through Queue, which would lock lock_ a second time.
    due_.push_back([transfer] {
      // Read before the callback, which may free the transfer itself when the flag is not set;
      // afterwards the struct may no longer exist.
      const bool free = (transfer->flags & LIBUSB_TRANSFER_FREE_TRANSFER) != 0;
      transfer->callback(transfer);
      if (free) libusb_free_transfer(transfer);
    });
  }
  changed_.notify_all();
}

// Registers the transfer and hands it to the device's bridge; the outcome arrives later through
// Complete. An error returned here means that no callback will follow.
int CableUsb::Submit(libusb_transfer* transfer) {
  libusb_device* device = transfer->dev_handle->device;
  if (Tracing())
    std::fprintf(stderr, "cable-libusb: submit %p type %d endpoint 0x%02x length %d\n",
                 static_cast<void*>(transfer), transfer->type, transfer->endpoint,
                 transfer->length);
  uint64_t id;
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (inFlight_.count(transfer) != 0) return LIBUSB_ERROR_BUSY;
    id = nextId_++;
    // Entered before the bridge sees the request, because the answer may come at once on another
    // thread and Complete ignores transfers it cannot find.
    inFlight_[transfer] = InFlight{id, device};
  }
  auto done = [this, transfer, id](zbus::Answer answer) {
    Complete(transfer, id, StatusOf(answer), answer.in);
  };
  // A transfer refused here was never in flight.
  const auto refuse = [this, transfer](int error) {
    std::lock_guard<std::mutex> lock(lock_);
    inFlight_.erase(transfer);
    return error;
  };
  // A transfer to a device that left completes with that outcome in the next event handling,
  // as one that was in flight when it left: a bus driver that keeps the request pending on a
  // refused submission would wait for it forever.
  if (device->gone) {
    Complete(transfer, id, LIBUSB_TRANSFER_NO_DEVICE, {});
    return LIBUSB_SUCCESS;
  }
  switch (transfer->type) {
    case LIBUSB_TRANSFER_TYPE_CONTROL: {
      if (transfer->length < static_cast<int>(LIBUSB_CONTROL_SETUP_SIZE))
        return refuse(LIBUSB_ERROR_INVALID_PARAM);
      const libusb_control_setup* s = libusb_control_transfer_get_setup(transfer);
      zbus::Setup setup;
      setup.requestType = s->bmRequestType;
      setup.request = s->bRequest;
      setup.value = libusb_le16_to_cpu(s->wValue);
      setup.index = libusb_le16_to_cpu(s->wIndex);
      setup.length = libusb_le16_to_cpu(s->wLength);
      // The buffer must hold the setup packet and all its data: wLength 18 needs a length of at
      // least 8 + 18 = 26.
      if (LIBUSB_CONTROL_SETUP_SIZE + size_t{setup.length} > static_cast<size_t>(transfer->length))
        return refuse(LIBUSB_ERROR_INVALID_PARAM);
      std::vector<uint8_t> out;
      if ((setup.requestType & LIBUSB_ENDPOINT_IN) == 0) {
        const unsigned char* data = transfer->buffer + LIBUSB_CONTROL_SETUP_SIZE;
        // Copied, so the bridge has its own bytes to send. An IN request passes an empty vector.
        out.assign(data, data + setup.length);
      }
      device->bridge->Control(id, setup, std::move(out), done);
      return LIBUSB_SUCCESS;
    }
    case LIBUSB_TRANSFER_TYPE_BULK:
    case LIBUSB_TRANSFER_TYPE_INTERRUPT: {
      if (transfer->length < 0) return refuse(LIBUSB_ERROR_INVALID_PARAM);
      const auto length = static_cast<uint32_t>(transfer->length);
      std::vector<uint8_t> out;
      if ((transfer->endpoint & LIBUSB_ENDPOINT_IN) == 0)
        out.assign(transfer->buffer, transfer->buffer + length);
      device->bridge->Transfer(id, transfer->endpoint, length, std::move(out), done);
      return LIBUSB_SUCCESS;
    }
    default: return refuse(LIBUSB_ERROR_NOT_SUPPORTED);
  }
}

// Looks up the id, tells the bridge to drop the request, then completes it as cancelled. If the
// real answer gets in first, Complete finds no entry and the callback reports that answer, though
// this still returns success.
int CableUsb::Cancel(libusb_transfer* transfer) {
  uint64_t id;
  libusb_device* device;
  {
    std::lock_guard<std::mutex> lock(lock_);
    const auto it = inFlight_.find(transfer);
    if (it == inFlight_.end()) return LIBUSB_ERROR_NOT_FOUND;
    id = it->second.id;
    device = it->second.device;
  }
  device->bridge->Cancel(id);
  Complete(transfer, id, LIBUSB_TRANSFER_CANCELLED, {});
  return LIBUSB_SUCCESS;
}

// Sends the request and blocks until it is answered. It bypasses inFlight_ and due_, so it needs
// no thread in HandleEvents.
int CableUsb::ClearHalt(libusb_device* device, uint8_t endpoint) {
  if (device->gone) return LIBUSB_ERROR_NO_DEVICE;
  // CLEAR_FEATURE(ENDPOINT_HALT) to the endpoint, as the library sends it.
  zbus::Setup setup;
  setup.requestType =
      static_cast<uint8_t>(int{LIBUSB_ENDPOINT_OUT} | int{LIBUSB_REQUEST_TYPE_STANDARD} |
                           int{LIBUSB_RECIPIENT_ENDPOINT});
  setup.request = LIBUSB_REQUEST_CLEAR_FEATURE;
  setup.value = 0;  // ENDPOINT_HALT
  setup.index = endpoint;
  // Shared with the completion, so an answer that comes after the timeout still has a promise to
  // write to when this function has already returned.
  auto answer = std::make_shared<std::promise<zbus::Answer>>();
  uint64_t id;
  {
    std::lock_guard<std::mutex> lock(lock_);
    id = nextId_++;
  }
  device->bridge->Control(id, setup, {},
                          [answer](zbus::Answer a) { answer->set_value(std::move(a)); });
  auto future = answer->get_future();
  if (future.wait_for(kClearHaltWait) != std::future_status::ready) {
    device->bridge->Cancel(id);
    return LIBUSB_ERROR_TIMEOUT;
  }
  switch (StatusOf(future.get())) {
    case LIBUSB_TRANSFER_COMPLETED: return LIBUSB_SUCCESS;
    case LIBUSB_TRANSFER_STALL: return LIBUSB_ERROR_PIPE;
    case LIBUSB_TRANSFER_NO_DEVICE: return LIBUSB_ERROR_NO_DEVICE;
    default: return LIBUSB_ERROR_IO;
  }
}

// A configuration descriptor parsed into the library's structures, with the storage they
// point into.
struct ParsedConfig {
  // Its address is what callers hold and the key in gConfigs. `settings` is indexed by interface
  // and then setting, and `endpoints` the same way with a list for each setting.
  libusb_config_descriptor config{};
  std::vector<libusb_interface> interfaces;
  std::vector<std::vector<libusb_interface_descriptor>> settings;
  std::vector<std::vector<std::vector<libusb_endpoint_descriptor>>> endpoints;
};

std::mutex gConfigLock;
std::map<const libusb_config_descriptor*, std::unique_ptr<ParsedConfig>> gConfigs;

// Walks the raw descriptor chain and builds the interface, setting and endpoint tree. Returns null
// only if the configuration header is short or of another type; a chain that breaks off later
// keeps what was read until then.
std::unique_ptr<ParsedConfig> ParseConfig(const std::vector<uint8_t>& bytes) {
  if (bytes.size() < LIBUSB_DT_CONFIG_SIZE || bytes[1] != LIBUSB_DT_CONFIG) return nullptr;
  auto parsed = std::make_unique<ParsedConfig>();
  libusb_config_descriptor& c = parsed->config;
  c.bLength = bytes[0];
  c.bDescriptorType = bytes[1];
  c.wTotalLength = Le16At(&bytes[2]);
  c.bNumInterfaces = bytes[4];
  c.bConfigurationValue = bytes[5];
  c.iConfiguration = bytes[6];
  c.bmAttributes = bytes[7];
  c.MaxPower = bytes[8];
  // Neither the bytes held nor the declared total may be overrun, so the smaller one is the limit.
  const size_t end = std::min<size_t>(bytes.size(), c.wTotalLength);
  // Interfaces in the order their first setting appears; endpoints after their setting.
  std::vector<uint8_t> numbers;
  int current = -1;  // index into numbers of the setting being filled
  for (size_t at = bytes[0]; at + 2 <= end;) {
    const uint8_t length = bytes[at];
    // A length below 2 cannot cover the length and type bytes, and 0 would keep the loop in place
    // forever; a descriptor reaching past the end is cut off.
    if (length < 2 || at + length > end) break;
    if (bytes[at + 1] == LIBUSB_DT_INTERFACE && length >= LIBUSB_DT_INTERFACE_SIZE) {
      libusb_interface_descriptor d{};
      d.bLength = length;
      d.bDescriptorType = LIBUSB_DT_INTERFACE;
      d.bInterfaceNumber = bytes[at + 2];
      d.bAlternateSetting = bytes[at + 3];
      d.bNumEndpoints = bytes[at + 4];
      d.bInterfaceClass = bytes[at + 5];
      d.bInterfaceSubClass = bytes[at + 6];
      d.bInterfaceProtocol = bytes[at + 7];
      d.iInterface = bytes[at + 8];
      size_t slot = 0;
      while (slot < numbers.size() && numbers[slot] != d.bInterfaceNumber) ++slot;
      // A number seen for the first time opens a slot; further alternate settings join it.
      // Interfaces 0, 1, 1 give two slots, the second with two settings.
      if (slot == numbers.size()) {
        numbers.push_back(d.bInterfaceNumber);
        parsed->settings.emplace_back();
        parsed->endpoints.emplace_back();
      }
      parsed->settings[slot].push_back(d);
      // Grows together with `settings`, so the same index names a setting and its endpoint list.
      parsed->endpoints[slot].emplace_back();
      current = static_cast<int>(slot);
    } else if (bytes[at + 1] == LIBUSB_DT_ENDPOINT && length >= LIBUSB_DT_ENDPOINT_SIZE &&
               current >= 0) {
      libusb_endpoint_descriptor e{};
      e.bLength = length;
      e.bDescriptorType = LIBUSB_DT_ENDPOINT;
      e.bEndpointAddress = bytes[at + 2];
      e.bmAttributes = bytes[at + 3];
      e.wMaxPacketSize = Le16At(&bytes[at + 4]);
      e.bInterval = bytes[at + 6];
      parsed->endpoints[static_cast<size_t>(current)].back().push_back(e);
    }
    // Descriptors of other types are stepped over by their own length.
    at += length;
  }
  // Pointers last, once no vector grows any more.
  parsed->interfaces.resize(parsed->settings.size());
  for (size_t i = 0; i < parsed->settings.size(); ++i) {
    for (size_t s = 0; s < parsed->settings[i].size(); ++s) {
      auto& endpoints = parsed->endpoints[i][s];
      // The count found replaces the declared one, so a caller looping over bNumEndpoints stays
      // inside the array even when the chain was cut short.
      parsed->settings[i][s].bNumEndpoints = static_cast<uint8_t>(endpoints.size());
      parsed->settings[i][s].endpoint = endpoints.empty() ? nullptr : endpoints.data();
    }
    parsed->interfaces[i].altsetting = parsed->settings[i].data();
    parsed->interfaces[i].num_altsetting = static_cast<int>(parsed->settings[i].size());
  }
  c.bNumInterfaces = static_cast<uint8_t>(parsed->interfaces.size());
  c.interface = parsed->interfaces.empty() ? nullptr : parsed->interfaces.data();
  return parsed;
}

}  // namespace

extern "C" {

int LIBUSB_CALL libusb_init(libusb_context** ctx) {
  std::lock_guard<std::mutex> lock(gInitLock);
  // Only the first call creates the library object, and may block in its constructor until the
  // devices are listed; later calls just add to the count.
  if (gInitCount++ == 0) {
    const char* socket = std::getenv("ZUNO_EMULATOR");
    gUsb = new CableUsb(socket != nullptr ? socket : "");
  }
  if (ctx != nullptr) *ctx = &gContext;
  return LIBUSB_SUCCESS;
}

void LIBUSB_CALL libusb_exit(libusb_context*) {
  std::lock_guard<std::mutex> lock(gInitLock);
  // A call without a matching init is ignored. The last one destroys the devices too, so no
  // libusb_device pointer may be used after it.
  if (gInitCount == 0 || --gInitCount != 0) return;
  delete gUsb;
  gUsb = nullptr;
}

const char* LIBUSB_CALL libusb_strerror(int code) {
  switch (code) {
    case LIBUSB_SUCCESS: return "Success";
    case LIBUSB_ERROR_IO: return "Input/Output Error";
    case LIBUSB_ERROR_INVALID_PARAM: return "Invalid parameter";
    case LIBUSB_ERROR_NO_DEVICE: return "No such device (it may have been disconnected)";
    case LIBUSB_ERROR_NOT_FOUND: return "Entity not found";
    case LIBUSB_ERROR_BUSY: return "Resource busy";
    case LIBUSB_ERROR_TIMEOUT: return "Operation timed out";
    case LIBUSB_ERROR_PIPE: return "Pipe error";
    case LIBUSB_ERROR_NOT_SUPPORTED:
      return "Operation not supported or unimplemented on this platform";
    default: return "Other error";
  }
}

int LIBUSB_CALL libusb_hotplug_register_callback(libusb_context*, int events, int flags,
                                                 int vendor_id, int product_id, int dev_class,
                                                 libusb_hotplug_callback_fn cb_fn, void* user_data,
                                                 libusb_hotplug_callback_handle* callback_handle) {
  if (gUsb == nullptr || cb_fn == nullptr) return LIBUSB_ERROR_INVALID_PARAM;
  Hotplug hotplug{events, vendor_id, product_id, dev_class, cb_fn, user_data};
  int handle = 0;
  // With LIBUSB_HOTPLUG_ENUMERATE the callback runs inside this call, before *callback_handle is
  // written, so it must not rely on that value yet.
  const int result = gUsb->Register(hotplug, (flags & LIBUSB_HOTPLUG_ENUMERATE) != 0, &handle);
  if (callback_handle != nullptr) *callback_handle = handle;
  return result;
}

void LIBUSB_CALL libusb_hotplug_deregister_callback(
    libusb_context*, libusb_hotplug_callback_handle callback_handle) {
  if (gUsb != nullptr) gUsb->Deregister(callback_handle);
}

int LIBUSB_CALL libusb_handle_events(libusb_context*) {
  if (gUsb == nullptr) return LIBUSB_ERROR_INVALID_PARAM;
  return gUsb->HandleEvents(
      std::chrono::duration_cast<std::chrono::milliseconds>(kHandleEventsWait));
}

void LIBUSB_CALL libusb_interrupt_event_handler(libusb_context*) {
  if (gUsb != nullptr) gUsb->Interrupt();
}

int LIBUSB_CALL libusb_get_device_descriptor(libusb_device* dev,
                                             struct libusb_device_descriptor* desc) {
  const auto& d = dev->info.deviceDescriptor;
  // Guards the reads below, the last of which is d[17], the 18th byte.
  if (d.size() < LIBUSB_DT_DEVICE_SIZE) return LIBUSB_ERROR_IO;
  desc->bLength = d[0];
  desc->bDescriptorType = d[1];
  desc->bcdUSB = Le16At(&d[2]);
  desc->bDeviceClass = d[4];
  desc->bDeviceSubClass = d[5];
  desc->bDeviceProtocol = d[6];
  desc->bMaxPacketSize0 = d[7];
  desc->idVendor = Le16At(&d[8]);
  desc->idProduct = Le16At(&d[10]);
  desc->bcdDevice = Le16At(&d[12]);
  desc->iManufacturer = d[14];
  desc->iProduct = d[15];
  desc->iSerialNumber = d[16];
  desc->bNumConfigurations = d[17];
  return LIBUSB_SUCCESS;
}

int LIBUSB_CALL libusb_get_active_config_descriptor(libusb_device* dev,
                                                    struct libusb_config_descriptor** config) {
  auto parsed = ParseConfig(dev->info.configDescriptor);
  if (!parsed) return LIBUSB_ERROR_NOT_FOUND;
  *config = &parsed->config;
  std::lock_guard<std::mutex> lock(gConfigLock);
  // Moving the unique_ptr leaves the object where it is, so the pointer given to the caller stays
  // valid until libusb_free_config_descriptor.
  gConfigs[*config] = std::move(parsed);
  return LIBUSB_SUCCESS;
}

void LIBUSB_CALL libusb_free_config_descriptor(struct libusb_config_descriptor* config) {
  std::lock_guard<std::mutex> lock(gConfigLock);
  // A null or unknown pointer matches no key and is ignored.
  gConfigs.erase(config);
}

uint8_t LIBUSB_CALL libusb_get_bus_number(libusb_device* dev) {
  return dev->info.bus;
}

uint8_t LIBUSB_CALL libusb_get_port_number(libusb_device* dev) {
  return dev->info.port;
}

int LIBUSB_CALL libusb_open(libusb_device* dev, libusb_device_handle** dev_handle) {
  if (dev->gone) return LIBUSB_ERROR_NO_DEVICE;
  *dev_handle = new libusb_device_handle{dev};
  return LIBUSB_SUCCESS;
}

void LIBUSB_CALL libusb_close(libusb_device_handle* dev_handle) {
  // Frees the handle only; requests in flight go on, as their entries hold the device and not the
  // handle.
  delete dev_handle;
}

libusb_device* LIBUSB_CALL libusb_get_device(libusb_device_handle* dev_handle) {
  return dev_handle->device;
}

int LIBUSB_CALL libusb_clear_halt(libusb_device_handle* dev_handle, unsigned char endpoint) {
  if (gUsb == nullptr) return LIBUSB_ERROR_INVALID_PARAM;
  return gUsb->ClearHalt(dev_handle->device, endpoint);
}

struct libusb_transfer* LIBUSB_CALL libusb_alloc_transfer(int iso_packets) {
  if (iso_packets < 0) return nullptr;
  const size_t size = sizeof(libusb_transfer) +
                      sizeof(libusb_iso_packet_descriptor) * static_cast<size_t>(iso_packets);
  // Zeroed, so flags and pointers start out empty. The iso packet descriptors lie directly behind
  // the struct in the same block, and one free releases both.
  auto* transfer = static_cast<libusb_transfer*>(std::calloc(1, size));
  if (transfer != nullptr) transfer->num_iso_packets = iso_packets;
  return transfer;
}

void LIBUSB_CALL libusb_free_transfer(struct libusb_transfer* transfer) {
  if (transfer == nullptr) return;
  // With this flag the buffer must have come from malloc or its relatives, as it is released with
  // free.
  if ((transfer->flags & LIBUSB_TRANSFER_FREE_BUFFER) != 0) std::free(transfer->buffer);
  std::free(transfer);
}

int LIBUSB_CALL libusb_submit_transfer(struct libusb_transfer* transfer) {
  if (gUsb == nullptr || transfer == nullptr || transfer->dev_handle == nullptr)
    return LIBUSB_ERROR_INVALID_PARAM;
  return gUsb->Submit(transfer);
}

int LIBUSB_CALL libusb_cancel_transfer(struct libusb_transfer* transfer) {
  if (gUsb == nullptr || transfer == nullptr) return LIBUSB_ERROR_INVALID_PARAM;
  return gUsb->Cancel(transfer);
}

}  // extern "C"
