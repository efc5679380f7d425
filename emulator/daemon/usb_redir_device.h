// The adapter as a device on a real USB bus: one usbredir connection, on which a virtual
// machine's host controller (QEMU's usb-redir) plays the host and this side plays the
// device. What the device does is the same adapter model the cable serves, so faults,
// unplugs, decoys and the record stay scriptable through the control socket.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "emulator/model/adapter_model.h"
#include "emulator/model/usb_device.h"

struct usbredirparser;

namespace zuno::emu {

class UsbRedirDevice {
 public:
  // What the connection plays: the adapter itself (HID mode, then the boot-mode device it
  // re-enumerates as), or the decoy of the adapter's vendor with another product ID, which
  // is always in HID mode (the model must have been started with its decoys).
  enum class Role { kAdapter, kDecoy };
  using LogLine = std::function<void(const std::string&)>;

  // Takes over `fd`, a connected stream socket (non-blocking), and greets the peer.
  UsbRedirDevice(int fd, Role role, AdapterModel& model, LogLine log);
  ~UsbRedirDevice();
  UsbRedirDevice(const UsbRedirDevice&) = delete;
  UsbRedirDevice& operator=(const UsbRedirDevice&) = delete;

  int fd() const { return fd_; }
  bool closed() const { return fd_ < 0; }
  bool WantsWrite() const;

  // The socket is readable / writable.
  void Read(Micros now);
  void Write();
  // Brings the bus up to date with the model: a device that left or came back, a response
  // for a waiting bulk IN. Called after anything that may have changed the model.
  void Service(Micros now);

 private:
  struct PendingIn {
    uint64_t id = 0;
    uint8_t endpoint = 0;
    uint32_t capacity = 0;
  };
  struct Enumeration {
    Presence presence = Presence::kAbsent;
    uint64_t generation = 0;
    uint16_t hidProductId = 0;
    friend bool operator==(const Enumeration&, const Enumeration&) = default;
  };

  // The device as it is on the model now; absent while the model is off the bus.
  Enumeration Current(Micros now);
  UsbDeviceIdentity Identity(const Enumeration& e) const;
  void Connect(const Enumeration& e);
  void Disconnect();
  // The HID device of the model that this connection plays, if it is on the bus now.
  std::optional<HidDeviceInfo> HidDevice(Micros now);

  // Requests from the host.
  void OnHello();
  void OnReset();
  void OnSetConfiguration(uint64_t id, uint8_t configuration);
  void OnGetConfiguration(uint64_t id);
  void OnSetAltSetting(uint64_t id, uint8_t interface, uint8_t alt);
  void OnGetAltSetting(uint64_t id, uint8_t interface);
  void OnInterruptReceiving(uint64_t id, uint8_t endpoint, bool start);
  void OnControl(uint64_t id, const void* header, const uint8_t* data, int length);
  void OnBulk(uint64_t id, const void* header, const uint8_t* data, int length);
  void OnCancel(uint64_t id);
  void OnDisconnectAcknowledged();
  void AnswerIns(Micros now);
  void SendBulkAnswer(const PendingIn& in, uint8_t status, const std::vector<uint8_t>& data);
  void Drop(const char* why);
  void Log(const std::string& line) const;

  friend struct UsbRedirCallbacks;

  int fd_;
  Role role_;
  AdapterModel& model_;
  LogLine log_;
  usbredirparser* parser_ = nullptr;

  Micros now_ = 0;  // when the packets being read arrived
  bool helloDone_ = false;
  bool peerAcksDisconnect_ = false;
  bool awaitingDisconnectAck_ = false;
  std::optional<Enumeration> connected_;  // the device the host was told of
  std::optional<ControlEndpoint> endpoint0_;
  std::deque<PendingIn> ins_;  // bulk INs the host left waiting, oldest first
};

}  // namespace zuno::emu
