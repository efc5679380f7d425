/*
 * Plays one USB device to a usbredir host over a stream socket, with the device's behaviour taken
 * from the adapter model. Incoming bytes go from Read through the parser to static callbacks,
 * which hand each request to an On... handler; answers are queued in the parser and leave when
 * Write flushes them. Service compares what the host was last told (connected_) with what the
 * model shows now, and sends a disconnect or a connect when they differ. Bulk INs wait in ins_
 * until the model has a response for them. No device is announced before the host's hello has
 * arrived, because the host's capabilities decide how a disconnect is handled.
 */
#include "emulator/daemon/usb_redir_device.h"

#include <sys/socket.h>
#include <unistd.h>
#include <usbredirparser.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "emulator/model/device_protocol.h"

namespace zuno::emu {

namespace {

// Bit 7 of a USB endpoint address marks the IN direction, so this is endpoint 1 IN.
constexpr uint8_t kHidInterruptIn = 0x81;
constexpr uint8_t kHidInterruptInterval = 10;  // ms, as the endpoint descriptor says
constexpr uint16_t kInterruptPacketBytes = 8;
constexpr uint16_t kBulkPacketBytes = 64;
constexpr uint16_t kControlPacketBytes = 64;
// Goes out as device_version_bcd, so the digits are read as BCD: 0x0100 is release 1.00.
constexpr uint16_t kDeviceRelease = 0x0100;
// The largest bulk OUT taken in one transfer: a request packet is at most 8 KiB.
constexpr int kMaxBulkOut = 64 * 1024;

// usbredir numbers endpoint slots 0-15 for OUT and 16-31 for IN.
int EndpointSlot(uint8_t endpoint) {
  // The direction bit moves from bit 7 to bit 4 and the endpoint number stays in the low four
  // bits: 0x81 gives 0x10 | 1 = 17, and 0x02 gives 2.
  return ((endpoint & 0x80) >> 3) | (endpoint & 0x0F);
}

}  // namespace

// The parser's callbacks, each handing on to the device its `priv` names.
struct UsbRedirCallbacks {
  // The constructor stores `this` as priv. The device can be neither copied nor assigned, and its
  // destructor destroys the parser, so the pointer stays good for as long as the parser can call
  // back.
  static UsbRedirDevice& Of(void* priv) { return *static_cast<UsbRedirDevice*>(priv); }

  // The parser expects a positive byte count, 0 for "nothing now, try again later" and -1 for a
  // dead connection. A recv that returns 0 means the peer closed its end, so it must become -1:
  // passed on as 0 it would look like an idle socket. errno is looked at only when n is negative,
  // since recv does not set it otherwise.
  static int Read(void* priv, uint8_t* data, int count) {
    UsbRedirDevice& d = Of(priv);
    if (d.fd_ < 0) return -1;
    for (;;) {
      const ssize_t n = ::recv(d.fd_, data, static_cast<size_t>(count), 0);
      if (n > 0) return static_cast<int>(n);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
      return -1;  // the host closed the connection, or it broke
    }
  }
  // Returning 0 when the socket is full leaves the data queued in the parser, so WantsWrite stays
  // true and a later Write goes on from there. MSG_NOSIGNAL turns a write to a closed peer into an
  // error return; without it SIGPIPE would by default end the whole process.
  static int Write(void* priv, uint8_t* data, int count) {
    UsbRedirDevice& d = Of(priv);
    if (d.fd_ < 0) return -1;
    for (;;) {
      const ssize_t n = ::send(d.fd_, data, static_cast<size_t>(count), MSG_NOSIGNAL);
      if (n >= 0) return static_cast<int>(n);
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
      return -1;
    }
  }
  // Lower levels are more severe in usbredir, so this lets errors and warnings through and drops
  // info and debug chatter.
  static void Log(void* priv, int level, const char* msg) {
    if (level <= usbredirparser_warning) Of(priv).Log(std::string("usbredir: ") + msg);
  }
  static void Hello(void* priv, usb_redir_hello_header*) { Of(priv).OnHello(); }
  static void Reset(void* priv) { Of(priv).OnReset(); }
  static void SetConfiguration(void* priv, uint64_t id, usb_redir_set_configuration_header* h) {
    Of(priv).OnSetConfiguration(id, h->configuration);
  }
  static void GetConfiguration(void* priv, uint64_t id) { Of(priv).OnGetConfiguration(id); }
  static void SetAltSetting(void* priv, uint64_t id, usb_redir_set_alt_setting_header* h) {
    Of(priv).OnSetAltSetting(id, h->interface, h->alt);
  }
  static void GetAltSetting(void* priv, uint64_t id, usb_redir_get_alt_setting_header* h) {
    Of(priv).OnGetAltSetting(id, h->interface);
  }
  static void StartInterrupt(void* priv, uint64_t id,
                             usb_redir_start_interrupt_receiving_header* h) {
    Of(priv).OnInterruptReceiving(id, h->endpoint, true);
  }
  static void StopInterrupt(void* priv, uint64_t id, usb_redir_stop_interrupt_receiving_header* h) {
    Of(priv).OnInterruptReceiving(id, h->endpoint, false);
  }
  // The packet data belongs to the callback, which frees it once the handler returns. OnControl
  // must therefore use or copy the bytes before it returns and must not keep the pointer.
  static void Control(void* priv, uint64_t id, usb_redir_control_packet_header* h, uint8_t* data,
                      int length) {
    UsbRedirDevice& d = Of(priv);
    d.OnControl(id, h, data, length);
    if (data != nullptr) usbredirparser_free_packet_data(d.parser_, data);
  }
  // Same ownership as for control packets: the data is gone after OnBulk, so a handler that wants
  // to put off an OUT would have to copy it first.
  static void Bulk(void* priv, uint64_t id, usb_redir_bulk_packet_header* h, uint8_t* data,
                   int length) {
    UsbRedirDevice& d = Of(priv);
    d.OnBulk(id, h, data, length);
    if (data != nullptr) usbredirparser_free_packet_data(d.parser_, data);
  }
  // The adapter has no isochronous endpoint and no interrupt OUT: whatever comes for one is
  // refused, and its data freed.
  template <typename Header, auto send>
  static void Refuse(void* priv, uint64_t id, Header* h, uint8_t* data, int) {
    UsbRedirDevice& d = Of(priv);
    // Starting from a copy of the host's header keeps the endpoint and the other fields the host
    // matches the answer by; the status and the length are all that change. `send` is a template
    // argument, so one body serves each packet type with its own send function.
    Header answer = *h;
    answer.status = usb_redir_inval;
    answer.length = 0;
    send(d.parser_, id, &answer, nullptr, 0);
    if (data != nullptr) usbredirparser_free_packet_data(d.parser_, data);
  }
  // A stream request is answered with a stream status, not with a packet, and so needs its own
  // refusal. Naming the endpoint tells the host which stream failed.
  static void StartIso(void* priv, uint64_t id, usb_redir_start_iso_stream_header* h) {
    usb_redir_iso_stream_status_header status{};
    status.status = usb_redir_inval;
    status.endpoint = h->endpoint;
    usbredirparser_send_iso_stream_status(Of(priv).parser_, id, &status);
  }
  static void StopIso(void* priv, uint64_t id, usb_redir_stop_iso_stream_header* h) {
    usb_redir_iso_stream_status_header status{};
    status.status = usb_redir_inval;
    status.endpoint = h->endpoint;
    usbredirparser_send_iso_stream_status(Of(priv).parser_, id, &status);
  }
  static void AllocStreams(void* priv, uint64_t id, usb_redir_alloc_bulk_streams_header* h) {
    usb_redir_bulk_streams_status_header status{};
    status.endpoints = h->endpoints;
    status.status = usb_redir_inval;
    usbredirparser_send_bulk_streams_status(Of(priv).parser_, id, &status);
  }
  static void FreeStreams(void* priv, uint64_t id, usb_redir_free_bulk_streams_header* h) {
    usb_redir_bulk_streams_status_header status{};
    status.endpoints = h->endpoints;
    status.status = usb_redir_inval;
    usbredirparser_send_bulk_streams_status(Of(priv).parser_, id, &status);
  }
  // Never offered (the capability is not advertised): refused should a host ask anyway.
  template <typename Header>
  static void RefuseBulkReceiving(void* priv, uint64_t id, Header* h) {
    usb_redir_bulk_receiving_status_header status{};
    status.stream_id = h->stream_id;
    status.endpoint = h->endpoint;
    status.status = usb_redir_inval;
    usbredirparser_send_bulk_receiving_status(Of(priv).parser_, id, &status);
  }
  static void Cancel(void* priv, uint64_t id) { Of(priv).OnCancel(id); }
  static void DisconnectAck(void* priv) { Of(priv).OnDisconnectAcknowledged(); }
  static void FilterReject(void*) {}
  // The parser hands ownership of the rule array to this callback, so the rules are freed even
  // though they are not used.
  static void FilterFilter(void*, usbredirfilter_rule* rules, int) { std::free(rules); }
};

// Takes ownership of fd at once, so even the early return for a missing parser closes it, through
// Drop. After that fd_ is -1, which is also what keeps Read and Service from touching the null
// parser.
UsbRedirDevice::UsbRedirDevice(int fd, Role role, AdapterModel& model, LogLine log)
    : fd_(fd), role_(role), model_(model), log_(std::move(log)) {
  parser_ = usbredirparser_create();
  if (parser_ == nullptr) {
    Drop("no memory for a usbredir parser");
    return;
  }
  using C = UsbRedirCallbacks;
  // The callbacks and priv are filled in before usbredirparser_init, which may already log through
  // them.
  parser_->priv = this;
  parser_->log_func = C::Log;
  parser_->read_func = C::Read;
  parser_->write_func = C::Write;
  parser_->hello_func = C::Hello;
  parser_->reset_func = C::Reset;
  parser_->set_configuration_func = C::SetConfiguration;
  parser_->get_configuration_func = C::GetConfiguration;
  parser_->set_alt_setting_func = C::SetAltSetting;
  parser_->get_alt_setting_func = C::GetAltSetting;
  parser_->start_iso_stream_func = C::StartIso;
  parser_->stop_iso_stream_func = C::StopIso;
  parser_->start_interrupt_receiving_func = C::StartInterrupt;
  parser_->stop_interrupt_receiving_func = C::StopInterrupt;
  parser_->alloc_bulk_streams_func = C::AllocStreams;
  parser_->free_bulk_streams_func = C::FreeStreams;
  parser_->cancel_data_packet_func = C::Cancel;
  parser_->control_packet_func = C::Control;
  parser_->bulk_packet_func = C::Bulk;
  parser_->iso_packet_func = C::Refuse<usb_redir_iso_packet_header, usbredirparser_send_iso_packet>;
  parser_->interrupt_packet_func =
      C::Refuse<usb_redir_interrupt_packet_header, usbredirparser_send_interrupt_packet>;
  parser_->filter_reject_func = C::FilterReject;
  parser_->filter_filter_func = C::FilterFilter;
  parser_->device_disconnect_ack_func = C::DisconnectAck;
  parser_->start_bulk_receiving_func =
      C::RefuseBulkReceiving<usb_redir_start_bulk_receiving_header>;
  parser_->stop_bulk_receiving_func = C::RefuseBulkReceiving<usb_redir_stop_bulk_receiving_header>;

  // QEMU's xHCI takes a redirected device only from a peer with the 64-bit ids, 32-bit
  // bulk lengths and endpoint packet sizes.
  uint32_t caps[USB_REDIR_CAPS_SIZE] = {};
  usbredirparser_caps_set_cap(caps, usb_redir_cap_connect_device_version);
  // Offering this lets a host that has it too confirm a disconnect; OnHello looks up whether it
  // does.
  usbredirparser_caps_set_cap(caps, usb_redir_cap_device_disconnect_ack);
  usbredirparser_caps_set_cap(caps, usb_redir_cap_ep_info_max_packet_size);
  usbredirparser_caps_set_cap(caps, usb_redir_cap_64bits_ids);
  usbredirparser_caps_set_cap(caps, usb_redir_cap_32bits_bulk_length);
  // init queues this side's hello along with the capabilities, and the Write below sends it
  // without waiting for the host to speak first. The flag marks this end as the one that has the
  // USB device.
  usbredirparser_init(parser_, "zuno-adapter-emulator", caps, USB_REDIR_CAPS_SIZE,
                      usbredirparser_fl_usb_host);
  Write();
}

UsbRedirDevice::~UsbRedirDevice() {
  if (parser_ != nullptr) usbredirparser_destroy(parser_);
  if (fd_ >= 0) ::close(fd_);
}

// Tells an event loop whether to wait for the socket to become writable. It also covers a dropped
// connection and a parser that could not be created, so Write needs no checks of its own.
bool UsbRedirDevice::WantsWrite() const {
  return fd_ >= 0 && parser_ != nullptr && usbredirparser_has_data_to_write(parser_) > 0;
}

void UsbRedirDevice::Log(const std::string& line) const {
  if (log_) log_((role_ == Role::kAdapter ? "usb-redir: " : "usb-redir decoy: ") + line);
}

// Ends the connection but leaves the parser alive until the destructor. connected_, endpoint0_ and
// ins_ are cleared together, as in Disconnect, so nothing is left that describes a device the host
// no longer sees. From here closed() is true, and Read, Write and Service do nothing.
void UsbRedirDevice::Drop(const char* why) {
  Log(std::string("closing the connection: ") + why);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  connected_.reset();
  endpoint0_.reset();
  ins_.clear();
}

void UsbRedirDevice::Read(Micros now) {
  if (fd_ < 0) return;
  // The parser's callbacks carry no time, so it is stored before parsing starts; OnControl and
  // OnBulk pass now_ on to the model.
  now_ = now;
  const int r = usbredirparser_do_read(parser_);
  if (r == usbredirparser_read_io_error) return Drop("the host went away");
  if (r == usbredirparser_read_parse_error) return Drop("a packet that does not parse");
  // The packets just parsed may have changed the model: a report can send the adapter off the bus,
  // and a bulk OUT can make a response ready. Service passes this on at once and also flushes the
  // answers the handlers queued.
  Service(now);
}

void UsbRedirDevice::Write() {
  if (!WantsWrite()) return;
  if (usbredirparser_do_write(parser_) == usbredirparser_write_io_error) {
    Drop("the host does not take what is sent");
  }
}

// Skips devices of other vendors, then keeps the one whose product matches the role. The
// comparison of two booleans does both cases: for the adapter role the product must be the
// adapter's, for the decoy role it must not be.
std::optional<HidDeviceInfo> UsbRedirDevice::HidDevice(Micros now) {
  for (const HidDeviceInfo& d : model_.HidDevices(now)) {
    if (d.vendorId != kDeviceVendorId) continue;
    const bool adapter = d.productId == kDeviceHidProductId;
    if (adapter == (role_ == Role::kAdapter)) return d;
  }
  return std::nullopt;
}

// Builds the value Service compares to decide whether the host must see a new device. The
// generation matters when the adapter leaves and returns in the same mode between two calls:
// {kBoot, 3} and {kBoot, 4} differ, so the host still sees a disconnect and a connect. An absent
// adapter and the decoy use generation 0, so the adapter's own comings and goings do not
// re-enumerate the decoy.
UsbRedirDevice::Enumeration UsbRedirDevice::Current(Micros now) {
  if (role_ == Role::kDecoy) {
    const auto decoy = HidDevice(now);
    return {decoy ? Presence::kHid : Presence::kAbsent, 0,
            decoy ? decoy->productId : kDeviceHidProductId};
  }
  const Presence presence = model_.presence(now);
  return {presence, presence == Presence::kAbsent ? 0 : model_.generation(), kDeviceHidProductId};
}

// The serial number is read when a device is connected and is not part of Enumeration, so changing
// it in the model shows at the next connect. For the decoy the XOR gives a different but
// repeatable number: 0x03E8 becomes 0x59B2.
UsbDeviceIdentity UsbRedirDevice::Identity(const Enumeration& e) const {
  UsbDeviceIdentity identity{e.presence == Presence::kBoot, model_.state().serialNumber,
                             e.hidProductId};
  // The decoy is a device of its own, not a second adapter.
  if (role_ == Role::kDecoy) identity.serialNumber ^= 0x5A5A;
  return identity;
}

// Announces the device in the order usbredir asks for: interfaces and endpoints first,
// device_connect last, as the host sets the device up from what it already holds when that message
// arrives. connected_ and endpoint0_ are set together here, and OnBulk relies on having both or
// neither.
void UsbRedirDevice::Connect(const Enumeration& e) {
  const UsbDeviceIdentity identity = Identity(e);
  endpoint0_.emplace(identity);
  connected_ = e;

  usb_redir_interface_info_header interfaces{};
  interfaces.interface_count = 1;
  interfaces.interface[0] = 0;
  // USB class 0xFF is vendor-specific and 0x03 is HID, so the host's HID driver claims the device
  // in HID mode but not in boot mode.
  interfaces.interface_class[0] = identity.bootMode ? 0xFF : 0x03;
  usbredirparser_send_interface_info(parser_, &interfaces);

  usb_redir_ep_info_header endpoints{};
  // Zero is the value of usb_redir_type_control, so slots left at their initial zero would claim
  // to be control endpoints. All 32 are marked invalid first and the real ones filled in after.
  std::fill(std::begin(endpoints.type), std::end(endpoints.type),
            static_cast<uint8_t>(usb_redir_type_invalid));
  auto endpoint = [&endpoints](uint8_t address, uint8_t type, uint8_t interval,
                               uint16_t maxPacket) {
    const int slot = EndpointSlot(address);
    endpoints.type[slot] = type;
    endpoints.interval[slot] = interval;
    endpoints.interface[slot] = 0;
    endpoints.max_packet_size[slot] = maxPacket;
  };
  endpoint(0x00, usb_redir_type_control, 0, kControlPacketBytes);
  endpoint(0x80, usb_redir_type_control, 0, kControlPacketBytes);
  if (identity.bootMode) {
    endpoint(kDeviceBulkOut, usb_redir_type_bulk, 0, kBulkPacketBytes);
    endpoint(kDeviceBulkIn, usb_redir_type_bulk, 0, kBulkPacketBytes);
  } else {
    endpoint(kHidInterruptIn, usb_redir_type_interrupt, kHidInterruptInterval,
             kInterruptPacketBytes);
  }
  usbredirparser_send_ep_info(parser_, &endpoints);

  // The announcement is read out of the descriptor for the same identity endpoint0_ was given, so
  // the two need not be kept in step by hand. Bytes 4 to 6 hold class, subclass and protocol; the
  // IDs follow as little-endian pairs, so 0x92, 0x1A gives 0x1A92.
  const auto descriptor = DeviceDescriptor(identity);
  usb_redir_device_connect_header device{};
  device.speed = usb_redir_speed_full;
  device.device_class = descriptor[4];
  device.device_subclass = descriptor[5];
  device.device_protocol = descriptor[6];
  device.vendor_id = static_cast<uint16_t>(descriptor[8] | descriptor[9] << 8);
  device.product_id = static_cast<uint16_t>(descriptor[10] | descriptor[11] << 8);
  device.device_version_bcd = kDeviceRelease;
  usbredirparser_send_device_connect(parser_, &device);
  Log(std::string("connected as ") + (identity.bootMode ? "the boot-mode device" : "a HID device"));
}

// Waits for an acknowledgement only if the host said it sends one; otherwise
// awaitingDisconnectAck_ would stay set and Service would not connect a device again.
void UsbRedirDevice::Disconnect() {
  // The host controller fails whatever the device still had in hand; nothing is answered.
  usbredirparser_send_device_disconnect(parser_);
  awaitingDisconnectAck_ = peerAcksDisconnect_;
  connected_.reset();
  endpoint0_.reset();
  ins_.clear();
  Log("disconnected");
}

// A changed device is taken away before its successor is announced. With a host that acknowledges,
// this takes two calls: the first disconnects, and the one after the acknowledgement has been read
// connects. Without that, both happen in one call. If taking a response makes the model leave the
// bus, the next call's comparison notices it, so the response is queued ahead of the disconnect.
void UsbRedirDevice::Service(Micros now) {
  if (fd_ < 0 || !helloDone_) return;
  const Enumeration current = Current(now);
  if (connected_ && !(*connected_ == current)) Disconnect();
  if (!connected_ && current.presence != Presence::kAbsent && !awaitingDisconnectAck_) {
    Connect(current);
  }
  AnswerIns(now);
  Write();
}

void UsbRedirDevice::OnHello() {
  helloDone_ = true;
  peerAcksDisconnect_ = usbredirparser_peer_has_cap(parser_, usb_redir_cap_device_disconnect_ack);
  if (!usbredirparser_peer_has_cap(parser_, usb_redir_cap_64bits_ids)) {
    Log("the host lacks 64-bit packet ids; it may refuse the device");
  }
}

void UsbRedirDevice::OnDisconnectAcknowledged() {
  awaitingDisconnectAck_ = false;
}

void UsbRedirDevice::OnReset() {
  if (endpoint0_) endpoint0_->Reset();
}

// usbredir sends this as a message of its own rather than as a control transfer, so it is turned
// into the standard SET_CONFIGURATION setup packet (type 0x00, request 9) and goes the same way as
// OnControl. Without a device the status stays at ioerror.
void UsbRedirDevice::OnSetConfiguration(uint64_t id, uint8_t configuration) {
  usb_redir_configuration_status_header status{usb_redir_ioerror, 0};
  std::vector<uint8_t> in;
  if (endpoint0_) {
    const bool ok = endpoint0_->Answer({0x00, 9, configuration, 0, 0}, {}, &in);
    status.status = ok ? usb_redir_success : usb_redir_stall;
    // Reports the configuration endpoint 0 holds after the request, not the one asked for, so a
    // stalled request still tells the host the actual value.
    status.configuration = endpoint0_->configuration();
  }
  usbredirparser_send_configuration_status(parser_, id, &status);
}

void UsbRedirDevice::OnGetConfiguration(uint64_t id) {
  usb_redir_configuration_status_header status{usb_redir_ioerror, 0};
  if (endpoint0_) status = {usb_redir_success, endpoint0_->configuration()};
  usbredirparser_send_configuration_status(parser_, id, &status);
}

void UsbRedirDevice::OnSetAltSetting(uint64_t id, uint8_t interface, uint8_t alt) {
  usb_redir_alt_setting_status_header status{usb_redir_ioerror, interface, alt};
  std::vector<uint8_t> in;
  if (endpoint0_) {
    // The standard SET_INTERFACE packet: recipient interface (0x01), request 11, the alternate
    // setting as value and the interface as index.
    const bool ok = endpoint0_->Answer({0x01, 11, alt, interface, 0}, {}, &in);
    status.status = ok ? usb_redir_success : usb_redir_stall;
  }
  usbredirparser_send_alt_setting_status(parser_, id, &status);
}

void UsbRedirDevice::OnGetAltSetting(uint64_t id, uint8_t interface) {
  usb_redir_alt_setting_status_header status{usb_redir_ioerror, interface, 0};
  std::vector<uint8_t> in;
  if (endpoint0_) {
    // GET_INTERFACE, type 0x81 and request 10, asks for one byte: the current setting. If nothing
    // comes back, 0 is reported.
    const bool ok = endpoint0_->Answer({0x81, 10, 0, interface, 1}, {}, &in);
    status.status = ok ? usb_redir_success : usb_redir_stall;
    status.alt = in.empty() ? 0 : in[0];
  }
  usbredirparser_send_alt_setting_status(parser_, id, &status);
}

// Stopping succeeds for any endpoint, since there is nothing to stop; starting succeeds just for
// 0x81 of a connected HID device. A start on 0x82 gets inval, a stop on it success.
void UsbRedirDevice::OnInterruptReceiving(uint64_t id, uint8_t endpoint, bool start) {
  // HID mode's interrupt IN never has a report to give in this model: receiving is simply
  // on or off.
  const bool ours =
      connected_ && connected_->presence == Presence::kHid && endpoint == kHidInterruptIn;
  usb_redir_interrupt_receiving_status_header status{
      static_cast<uint8_t>(ours || !start ? usb_redir_success : usb_redir_inval), endpoint};
  usbredirparser_send_interrupt_receiving_status(parser_, id, &status);
}

// Runs one control transfer on endpoint 0 and answers it straight away. The host's header is
// copied and reused as the answer, so the request fields go back unchanged.
void UsbRedirDevice::OnControl(uint64_t id, const void* headerBytes, const uint8_t* data,
                               int length) {
  usb_redir_control_packet_header header;
  std::memcpy(&header, headerBytes, sizeof header);
  const bool toHost = (header.endpoint & 0x80) != 0;
  std::vector<uint8_t> in;
  if (!endpoint0_) {
    header.status = usb_redir_ioerror;
    header.length = 0;
    usbredirparser_send_control_packet(parser_, id, &header, nullptr, 0);
    return;
  }
  const SetupPacket setup{header.requesttype, header.request, header.value, header.index,
                          header.length};
  const std::span<const uint8_t> out =
      toHost || data == nullptr ? std::span<const uint8_t>()
                                : std::span<const uint8_t>(data, static_cast<size_t>(length));
  const bool ok = endpoint0_->Answer(setup, out, &in);
  uint8_t status = ok ? usb_redir_success : usb_redir_stall;
  // An output report that arrived with this transfer is taken out of endpoint 0 and written to the
  // model. A missing device or a refused write turns the answer into an ioerror. A report that
  // makes the adapter leave the bus is still answered here, before Service sends the disconnect.
  if (auto report = endpoint0_->TakeOutputReport()) {
    // The report goes to the adapter as the cable's HID write hands it over.
    const auto device = HidDevice(now_);
    if (!device || model_.HidWrite(device->id, *report, now_) != HidWriteResult::kOk) {
      status = usb_redir_ioerror;
    }
  }
  const bool done = status == usb_redir_success;
  header.status = status;
  // For an IN the length counts the bytes returned; for an OUT it counts the bytes accepted, and
  // no data goes along. A 9-byte report that succeeds is answered with length 9 and a null
  // pointer; a failure has length 0 in both directions.
  header.length = static_cast<uint16_t>(!done ? 0 : toHost ? in.size() : out.size());
  usbredirparser_send_control_packet(parser_, id, &header, toHost && done ? in.data() : nullptr,
                                     toHost && done ? static_cast<int>(in.size()) : 0);
}

// An OUT is passed to the model and answered now. An IN is just queued, as the model's response
// may become ready later; the Service call after parsing answers it if one is ready already.
void UsbRedirDevice::OnBulk(uint64_t id, const void* headerBytes, const uint8_t* data, int length) {
  usb_redir_bulk_packet_header header;
  std::memcpy(&header, headerBytes, sizeof header);
  // The length comes in two 16-bit halves: length 0 with length_high 1 means 65536 bytes.
  const uint32_t requested = header.length | static_cast<uint32_t>(header.length_high) << 16;
  const bool boot = connected_ && connected_->presence == Presence::kBoot;
  const bool in = (header.endpoint & 0x80) != 0;
  auto refuse = [&](uint8_t status) {
    header.status = status;
    header.length = 0;
    header.length_high = 0;
    usbredirparser_send_bulk_packet(parser_, id, &header, nullptr, 0);
  };
  if (!boot || header.endpoint != (in ? kDeviceBulkIn : kDeviceBulkOut)) {
    return refuse(usb_redir_inval);
  }
  // endpoint0_ needs no check here: `boot` implies connected_, and the two are set and cleared
  // together.
  if (endpoint0_->Halted(header.endpoint)) return refuse(usb_redir_stall);
  if (in) {
    ins_.push_back({id, header.endpoint, requested});
    return;
  }
  if (data == nullptr || length <= 0 || length > kMaxBulkOut ||
      static_cast<uint32_t>(length) != requested) {
    return refuse(usb_redir_inval);
  }
  // The model refuses when it is no longer in boot mode. That can happen although connected_ still
  // says boot, because connected_ follows the model only when Service runs.
  if (!model_.BulkOut({data, static_cast<size_t>(length)}, now_)) {
    return refuse(usb_redir_ioerror);
  }
  // The header still carries the requested length, which tells the host that the whole transfer
  // was taken.
  header.status = usb_redir_success;
  usbredirparser_send_bulk_packet(parser_, id, &header, nullptr, 0);
}

// Splits the size into the two halves that OnBulk joins: 70000 bytes go out as length 4464 and
// length_high 1. The cast is there because the send function takes a non-const pointer.
void UsbRedirDevice::SendBulkAnswer(const PendingIn& in, uint8_t status,
                                    const std::vector<uint8_t>& data) {
  usb_redir_bulk_packet_header header{};
  header.endpoint = in.endpoint;
  header.status = status;
  header.length = static_cast<uint16_t>(data.size());
  header.length_high = static_cast<uint16_t>(data.size() >> 16);
  usbredirparser_send_bulk_packet(parser_, in.id, &header,
                                  data.empty() ? nullptr : const_cast<uint8_t*>(data.data()),
                                  static_cast<int>(data.size()));
}

// Pairs responses with waiting INs, oldest first. The queue is checked before the model is asked,
// because TakeResponse removes the response: without an IN to carry it, it would be lost.
void UsbRedirDevice::AnswerIns(Micros now) {
  while (!ins_.empty() && connected_ && connected_->presence == Presence::kBoot) {
    auto response = model_.TakeResponse(now);
    if (!response) return;
    const PendingIn in = ins_.front();
    ins_.pop_front();
    // A host buffer too small for the packet: the device babbles past its end.
    if (response->size() > in.capacity) {
      SendBulkAnswer(in, usb_redir_babble, {});
    } else {
      SendBulkAnswer(in, usb_redir_success, *response);
    }
  }
}

// Bulk INs are the requests that can be waiting; the rest are answered as they arrive. The
// cancelled IN gets its own answer, so its id is closed, and it leaves ins_ so that the next
// response goes to an IN the host still wants.
void UsbRedirDevice::OnCancel(uint64_t id) {
  const auto it =
      std::find_if(ins_.begin(), ins_.end(), [id](const PendingIn& in) { return in.id == id; });
  if (it == ins_.end()) return;  // answered already; the host takes that answer
  const PendingIn in = *it;
  ins_.erase(it);
  SendBulkAnswer(in, usb_redir_cancelled, {});
}

}  // namespace zuno::emu
