// Our libusb-1.0 for Wine's USB bus driver, used the way that driver uses it: hotplug with
// enumeration, asynchronous transfers whose callbacks run only inside libusb_handle_events,
// cancellation, and a device that leaves with a transfer in flight. The adapter is the
// emulator's, in boot mode, over the virtual cable.
#include <gtest/gtest.h>
#include <libusb.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "manager/link/command_packet.h"
#include "manager/link/command_set.h"
#include "testkit/emulator_process.h"

namespace zuno {
namespace {

// Every callback, in the order they ran.
std::vector<std::string> gOrder;

struct Events {
  std::vector<libusb_device*> arrived;
  std::vector<libusb_device*> left;
};

int LIBUSB_CALL OnHotplug(libusb_context*, libusb_device* device, libusb_hotplug_event event,
                          void* user) {
  auto* events = static_cast<Events*>(user);
  gOrder.push_back(event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED ? "arrived" : "left");
  (event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED ? events->arrived : events->left).push_back(device);
  return 0;
}

struct Done {
  int calls = 0;
  libusb_transfer_status status = LIBUSB_TRANSFER_ERROR;
  int length = -1;
};

void LIBUSB_CALL OnTransfer(libusb_transfer* transfer) {
  auto* done = static_cast<Done*>(transfer->user_data);
  gOrder.push_back("transfer");
  ++done->calls;
  done->status = transfer->status;
  done->length = transfer->actual_length;
}

// GET_DESCRIPTOR of the device over endpoint 0, as the bus driver reads it.
struct DeviceDescriptorRead {
  DeviceDescriptorRead() {
    libusb_fill_control_setup(bytes.data(), LIBUSB_ENDPOINT_IN, LIBUSB_REQUEST_GET_DESCRIPTOR,
                              LIBUSB_DT_DEVICE << 8, 0, 18);
  }
  libusb_transfer* Transfer(libusb_device_handle* handle, Done* done) {
    libusb_transfer* t = libusb_alloc_transfer(0);
    libusb_fill_control_transfer(t, handle, bytes.data(), OnTransfer, done, 0);
    t->flags = LIBUSB_TRANSFER_FREE_TRANSFER;
    return t;
  }
  std::array<uint8_t, LIBUSB_CONTROL_SETUP_SIZE + 18> bytes{};
};

class CableLibusbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gOrder.clear();
    ASSERT_TRUE(emulator.Start());
    ::setenv("ZUNO_EMULATOR", emulator.socketPath().c_str(), 1);
    ASSERT_EQ(libusb_init(nullptr), LIBUSB_SUCCESS);
    ASSERT_EQ(libusb_hotplug_register_callback(
                  nullptr, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT,
                  LIBUSB_HOTPLUG_ENUMERATE, LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
                  LIBUSB_HOTPLUG_MATCH_ANY, OnHotplug, &events, &hotplug),
              LIBUSB_SUCCESS);
  }
  void TearDown() override {
    if (handle != nullptr) libusb_close(handle);
    libusb_hotplug_deregister_callback(nullptr, hotplug);
    libusb_exit(nullptr);
    ::unsetenv("ZUNO_EMULATOR");
  }
  // Handles events until `until` holds, as the bus driver's loop does; a watchdog wakes a
  // wait that nothing ends.
  template <typename Until>
  bool HandleEventsUntil(Until until) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!until()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::thread wake([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        libusb_interrupt_event_handler(nullptr);
      });
      libusb_handle_events(nullptr);
      wake.join();
    }
    return true;
  }
  // Handles what comes in `ms`, whatever it is.
  void HandleEventsFor(int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    HandleEventsUntil([end] { return std::chrono::steady_clock::now() > end; });
  }
  void Open() {
    ASSERT_EQ(events.arrived.size(), 1u);
    ASSERT_EQ(libusb_open(events.arrived[0], &handle), LIBUSB_SUCCESS);
  }
  libusb_transfer* Bulk(uint8_t endpoint, uint8_t* buffer, int length, Done* done) {
    libusb_transfer* t = libusb_alloc_transfer(0);
    libusb_fill_bulk_transfer(t, handle, endpoint, buffer, length, OnTransfer, done, 0);
    t->flags = LIBUSB_TRANSFER_FREE_TRANSFER;
    return t;
  }

  test::EmulatorProcess emulator{{"--boot-mode", "--reenumerate-ms", "50", "--restart-ms", "50"}};
  Events events;
  libusb_hotplug_callback_handle hotplug = 0;
  libusb_device_handle* handle = nullptr;
};

TEST_F(CableLibusbTest, ThePresentAdapterIsEnumeratedOnceWithItsDescriptors) {
  ASSERT_EQ(events.arrived.size(), 1u) << "enumerated while registering";
  libusb_device_descriptor d{};
  ASSERT_EQ(libusb_get_device_descriptor(events.arrived[0], &d), LIBUSB_SUCCESS);
  EXPECT_EQ(d.idVendor, 0x1A92);
  EXPECT_EQ(d.idProduct, 0x1001);
  libusb_config_descriptor* config = nullptr;
  ASSERT_EQ(libusb_get_active_config_descriptor(events.arrived[0], &config), LIBUSB_SUCCESS);
  ASSERT_EQ(config->bNumInterfaces, 1);
  ASSERT_EQ(config->interface[0].num_altsetting, 1);
  const libusb_interface_descriptor& setting = config->interface[0].altsetting[0];
  ASSERT_EQ(setting.bNumEndpoints, 2);
  EXPECT_EQ(setting.endpoint[0].bEndpointAddress | setting.endpoint[1].bEndpointAddress, 0x82);
  libusb_free_config_descriptor(config);
  // The device was known before the callback was registered: no second arrival follows.
  ASSERT_EQ(emulator.Control("unplug"), "ok");
  ASSERT_TRUE(HandleEventsUntil([&] { return !events.left.empty(); }));
  EXPECT_EQ(events.arrived.size(), 1u);
  EXPECT_EQ(events.left[0], events.arrived[0]);
}

TEST_F(CableLibusbTest, ACommandAndItsAnswerCompleteOnlyInsideEventHandling) {
  Open();
  DeviceDescriptorRead control;
  Done descriptor;
  ASSERT_EQ(libusb_submit_transfer(control.Transfer(handle, &descriptor)), LIBUSB_SUCCESS);
  ASSERT_TRUE(HandleEventsUntil([&] { return descriptor.calls > 0; }));
  EXPECT_EQ(descriptor.status, LIBUSB_TRANSFER_COMPLETED);
  EXPECT_EQ(descriptor.length, 18);
  EXPECT_EQ(control.bytes[LIBUSB_CONTROL_SETUP_SIZE + 8], 0x92);

  // The IN goes down before its command, as the driver keeps one pending.
  std::array<uint8_t, 8192> answer{};
  Done in;
  Done out;
  std::array<uint8_t, kHeaderSize> command{};
  EncodePacket(PacketFields{kCmdReadVersions}, command);
  ASSERT_EQ(libusb_submit_transfer(Bulk(0x82, answer.data(), answer.size(), &in)), LIBUSB_SUCCESS);
  ASSERT_EQ(libusb_submit_transfer(Bulk(0x02, command.data(), command.size(), &out)),
            LIBUSB_SUCCESS);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(in.calls + out.calls, 0) << "callbacks run only inside event handling";
  ASSERT_TRUE(HandleEventsUntil([&] { return in.calls > 0 && out.calls > 0; }));
  EXPECT_EQ(out.status, LIBUSB_TRANSFER_COMPLETED);
  EXPECT_EQ(out.length, static_cast<int>(kHeaderSize));
  EXPECT_EQ(in.status, LIBUSB_TRANSFER_COMPLETED);
  CheckedPacket packet;
  EXPECT_EQ(CheckPacket(std::span(answer.data(), static_cast<size_t>(in.length)), &packet),
            Result{0});
  EXPECT_EQ(in.calls, 1);
  EXPECT_EQ(out.calls, 1);
}

// A bus keeps an IN waiting at the device for as long as the device has nothing to send;
// meanwhile the host's other requests reach the device, and the command whose answer the
// IN waits for may come much later.
TEST_F(CableLibusbTest, AnInWaitsAtTheDeviceWhileOtherRequestsGoByUntilItsAnswerComes) {
  Open();
  std::array<uint8_t, 8192> answer{};
  Done in;
  ASSERT_EQ(libusb_submit_transfer(Bulk(0x82, answer.data(), answer.size(), &in)), LIBUSB_SUCCESS);
  HandleEventsFor(300);
  EXPECT_EQ(in.calls, 0) << "nothing to send yet";

  DeviceDescriptorRead control;
  Done descriptor;
  ASSERT_EQ(libusb_submit_transfer(control.Transfer(handle, &descriptor)), LIBUSB_SUCCESS);
  ASSERT_TRUE(HandleEventsUntil([&] { return descriptor.calls > 0; }))
      << "endpoint 0 is served while the IN waits";
  EXPECT_EQ(descriptor.status, LIBUSB_TRANSFER_COMPLETED);
  EXPECT_EQ(in.calls, 0);

  std::array<uint8_t, kHeaderSize> command{};
  EncodePacket(PacketFields{kCmdReadVersions}, command);
  Done out;
  ASSERT_EQ(libusb_submit_transfer(Bulk(0x02, command.data(), command.size(), &out)),
            LIBUSB_SUCCESS);
  ASSERT_TRUE(HandleEventsUntil([&] { return in.calls > 0 && out.calls > 0; }));
  EXPECT_EQ(out.status, LIBUSB_TRANSFER_COMPLETED);
  ASSERT_EQ(in.status, LIBUSB_TRANSFER_COMPLETED);
  CheckedPacket packet;
  EXPECT_EQ(CheckPacket(std::span(answer.data(), static_cast<size_t>(in.length)), &packet),
            Result{0});
  EXPECT_NE(emulator.Control("record").find("alternation clean"), std::string::npos);
}

TEST_F(CableLibusbTest, ACancelledInCompletesOnceAsCancelled) {
  Open();
  std::array<uint8_t, 64> buffer{};
  Done in;
  libusb_transfer* t = Bulk(0x82, buffer.data(), buffer.size(), &in);
  ASSERT_EQ(libusb_submit_transfer(t), LIBUSB_SUCCESS);
  ASSERT_EQ(libusb_cancel_transfer(t), LIBUSB_SUCCESS);
  ASSERT_TRUE(HandleEventsUntil([&] { return in.calls > 0; }));
  EXPECT_EQ(in.status, LIBUSB_TRANSFER_CANCELLED);
  // Nothing more comes for it (its memory went with the callback).
  HandleEventsFor(500);
  EXPECT_EQ(in.calls, 1);
}

TEST_F(CableLibusbTest, AnInInFlightWhenTheDeviceLeavesEndsAsNoDeviceBeforeItsDeparture) {
  Open();
  std::array<uint8_t, 64> buffer{};
  Done in;
  ASSERT_EQ(libusb_submit_transfer(Bulk(0x82, buffer.data(), buffer.size(), &in)), LIBUSB_SUCCESS);
  ASSERT_EQ(emulator.Control("unplug"), "ok");
  ASSERT_TRUE(HandleEventsUntil([&] { return !events.left.empty(); }));
  EXPECT_EQ(in.status, LIBUSB_TRANSFER_NO_DEVICE);
  // As a host controller: what was in flight fails before the device is reported gone.
  EXPECT_EQ(gOrder, (std::vector<std::string>{"arrived", "transfer", "left"}));
  // A transfer to the gone device is not refused (a caller would wait for it forever): it
  // completes as one that was in flight.
  Done late;
  ASSERT_EQ(libusb_submit_transfer(Bulk(0x82, buffer.data(), buffer.size(), &late)),
            LIBUSB_SUCCESS);
  ASSERT_TRUE(HandleEventsUntil([&] { return late.calls > 0; }));
  EXPECT_EQ(late.status, LIBUSB_TRANSFER_NO_DEVICE);
}

}  // namespace
}  // namespace zuno
