#include "emulator/daemon/daemon.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

#include "cable/cable_protocol.h"
#include "emulator/daemon/usb_redir_device.h"
#include "emulator/model/device_protocol.h"
#include "emulator/model/usb_device.h"

namespace zuno::emu {
namespace {

using cable::BodyReader;
using cable::BodyWriter;

volatile sig_atomic_t gStop = 0;
void OnSignal(int) {
  gStop = 1;
}

Micros Now() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

constexpr size_t kMaxHidReport = 1024;
constexpr size_t kMaxBulkOut = 64 * 1024;
// What one connection may hold in the emulator: its replies not yet taken by the host, and
// what it sent beyond the frame being read. Past these the emulator stops reading from it,
// so a host that sends without reading is held back by its own socket, not by our memory.
constexpr size_t kMaxOutbox = 1 << 20;
constexpr size_t kMaxInput = cable::kMaxFrameBody + 5;

struct Client {
  int fd = -1;
  cable::FrameReader reader;
  bool greeted = false;
  uint16_t version = 0;   // the cable version agreed in the greeting
  bool watching = false;  // a stream of plug events; it sends nothing more
  // Version 2: a request that came while a queued bulk IN waits, to be served after it
  // (only a cancel is served at once).
  std::optional<cable::Frame> held;
  uint64_t generation = 0;  // the boot-mode device generation this client has open; 0: none
  std::vector<uint8_t> outbox;

  // True while the connection may bring the next request: the one before is answered and
  // taken, and no whole frame waits unread.
  bool ReadyForRequest() const {
    return wait == Wait::kNone && !held && !watching && outbox.size() < kMaxOutbox;
  }
  // While a bulk IN request waits, a version 2 host may send the cancel of it.
  bool TakesCancel() const { return wait == Wait::kIn && version >= 2 && !held; }
  bool WantsInput() const {
    return (ReadyForRequest() || TakesCancel() || watching) && reader.Buffered() < kMaxInput;
  }
  // When the emulator has to look at this connection again without news from anywhere.
  std::optional<Micros> NextDeadline() const {
    std::optional<Micros> next;
    if (wait == Wait::kOutDone) next = waitUntil;
    if (in.active && (in.delivering || in.until)) {
      const Micros at = in.delivering ? in.deliverAt : *in.until;
      next = next ? std::min(*next, at) : at;
    }
    return next;
  }

  // The request being served: a bulk OUT still on the wire, or a bulk IN request (versions
  // 1 and 2), which `in` serves.
  enum class Wait { kNone, kOutDone, kIn } wait = Wait::kNone;
  Micros waitUntil = 0;  // kOutDone: when the OUT's last packet is through
  // A bulk IN waiting at the device. On versions 1 and 2 it is the request being served;
  // posted (version 3), it waits beside the connection's other requests, as an IN a host
  // leaves pending at a device waits beside its OUTs.
  struct InWait {
    bool active = false;
    bool posted = false;
    Micros askedAt = 0;
    uint32_t capacity = 0;
    std::optional<Micros> until;  // nullopt: until a packet, a cancel or the device leaves
    bool delivering = false;      // a response taken from the model, on its way over the wire
    Micros deliverAt = 0;
    std::vector<uint8_t> bytes;
  } in;
};

class Daemon {
 public:
  explicit Daemon(const DaemonOptions& o) : options_(o), model_(o.model, AdapterState{}) {}

  int Run();
  size_t ServeOffline(std::span<const uint8_t> stream);

 private:
  // A listening Unix socket on `path`, or -1 (said on standard error).
  int Listen(const std::string& path);
  void Accept();
  void AcceptUsbRedir(int listenFd, UsbRedirDevice::Role role,
                      std::unique_ptr<UsbRedirDevice>& device);
  void ReadFrom(Client& c);
  void Dispatch(Client& c, const cable::Frame& f);
  void Reply(Client& c, uint8_t type, const std::vector<uint8_t>& body);
  void ServiceWaits(Client& c, Micros now);
  void Serve(Client& c);
  void CancelIn(Client& c, std::span<const uint8_t> body);
  void StartIn(Client& c, bool posted, uint32_t capacity, std::optional<Micros> until, Micros now);
  // Answers the waiting bulk IN with a packet, or empty (a time-out, a cancel, an overflow,
  // the device gone).
  void EndIn(Client& c, std::optional<std::vector<uint8_t>> packet);
  void ServiceIn(Client& c, Micros now);
  // The device on the cable now, as version 2 describes it; nothing while it is off.
  std::optional<cable::UsbDeviceInfo> PresentDevice(Micros now);
  void NotifyPlugChanges(Micros now);
  bool HoldsDevice(const Client& c) {
    return c.generation != 0 && c.generation == model_.generation();
  }
  void Flush(Client& c);
  void SaveIfDirty();
  void Log(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

  DaemonOptions options_;
  AdapterModel model_;
  int listenFd_ = -1;
  std::vector<std::unique_ptr<Client>> clients_;
  // The adapter and its decoy on a virtual machine's bus: one connection each.
  int redirListenFd_ = -1;
  int redirDecoyListenFd_ = -1;
  std::unique_ptr<UsbRedirDevice> redir_;
  std::unique_ptr<UsbRedirDevice> redirDecoy_;
  Micros wireFreeAt_ = 0;
  bool quit_ = false;

  // Each enumeration of the device (its mode and generation) gets a new number and bus
  // address, and its own endpoint 0.
  struct Enumeration {
    Presence presence = Presence::kAbsent;
    uint64_t generation = 0;
    friend bool operator==(const Enumeration&, const Enumeration&) = default;
  };
  Enumeration enumeration_;
  uint32_t deviceNumber_ = 0;
  std::optional<ControlEndpoint> endpoint0_;
  std::optional<uint32_t> notifiedNumber_;  // the device watchers were last told of
};

std::optional<cable::UsbDeviceInfo> Daemon::PresentDevice(Micros now) {
  const Enumeration current{model_.presence(now), model_.generation()};
  if (current.presence == Presence::kAbsent) {
    enumeration_ = current;
    endpoint0_.reset();
    return std::nullopt;
  }
  const UsbDeviceIdentity identity{current.presence == Presence::kBoot,
                                   model_.state().serialNumber};
  if (!(current == enumeration_) || !endpoint0_) {
    enumeration_ = current;
    ++deviceNumber_;
    endpoint0_.emplace(identity);
  }
  cable::UsbDeviceInfo d;
  d.number = deviceNumber_;
  d.bus = 1;
  d.port = 1;
  d.address = static_cast<uint8_t>(1 + (deviceNumber_ - 1) % 127);
  d.deviceDescriptor = DeviceDescriptor(identity);
  d.configDescriptor = ConfigurationDescriptor(identity);
  d.serial = SerialText(identity);
  return d;
}

void Daemon::NotifyPlugChanges(Micros now) {
  if (std::none_of(clients_.begin(), clients_.end(),
                   [](const auto& c) { return c->fd >= 0 && c->watching; })) {
    return;
  }
  const auto device = PresentDevice(now);
  const std::optional<uint32_t> number =
      device ? std::optional<uint32_t>(device->number) : std::nullopt;
  if (number == notifiedNumber_) return;
  std::vector<uint8_t> events;
  if (notifiedNumber_) {
    BodyWriter w;
    w.U8(0).U32(*notifiedNumber_);
    const auto frame = cable::EncodeFrame(cable::kPlugEvent, w.body());
    events.insert(events.end(), frame.begin(), frame.end());
  }
  if (device) {
    BodyWriter w;
    w.U8(1);
    cable::WriteDeviceInfo(w, *device);
    const auto frame = cable::EncodeFrame(cable::kPlugEvent, w.body());
    events.insert(events.end(), frame.begin(), frame.end());
  }
  notifiedNumber_ = number;
  for (auto& c : clients_) {
    if (c->fd < 0 || !c->watching) continue;
    c->outbox.insert(c->outbox.end(), events.begin(), events.end());
    Flush(*c);
  }
}

void Daemon::CancelIn(Client& c, std::span<const uint8_t> body) {
  // A body byte 1: the host dropped the last IN's packet without its program taking it.
  if (!body.empty() && body[0] == 1) model_.ResponseDroppedUnread();
  const bool waiting = c.in.active;
  if (waiting) EndIn(c, std::nullopt);
  Reply(c, cable::kBulkInCancel, BodyWriter().U8(waiting ? 1 : 0).body());
}

void Daemon::EndIn(Client& c, std::optional<std::vector<uint8_t>> packet) {
  const uint8_t type = c.in.posted ? cable::kBulkInPost : cable::kBulkIn;
  if (!c.in.posted) c.wait = Client::Wait::kNone;
  c.in = Client::InWait{};
  BodyWriter w;
  if (packet) {
    w.U8(1).Bytes(*packet);
  } else {
    w.U8(0);
  }
  Reply(c, type, w.body());
}

void Daemon::StartIn(Client& c, bool posted, uint32_t capacity, std::optional<Micros> until,
                     Micros now) {
  c.in = Client::InWait{};
  c.in.active = true;
  c.in.posted = posted;
  c.in.askedAt = now;
  c.in.capacity = capacity;
  c.in.until = until;
  if (!posted) c.wait = Client::Wait::kIn;
}

void Daemon::Serve(Client& c) {
  // Requests are served in order; a version 2 host may have sent the next one (a queued
  // bulk IN after its OUT) before the one before was answered.
  for (int round = 0; round < 64 && c.fd >= 0; ++round) {
    bool progress = false;
    while (c.fd >= 0) {
      if (c.wait == Client::Wait::kNone && c.held) {
        cable::Frame f = std::move(*c.held);
        c.held.reset();
        Dispatch(c, f);
        progress = true;
        continue;
      }
      if (!c.ReadyForRequest() && !c.TakesCancel() && !c.watching) break;
      bool broken = false;
      auto frame = c.reader.Next(&broken);
      if (broken || (frame && c.watching)) {
        Log("closing a connection: %s",
            broken ? "broken frame" : "a request on a watching connection");
        ::close(c.fd);
        c.fd = -1;
        break;
      }
      if (!frame) break;
      progress = true;
      if (c.TakesCancel()) {
        if (frame->type == cable::kBulkInCancel) {
          CancelIn(c, frame->body);
        } else {
          c.held = std::move(*frame);
        }
        continue;
      }
      Dispatch(c, *frame);
    }
    if (c.fd < 0) return;
    const auto before = std::make_pair(c.wait, c.in.active);
    ServiceWaits(c, Now());
    if (!progress && std::make_pair(c.wait, c.in.active) == before) return;
  }
}

void Daemon::Log(const char* fmt, ...) {
  if (!options_.verbose) return;
  va_list args;
  va_start(args, fmt);
  std::fprintf(stderr, "zuno-adapter-emulator: ");
  std::vfprintf(stderr, fmt, args);
  std::fputc('\n', stderr);
  va_end(args);
}

int Daemon::Listen(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    std::fprintf(stderr, "zuno-adapter-emulator: socket path too long: %s\n", path.c_str());
    return -1;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  // A socket left behind by an emulator that did not end cleanly is replaced; any other
  // kind of file of that name is left alone.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, 16) != 0) {
    std::fprintf(stderr, "zuno-adapter-emulator: cannot listen on %s: %s\n", path.c_str(),
                 std::strerror(errno));
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

void Daemon::AcceptUsbRedir(int listenFd, UsbRedirDevice::Role role,
                            std::unique_ptr<UsbRedirDevice>& device) {
  for (;;) {
    const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    // A machine that connects again (QEMU reconnects after a restart) replaces the one
    // before: the device is unplugged from the old bus and plugged into the new one.
    device = std::make_unique<UsbRedirDevice>(
        fd, role, model_, [this](const std::string& line) { Log("%s", line.c_str()); });
    Log("a virtual machine's USB bus connected");
  }
}

void Daemon::Accept() {
  for (;;) {
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    auto c = std::make_unique<Client>();
    c->fd = fd;
    clients_.push_back(std::move(c));
    Log("client connected");
  }
}

void Daemon::Reply(Client& c, uint8_t type, const std::vector<uint8_t>& body) {
  const auto frame = cable::EncodeFrame(static_cast<uint8_t>(type | cable::kReplyFlag), body);
  c.outbox.insert(c.outbox.end(), frame.begin(), frame.end());
  Flush(c);
}

void Daemon::Flush(Client& c) {
  while (!c.outbox.empty() && c.fd >= 0) {
    const ssize_t n = ::send(c.fd, c.outbox.data(), c.outbox.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) {
      ::close(c.fd);
      c.fd = -1;
      return;
    }
    c.outbox.erase(c.outbox.begin(), c.outbox.begin() + n);
  }
}

void Daemon::ReadFrom(Client& c) {
  uint8_t buffer[65536];
  const ssize_t n = ::recv(c.fd, buffer, sizeof buffer, 0);
  if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return;
  if (n <= 0) {
    ::close(c.fd);
    c.fd = -1;
    return;
  }
  c.reader.Feed({buffer, static_cast<size_t>(n)});
}

void Daemon::Dispatch(Client& c, const cable::Frame& f) {
  const Micros now = Now();
  BodyReader r(f.body);
  BodyWriter w;
  auto drop = [&c, this](const char* why) {
    Log("closing a connection: %s", why);
    ::close(c.fd);
    c.fd = -1;
  };

  if (!c.greeted) {
    const auto magic = r.Bytes(sizeof cable::kHelloMagic);
    const uint16_t version = r.U16();
    if (f.type != cable::kHello || !r.ok() ||
        std::memcmp(magic.data(), cable::kHelloMagic, sizeof cable::kHelloMagic) != 0) {
      return drop("no greeting");
    }
    if (version < cable::kFirstProtocolVersion) return drop("no cable version in common");
    c.greeted = true;
    c.version = std::min(version, options_.cableVersion);
    w.U16(c.version);
    return Reply(c, f.type, w.body());
  }
  const bool v2 = c.version >= 2;

  switch (f.type) {
    case cable::kHidList: {
      const auto devices = model_.HidDevices(now);
      w.U32(static_cast<uint32_t>(devices.size()));
      for (const auto& d : devices) {
        w.U32(d.id).U16(d.vendorId).U16(d.productId).U8(d.writable ? 1 : 0);
        w.U16(static_cast<uint16_t>(d.path.size())).Text(d.path);
      }
      return Reply(c, f.type, w.body());
    }
    case cable::kHidWrite: {
      const uint32_t id = r.U32();
      const auto report = r.Rest();
      if (!r.ok() || report.size() > kMaxHidReport) return drop("bad HID write");
      const HidWriteResult result = model_.HidWrite(id, report, now);
      Log("HID report of %zu bytes to device %u", report.size(), id);
      w.U8(result == HidWriteResult::kOk         ? cable::kHidWriteOk
           : result == HidWriteResult::kNoDevice ? cable::kHidNoDevice
                                                 : cable::kHidAccessDenied);
      return Reply(c, f.type, w.body());
    }
    case cable::kUsbOpen: {
      const uint16_t vendor = r.U16();
      const uint16_t product = r.U16();
      if (!r.ok()) return drop("bad open");
      // One host at a time, as a claimed interface: another connection's open of the same
      // device is refused until that one closes or the device re-enumerates.
      const bool taken = std::any_of(clients_.begin(), clients_.end(), [&](const auto& other) {
        return other.get() != &c && other->fd >= 0 && other->generation != 0 &&
               other->generation == model_.generation();
      });
      const bool ok = vendor == kDeviceVendorId && product == kDeviceBootProductId &&
                      model_.BootDevicePresent(now) && !taken;
      if (ok) c.generation = model_.generation();
      if (taken) Log("open refused: another connection holds the boot-mode device");
      const bool busy = taken && vendor == kDeviceVendorId && product == kDeviceBootProductId &&
                        model_.BootDevicePresent(now);
      w.U8(ok ? cable::kUsbOpened : busy ? cable::kUsbOpenBusy : cable::kUsbOpenNoDevice);
      return Reply(c, f.type, w.body());
    }
    case cable::kUsbClose:
      c.generation = 0;
      w.U8(1);
      return Reply(c, f.type, w.body());
    case cable::kBulkOut: {
      const uint8_t endpoint = r.U8();
      r.U32();  // the host's timeout: an emulated OUT transfer never stalls
      const auto bytes = r.Rest();
      if (!r.ok() || bytes.size() > kMaxBulkOut) return drop("bad bulk OUT");
      const bool open = c.generation != 0 && c.generation == model_.generation();
      const bool ok = open && endpoint == kDeviceBulkOut && model_.BulkOut(bytes, now);
      if (!ok || !options_.wireModel) {
        w.U8(ok ? 1 : 0);
        return Reply(c, f.type, w.body());
      }
      wireFreeAt_ = WireCompletion(bytes.size(), std::max(now, wireFreeAt_));
      c.wait = Client::Wait::kOutDone;
      c.waitUntil = wireFreeAt_;
      return;
    }
    case cable::kBulkIn: {
      const uint8_t endpoint = r.U8();
      const uint32_t capacity = r.U32();
      const uint32_t timeoutMs = r.U32();
      if (!r.ok()) return drop("bad bulk IN");
      if (c.in.active) return drop("a bulk IN request while a posted one waits");
      if (!HoldsDevice(c) || endpoint != kDeviceBulkIn) {
        w.U8(0);
        return Reply(c, f.type, w.body());
      }
      return StartIn(c, false, capacity, now + Micros{timeoutMs} * 1000, now);
    }
    case cable::kBulkInPost: {
      if (c.version < 3) return drop("unknown message");
      const uint8_t endpoint = r.U8();
      const uint32_t capacity = r.U32();
      if (!r.ok()) return drop("bad bulk IN post");
      // One IN at a time, as one pipe of a device has one transfer in progress.
      if (c.in.active) return drop("a second bulk IN posted while one waits");
      if (!HoldsDevice(c) || endpoint != kDeviceBulkIn) {
        w.U8(0);
        return Reply(c, f.type, w.body());
      }
      return StartIn(c, true, capacity, std::nullopt, now);
    }
    case cable::kControl: {
      const std::string command(f.body.begin(), f.body.end());
      std::string answer;
      if (command == "quit") {
        quit_ = true;
        answer = "ok";
      } else {
        answer = model_.Control(command, now);
      }
      Log("control '%s' -> %s", command.c_str(), answer.substr(0, answer.find('\n')).c_str());
      return Reply(c, f.type, std::vector<uint8_t>(answer.begin(), answer.end()));
    }
    case cable::kUsbDevices: {
      if (!v2) return drop("unknown message");
      const auto device = PresentDevice(now);
      w.U32(device ? 1 : 0);
      if (device) cable::WriteDeviceInfo(w, *device);
      return Reply(c, f.type, w.body());
    }
    case cable::kControlTransfer: {
      if (!v2) return drop("unknown message");
      SetupPacket setup;
      setup.requestType = r.U8();
      setup.request = r.U8();
      setup.value = r.U16();
      setup.index = r.U16();
      setup.length = r.U16();
      r.U32();  // the host's timeout: endpoint 0 answers at once
      const auto out = r.Rest();
      if (!r.ok() || ((setup.requestType & 0x80) == 0 && out.size() != setup.length) ||
          ((setup.requestType & 0x80) != 0 && !out.empty())) {
        return drop("bad control transfer");
      }
      const bool present = HoldsDevice(c) && PresentDevice(now).has_value() && endpoint0_;
      if (!present) {
        w.U8(cable::kControlNoDevice);
        return Reply(c, f.type, w.body());
      }
      std::vector<uint8_t> in;
      const bool ok = endpoint0_->Answer(setup, out, &in);
      Log("control transfer %02x %02x %04x %04x %u -> %s", setup.requestType, setup.request,
          setup.value, setup.index, setup.length, ok ? "ok" : "stall");
      w.U8(ok ? cable::kControlOk : cable::kControlStall).Bytes(in);
      return Reply(c, f.type, w.body());
    }
    case cable::kWatch: {
      if (!v2) return drop("unknown message");
      // The answer says what is on the cable now; changes follow as plug events. Watchers
      // already there hear of any change first, so that all of them are told the same.
      NotifyPlugChanges(now);
      const auto device = PresentDevice(now);
      w.U32(device ? 1 : 0);
      if (device) cable::WriteDeviceInfo(w, *device);
      Reply(c, f.type, w.body());
      c.watching = true;
      notifiedNumber_ = device ? std::optional<uint32_t>(device->number) : std::nullopt;
      return;
    }
    case cable::kBulkInCancel:
      if (!v2) return drop("unknown message");
      return CancelIn(c, f.body);
    default: return drop("unknown message");
  }
}

void Daemon::ServiceWaits(Client& c, Micros now) {
  if (c.wait == Client::Wait::kOutDone && now >= c.waitUntil) {
    c.wait = Client::Wait::kNone;
    Reply(c, cable::kBulkOut, BodyWriter().U8(1).body());
  }
  ServiceIn(c, now);
}

void Daemon::ServiceIn(Client& c, Micros now) {
  if (!c.in.active) return;
  if (c.in.delivering) {
    if (now >= c.in.deliverAt) EndIn(c, std::move(c.in.bytes));
    return;
  }
  const bool open = HoldsDevice(c);
  std::optional<std::vector<uint8_t>> response;
  if (open) response = model_.TakeResponse(now);
  if (response) {
    // The host's buffer cannot take the packet: the transfer fails, as an overflow would.
    if (response->size() > c.in.capacity) return EndIn(c, std::nullopt);
    if (!options_.wireModel) return EndIn(c, std::move(response));
    const auto readyAt = std::max(now, c.in.askedAt);
    wireFreeAt_ = WireCompletion(response->size(), std::max(readyAt, wireFreeAt_));
    c.in.delivering = true;
    c.in.deliverAt = wireFreeAt_;
    c.in.bytes = std::move(*response);
    return ServiceIn(c, now);
  }
  if (!open || (c.in.until && now >= *c.in.until)) EndIn(c, std::nullopt);
}

void Daemon::SaveIfDirty() {
  if (!model_.TakeStateDirty()) return;
  std::string error;
  if (!SaveStateFile(options_.statePath, model_.state(), &error)) {
    std::fprintf(stderr, "zuno-adapter-emulator: %s\n", error.c_str());
  }
}

int Daemon::Run() {
  AdapterState state;
  std::string error;
  if (!LoadStateFile(options_.statePath, &state, &error)) {
    std::fprintf(stderr, "zuno-adapter-emulator: %s\n", error.c_str());
    return 1;
  }
  model_ = AdapterModel(options_.model, state);
  for (const std::string& command : options_.startupControls) {
    const std::string answer = model_.Control(command, Now());
    if (answer.rfind("ok", 0) != 0) {
      std::fprintf(stderr, "zuno-adapter-emulator: %s: %s\n", command.c_str(), answer.c_str());
      return 2;
    }
  }
  model_.TakeStateDirty();
  if (!SaveStateFile(options_.statePath, model_.state(), &error)) {
    std::fprintf(stderr, "zuno-adapter-emulator: %s\n", error.c_str());
    return 1;
  }
  listenFd_ = Listen(options_.socketPath);
  if (listenFd_ < 0) return 1;
  if (!options_.usbRedirPath.empty()) {
    redirListenFd_ = Listen(options_.usbRedirPath);
    if (redirListenFd_ < 0) return 1;
  }
  if (!options_.usbRedirDecoyPath.empty()) {
    redirDecoyListenFd_ = Listen(options_.usbRedirDecoyPath);
    if (redirDecoyListenFd_ < 0) return 1;
  }
  // The wire model times transfers to the microsecond; the kernel's default timer slack
  // (50 us) would add to every one of them.
  if (options_.wireModel) ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);

  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  Log("serving on %s", options_.socketPath.c_str());
  if (options_.readyFd >= 0) {
    static const char kReady[] = "ready\n";
    [[maybe_unused]] const ssize_t n = ::write(options_.readyFd, kReady, sizeof kReady - 1);
    ::close(options_.readyFd);
  }
  if (options_.releaseStderrWhenReady) {
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
      ::dup2(null, 2);
      ::close(null);
    }
  }

  std::vector<pollfd> fds;
  while (!gStop && !quit_) {
    Micros now = Now();
    for (auto& c : clients_) {
      if (c->fd >= 0) Serve(*c);
    }
    // Another connection's request (an unplug) may have ended an IN served before it.
    for (auto& c : clients_) {
      if (c->fd >= 0 && c->in.active) ServiceIn(*c, Now());
    }
    NotifyPlugChanges(Now());
    for (auto* device : {&redir_, &redirDecoy_}) {
      if (*device && (*device)->closed()) device->reset();
      if (*device) (*device)->Service(Now());
    }
    std::erase_if(clients_, [](const auto& c) { return c->fd < 0; });
    SaveIfDirty();

    now = Now();
    Micros wake = now + 1'000'000;
    if (auto next = model_.NextEventAt(now)) wake = std::min(wake, *next);
    for (const auto& c : clients_) {
      if (const auto at = c->NextDeadline()) wake = std::min(wake, *at);
    }
    const Micros waitMicros = std::max<Micros>(0, wake - now);
    // Microsecond timeouts: the wire model's transfers end between milliseconds.
    const timespec timeout{static_cast<time_t>(waitMicros / 1'000'000),
                           static_cast<long>(waitMicros % 1'000'000) * 1000};

    fds.clear();
    fds.push_back({listenFd_, POLLIN, 0});
    for (const auto& c : clients_) {
      short events = c->WantsInput() ? POLLIN : 0;
      if (!c->outbox.empty()) events |= POLLOUT;
      fds.push_back({c->fd, events, 0});
    }
    // The virtual machine's side: its two listeners and connections after the clients.
    const size_t redirAt = fds.size();
    fds.push_back({redirListenFd_, POLLIN, 0});
    fds.push_back({redirDecoyListenFd_, POLLIN, 0});
    for (const auto* device : {&redir_, &redirDecoy_}) {
      const bool open = *device && !(*device)->closed();
      fds.push_back(
          {open ? (*device)->fd() : -1,
           static_cast<short>(open ? POLLIN | ((*device)->WantsWrite() ? POLLOUT : 0) : 0), 0});
    }
    const int ready = ::ppoll(fds.data(), fds.size(), &timeout, nullptr);
    if (ready < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "zuno-adapter-emulator: poll: %s\n", std::strerror(errno));
      break;
    }
    if (fds[0].revents & POLLIN) Accept();
    if (fds[redirAt].revents & POLLIN) {
      AcceptUsbRedir(redirListenFd_, UsbRedirDevice::Role::kAdapter, redir_);
    }
    if (fds[redirAt + 1].revents & POLLIN) {
      AcceptUsbRedir(redirDecoyListenFd_, UsbRedirDevice::Role::kDecoy, redirDecoy_);
    }
    {
      size_t i = redirAt + 2;
      for (auto* device : {&redir_, &redirDecoy_}) {
        const short events = fds[i++].revents;
        if (!*device || (*device)->closed() || events == 0) continue;
        if (events & POLLOUT) (*device)->Write();
        if (events & (POLLIN | POLLHUP | POLLERR)) (*device)->Read(Now());
      }
    }
    for (size_t i = 1; i < redirAt; ++i) {
      Client& c = *clients_[i - 1];
      if (fds[i].revents & POLLOUT) Flush(c);
      if (c.fd < 0) continue;
      if (fds[i].revents & POLLIN) {
        ReadFrom(c);
      } else if (fds[i].revents & (POLLHUP | POLLERR)) {
        // Gone while we were not reading from it: nothing it sent can be answered.
        ::close(c.fd);
        c.fd = -1;
      }
    }
  }

  for (auto& c : clients_) {
    if (c->fd >= 0) ::close(c->fd);
  }
  ::close(listenFd_);
  ::unlink(options_.socketPath.c_str());
  redir_.reset();
  redirDecoy_.reset();
  for (const auto& [fd, path] : {std::pair{redirListenFd_, options_.usbRedirPath},
                                 std::pair{redirDecoyListenFd_, options_.usbRedirDecoyPath}}) {
    if (fd < 0) continue;
    ::close(fd);
    ::unlink(path.c_str());
  }
  model_.TakeStateDirty();
  if (!SaveStateFile(options_.statePath, model_.state(), &error)) {
    std::fprintf(stderr, "zuno-adapter-emulator: %s\n", error.c_str());
    return 1;
  }
  Log("stopped");
  return 0;
}

size_t Daemon::ServeOffline(std::span<const uint8_t> stream) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends) != 0) return 0;
  auto c = std::make_unique<Client>();
  c->fd = ends[0];
  clients_.push_back(std::move(c));
  Client& client = *clients_.back();
  client.reader.Feed(stream);
  size_t frames = 0;
  while (client.fd >= 0) {
    bool broken = false;
    auto frame = client.reader.Next(&broken);
    if (broken || !frame) break;
    Dispatch(client, *frame);
    ++frames;
    // The host would wait; here the wait ends at once, at its deadline.
    for (int pass = 0; pass < 3 && client.fd >= 0; ++pass) {
      const auto at = client.NextDeadline();
      if (!at) break;
      ServiceWaits(client, std::max(Now(), *at));
    }
    client.wait = Client::Wait::kNone;
    client.in = Client::InWait{};
    client.outbox.clear();  // nobody reads the replies
  }
  if (client.fd >= 0) ::close(client.fd);
  ::close(ends[1]);
  clients_.clear();
  return frames;
}

}  // namespace

size_t ServeStreamOffline(const DaemonOptions& options, std::span<const uint8_t> stream) {
  Daemon daemon(options);
  return daemon.ServeOffline(stream);
}

int RunDaemon(const DaemonOptions& options) {
  Daemon daemon(options);
  return daemon.Run();
}

}  // namespace zuno::emu
