// The emulator's adapter as a device on a usbredir connection, against a host double built
// on libusbredirparser's own host-controller side (the role QEMU's usb-redir plays), on a
// clock the test owns.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>
#include <usbredirparser.h>

#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "emulator/daemon/usb_redir_device.h"
#include "manager/link/command_packet.h"

namespace zuno::emu {
namespace {

// The starting status 0xFF is none of usbredir's status codes, so an answer left unfilled cannot
// pass for a success, which is 0.
struct Answer {
  uint8_t status = 0xFF;
  std::vector<uint8_t> data;
};

// The host controller's end: it asks as usb-redir asks and keeps what the device answered.
class RedirHost {
 public:
  // Takes over the descriptor, which the destructor closes. The callbacks are plain C function
  // pointers and cannot capture, so they find their host through priv; the object must therefore
  // stay at one address, as it does when emplaced in the fixture.
  explicit RedirHost(int fd) : fd_(fd) {
    parser_ = usbredirparser_create();
    parser_->priv = this;
    parser_->log_func = [](void*, int, const char*) {};
    parser_->alt_setting_status_func = [](void* p, uint64_t id,
                                          usb_redir_alt_setting_status_header* h) {
      Of(p).answers[id] = {h->status, {h->alt}};
    };
    parser_->interrupt_receiving_status_func = [](void* p, uint64_t id,
                                                  usb_redir_interrupt_receiving_status_header* h) {
      Of(p).answers[id] = {h->status, {}};
    };
    parser_->read_func = [](void* p, uint8_t* data, int count) -> int {
      const ssize_t n = ::recv(Of(p).fd_, data, static_cast<size_t>(count), MSG_DONTWAIT);
      // The parser reads 0 as nothing there for now and -1 as a broken connection. A recv of 0
      // means the peer closed, so it must become -1, while EAGAIN becomes 0.
      return n > 0 ? static_cast<int>(n) : (n < 0 && errno == EAGAIN ? 0 : -1);
    };
    parser_->write_func = [](void* p, uint8_t* data, int count) -> int {
      const ssize_t n = ::send(Of(p).fd_, data, static_cast<size_t>(count), MSG_DONTWAIT);
      return n >= 0 ? static_cast<int>(n) : (errno == EAGAIN ? 0 : -1);
    };
    parser_->hello_func = [](void* p, usb_redir_hello_header*) { Of(p).hello = true; };
    parser_->device_connect_func = [](void* p, usb_redir_device_connect_header* h) {
      // The header is a packed struct, and emplace_back takes references, which cannot bind to
      // packed fields; hence the local copies.
      const uint16_t vendor = h->vendor_id;
      const uint16_t product = h->product_id;
      Of(p).connects.emplace_back(vendor, product);
      Of(p).present = true;
    };
    // The parser acknowledges a departure by itself, as usb-redir's does.
    parser_->device_disconnect_func = [](void* p) {
      ++Of(p).disconnects;
      Of(p).present = false;
    };
    parser_->ep_info_func = [](void* p, usb_redir_ep_info_header* h) { Of(p).endpoints = *h; };
    parser_->interface_info_func = [](void* p, usb_redir_interface_info_header* h) {
      // Keeps the class of the first interface only, which is what the tests look at.
      Of(p).interfaceClass = h->interface_class[0];
    };
    parser_->configuration_status_func = [](void* p, uint64_t id,
                                            usb_redir_configuration_status_header* h) {
      Of(p).answers[id] = {h->status, {h->configuration}};
    };
    parser_->control_packet_func = [](void* p, uint64_t id, usb_redir_control_packet_header* h,
                                      uint8_t* data, int length) {
      // An answer without payload comes with a null pointer and length 0, which makes an empty
      // vector. Payload handed to this callback belongs to it, so it is freed once copied; the
      // bulk callback does the same.
      Of(p).answers[id] = {h->status, std::vector<uint8_t>(data, data + length)};
      if (data != nullptr) usbredirparser_free_packet_data(Of(p).parser_, data);
    };
    parser_->bulk_packet_func = [](void* p, uint64_t id, usb_redir_bulk_packet_header* h,
                                   uint8_t* data, int length) {
      Of(p).answers[id] = {h->status, std::vector<uint8_t>(data, data + length)};
      if (data != nullptr) usbredirparser_free_packet_data(Of(p).parser_, data);
    };
    uint32_t caps[USB_REDIR_CAPS_SIZE] = {};
    // A capability counts only when both ends announce it. The length_high field that Bulk fills
    // in, for one, depends on the 32-bit bulk length.
    for (int cap : {usb_redir_cap_connect_device_version, usb_redir_cap_device_disconnect_ack,
                    usb_redir_cap_ep_info_max_packet_size, usb_redir_cap_64bits_ids,
                    usb_redir_cap_32bits_bulk_length}) {
      usbredirparser_caps_set_cap(caps, cap);
    }
    // Flags of 0 leave out usbredirparser_fl_usb_host, which puts this parser on the side that
    // sends requests and is told of devices. Init also queues the hello that the first Exchange
    // writes.
    usbredirparser_init(parser_, "test host", caps, USB_REDIR_CAPS_SIZE, 0);
  }
  ~RedirHost() {
    usbredirparser_destroy(parser_);
    ::close(fd_);
  }

  // Sends what was queued, then takes in what has arrived. The results are ignored, so a broken
  // connection shows up as an answer that never comes.
  void Exchange() {
    if (usbredirparser_has_data_to_write(parser_) > 0) usbredirparser_do_write(parser_);
    usbredirparser_do_read(parser_);
  }

  // Only queues the request; it leaves on the next Exchange. The returned id is the key under
  // which the callback files the answer.
  uint64_t Control(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                   uint16_t length, std::vector<uint8_t> out = {}) {
    usb_redir_control_packet_header h{};
    // Keeps just the direction bit, so 0x81 gives 0x80 and 0x21 gives 0: both are endpoint zero,
    // read or written.
    h.endpoint = requestType & 0x80;
    h.requesttype = requestType;
    h.request = request;
    h.value = value;
    h.index = index;
    h.length = length;
    const uint64_t id = nextId_++;
    usbredirparser_send_control_packet(parser_, id, &h, out.empty() ? nullptr : out.data(),
                                       static_cast<int>(out.size()));
    return id;
  }
  uint64_t Bulk(uint8_t endpoint, uint32_t length, std::vector<uint8_t> out = {}) {
    usb_redir_bulk_packet_header h{};
    h.endpoint = endpoint;
    // The length travels in two halves: 8192 is 0x2000 low and 0 high, while 0x12345 would be
    // 0x2345 low and 1 high.
    h.length = static_cast<uint16_t>(length);
    h.length_high = static_cast<uint16_t>(length >> 16);
    const uint64_t id = nextId_++;
    usbredirparser_send_bulk_packet(parser_, id, &h, out.empty() ? nullptr : out.data(),
                                    static_cast<int>(out.size()));
    return id;
  }
  // Uses the id of the request it cancels and takes no new one, so the outcome is filed under the
  // original id.
  void Cancel(uint64_t id) { usbredirparser_send_cancel_data_packet(parser_, id); }
  uint64_t SetConfiguration(uint8_t configuration) {
    usb_redir_set_configuration_header h{configuration};
    const uint64_t id = nextId_++;
    usbredirparser_send_set_configuration(parser_, id, &h);
    return id;
  }

  bool hello = false;
  bool present = false;
  int disconnects = 0;
  std::vector<std::pair<uint16_t, uint16_t>> connects;
  usb_redir_ep_info_header endpoints{};
  uint8_t interfaceClass = 0;
  // Entries are never removed, so an id that is absent has not been answered yet.
  std::map<uint64_t, Answer> answers;

 private:
  static RedirHost& Of(void* p) { return *static_cast<RedirHost*>(p); }
  int fd_;
  usbredirparser* parser_;
  uint64_t nextId_ = 1;
};

class UsbRedir : public ::testing::Test {
 protected:
  // Both delays are forced to 100'000 microseconds whatever the caller passes, so tests can step
  // the clock past them by a known amount. The model is made first because the device is given a
  // reference to it.
  void Start(ModelOptions options = {}) {
    options.reenumerateDelay = 100'000;
    options.restartDelay = 100'000;
    model_.emplace(options, AdapterState{});
    int ends[2];
    // Both ends are served in turn on one thread, so the sockets must not block: a read with
    // nothing to fetch would hang the test.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends), 0);
    device_.emplace(ends[0], UsbRedirDevice::Role::kAdapter, *model_,
                    [this](const std::string& line) { log_ += line + "\n"; });
    host_.emplace(ends[1]);
    Turn();
    ASSERT_TRUE(host_->hello);
  }
  // Both ends take what the other sent, a few times over, at the test's time.
  void Turn() {
    // One pass carries a request to the device and its reply onto the socket, where the next pass
    // picks it up. Several passes let an exchange of more than one step, such as hello and then
    // connect, finish in one call. The clock stands still throughout.
    for (int i = 0; i < 4; ++i) {
      host_->Exchange();
      device_->Read(now_);
      device_->Service(now_);
      device_->Write();
    }
    // Fetches what the device wrote in the last pass, which would otherwise stay in the socket
    // until the next Turn.
    host_->Exchange();
  }
  // An empty result means that no answer has come after a full Turn, which is how the tests see
  // that a bulk IN is still waiting.
  std::optional<Answer> AnswerTo(uint64_t id) {
    Turn();
    const auto it = host_->answers.find(id);
    if (it == host_->answers.end()) return std::nullopt;
    return it->second;
  }
  std::vector<uint8_t> Request(uint32_t command) {
    std::vector<uint8_t> packet(PacketSize({command}));
    EncodePacket({command}, packet);
    return packet;
  }

  // Moves only when a test adds to it, so no delay runs out by accident on a slow machine.
  Micros now_ = 1'000'000;
  std::optional<AdapterModel> model_;
  std::optional<UsbRedirDevice> device_;
  std::optional<RedirHost> host_;
  std::string log_;
};

// The endpoint tables in usbredir have 32 slots, OUT endpoints in 0 to 15 and IN endpoints in 16
// to 31. So 0x81 is slot 17 and 0x82 slot 18, while OUT endpoint 0x02 is simply slot 2.
constexpr int kInSlot(uint8_t endpoint) {
  return 16 + (endpoint & 0x0F);
}

TEST_F(UsbRedir, HidModeAnswersWhatUsbhidAsksOnEndpointZero) {
  Start();
  ASSERT_EQ(host_->connects.size(), 1u);
  EXPECT_EQ(host_->connects[0], std::make_pair(uint16_t{0x1A92}, uint16_t{0x1000}));
  EXPECT_EQ(host_->interfaceClass, 0x03);
  EXPECT_EQ(host_->endpoints.type[kInSlot(0x81)], usb_redir_type_interrupt);
  EXPECT_EQ(host_->endpoints.max_packet_size[kInSlot(0x81)], 8);

  const auto config = AnswerTo(host_->Control(0x80, 6, 0x0200, 0, 255));
  ASSERT_TRUE(config && config->status == usb_redir_success);
  ASSERT_GE(config->data.size(), 27u);
  // The configuration and interface descriptors take 9 bytes each, and the report length sits 7
  // bytes into the HID descriptor after them: 9 + 9 + 7 = 25, low byte first. That is why at least
  // 27 bytes are required above.
  const auto announced =
      static_cast<size_t>(config->data[25] | config->data[26] << 8);  // the HID descriptor's
  // Asks for 512 bytes so that the answer ends at the descriptor's own length, which must agree
  // with the one announced.
  const auto report = AnswerTo(host_->Control(0x81, 6, 0x2200, 0, 512));
  ASSERT_TRUE(report && report->status == usb_redir_success) << "no report descriptor";
  EXPECT_EQ(report->data.size(), announced);
  EXPECT_EQ(report->data.back(), 0xC0) << "the collection is closed";

  // For the report requests the high byte of value is the report type and the low byte its ID:
  // 0x0101 is input report 1, and 0x0107 names an ID 7 that must stall.
  struct Case {
    const char* what;
    uint8_t type, request;
    uint16_t value, length;
    uint8_t status;
    size_t bytes;
  };
  const Case cases[] = {
      {"SET_IDLE", 0x21, 0x0A, 0x0000, 0, usb_redir_success, 0},
      {"GET_IDLE", 0xA1, 0x02, 0x0000, 1, usb_redir_success, 1},
      {"GET_REPORT of the input report", 0xA1, 0x01, 0x0101, 64, usb_redir_success, 8},
      {"GET_REPORT of a report that does not exist", 0xA1, 0x01, 0x0107, 64, usb_redir_stall, 0},
      {"a vendor request", 0xC0, 0x01, 0, 8, usb_redir_stall, 0},
      {"the HID descriptor", 0x81, 6, 0x2100, 9, usb_redir_success, 9},
  };
  // The cases run in order on one device, so the last one also shows that a stall does not block
  // the requests after it.
  for (const Case& c : cases) {
    const auto a = AnswerTo(host_->Control(c.type, c.request, c.value, 0, c.length));
    ASSERT_TRUE(a) << c.what;
    EXPECT_EQ(a->status, c.status) << c.what;
    EXPECT_EQ(a->data.size(), c.bytes) << c.what;
  }
}

TEST_F(UsbRedir, TheSwitchReportOnEndpointZeroReenumeratesAsTheBootModeDevice) {
  Start();
  const std::vector<uint8_t> report{'M', 'B', 'O', 'O', 'T', 'M', 'O', 'D', 'E'};
  // A report whose ID is not the one the request names is refused, and switches nothing.
  auto wrong = AnswerTo(host_->Control(0x21, 0x09, 0x0241, 0, 9, report));
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, usb_redir_stall);
  EXPECT_EQ(host_->disconnects, 0);

  const auto set = AnswerTo(host_->Control(0x21, 0x09, 0x024D, 0, 9, report));
  ASSERT_TRUE(set);
  EXPECT_EQ(set->status, usb_redir_success);
  EXPECT_NE(model_->record().size(), 0u);
  EXPECT_EQ(model_->record().back().direction, 'H');
  // All 9 bytes are recorded, the ID included.
  EXPECT_EQ(model_->record().back().length, 9u);
  EXPECT_EQ(host_->disconnects, 1) << "the HID device leaves at once";
  EXPECT_FALSE(host_->present);

  // Passes the 100'000 microsecond delay set in Start; until then the device is gone and no second
  // connect is expected.
  now_ += 150'000;
  Turn();
  ASSERT_EQ(host_->connects.size(), 2u);
  EXPECT_EQ(host_->connects[1], std::make_pair(uint16_t{0x1A92}, uint16_t{0x1001}));
  EXPECT_EQ(host_->interfaceClass, 0xFF);
  EXPECT_EQ(host_->endpoints.type[0x02], usb_redir_type_bulk);
  EXPECT_EQ(host_->endpoints.type[kInSlot(0x82)], usb_redir_type_bulk);
  EXPECT_EQ(host_->endpoints.max_packet_size[kInSlot(0x82)], 64);
}

TEST_F(UsbRedir, AQuickReplugIsADepartureAndThenANewDevice) {
  Start();
  ASSERT_EQ(model_->Control("unplug", now_), "ok");
  ASSERT_EQ(model_->Control("plug", now_), "ok");
  // Unplug and plug both happened before this one Service call, which finds the device present
  // just as it was before. The departure must still reach the host, ahead of the second connect.
  device_->Service(now_);
  Turn();
  EXPECT_EQ(host_->disconnects, 1) << "a host that saw no departure keeps the old device";
  ASSERT_EQ(host_->connects.size(), 2u);
  EXPECT_TRUE(host_->present);
}

TEST_F(UsbRedir, ABulkInWaitsForTheAnswerAndACancelledOneTakesNothing) {
  ModelOptions options;
  options.startInBootMode = true;
  Start(options);
  EXPECT_EQ(AnswerTo(host_->SetConfiguration(1))->status, usb_redir_success);

  // Sent before any command, so the device has nothing to return and has to hold the request open.
  const uint64_t early = host_->Bulk(0x82, 8192);
  EXPECT_FALSE(AnswerTo(early)) << "nothing to answer it with yet";
  host_->Cancel(early);
  const auto cancelled = AnswerTo(early);
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->status, usb_redir_cancelled);
  EXPECT_TRUE(cancelled->data.empty());

  // Success here only means that the command was taken. Its answer stays with the device until an
  // IN fetches it, and the cancelled IN must not have used it up.
  const auto out = AnswerTo(host_->Bulk(0x02, 56, Request(2)));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->status, usb_redir_success);
  const uint64_t in = host_->Bulk(0x82, 8192);
  const auto answer = AnswerTo(in);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, usb_redir_success);
  ASSERT_EQ(answer->data.size(), 56u) << "the answer's own length, not the host's buffer";
  CheckedPacket packet;
  ASSERT_EQ(CheckPacket(answer->data, &packet), kOk);
  EXPECT_EQ(packet.header.param(1), 1u) << "mode: the boot firmware";

  // A host buffer shorter than the answer: the device babbles.
  ASSERT_TRUE(AnswerTo(host_->Bulk(0x02, 56, Request(2))));
  // The answer is 56 bytes and the buffer 16. The device has to report the overrun rather than
  // hand over a cut-off packet as a success.
  const auto babble = AnswerTo(host_->Bulk(0x82, 16));
  ASSERT_TRUE(babble);
  EXPECT_EQ(babble->status, usb_redir_babble);

  // An endpoint the boot-mode device does not have.
  const auto wrong = AnswerTo(host_->Bulk(0x81, 64));
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, usb_redir_inval);
}

TEST_F(UsbRedir, AnUnplugWithAnInWaitingDisconnectsAndTheReplugComesBackAsItPowersUp) {
  ModelOptions options;
  options.startInBootMode = true;
  Start(options);
  // Left waiting on purpose, so that the unplug happens with a request in flight.
  const uint64_t in = host_->Bulk(0x82, 8192);
  Turn();
  ASSERT_EQ(model_->Control("unplug", now_), "ok");
  Turn();
  EXPECT_EQ(host_->disconnects, 1);
  EXPECT_FALSE(AnswerTo(in)) << "the host controller fails what was in flight, not the device";
  // Unlike the IN that was in flight, a request sent after the departure does get an answer, a
  // refusal.
  const auto afterUnplug = AnswerTo(host_->Bulk(0x02, 56, Request(2)));
  ASSERT_TRUE(afterUnplug);
  EXPECT_EQ(afterUnplug->status, usb_redir_inval) << "nothing is taken from a device that left";

  ASSERT_EQ(model_->Control("plug", now_), "ok");
  // The clock has not moved since the unplug, so a replug is expected to show at once, without the
  // delay that follows a mode switch.
  Turn();
  ASSERT_EQ(host_->connects.size(), 2u);
  EXPECT_EQ(host_->connects[1].second, 0x1001) << "this model powers up in boot mode";
}

}  // namespace
}  // namespace zuno::emu
