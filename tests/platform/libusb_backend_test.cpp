// The libusb backend on a libusb of our own whose devices re-enumerate and vanish, as a
// real adapter does after a loader start, after the reboot that ends an update and when
// it is unplugged. The emulator's cable reopens a device that came back by itself, so
// only a libusb double shows what the backend does with a handle that went stale.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/usb/libusb_access.h"

// libusb.h only declares these; the double gives them a body of its own.
struct libusb_context {};
struct libusb_device {
  uint16_t vendor = 0;
  uint16_t product = 0;
  uint8_t address = 0;
  bool present = true;
};
struct libusb_device_handle {
  libusb_device* device = nullptr;
  bool claimed = false;
};

namespace zuno {
namespace {

// One bus. Devices are never freed while a test runs, so a stale handle can still name
// its (gone) device, as libusb keeps a device referenced by an open handle.
struct FakeBus {
  libusb_context context;
  std::vector<std::unique_ptr<libusb_device>> devices;
  std::vector<std::unique_ptr<libusb_device_handle>> handles;
  int opens = 0;
  int closes = 0;
  bool listFails = false;
  int openResult = 0;   // what libusb_open answers for a present device
  int claimResult = 0;  // what libusb_claim_interface answers
  uint8_t nextAddress = 5;

  libusb_device* Plug(uint16_t product) {
    devices.push_back(
        std::make_unique<libusb_device>(libusb_device{0x1A92, product, nextAddress++, true}));
    return devices.back().get();
  }
  void Unplug() {
    for (auto& d : devices) d->present = false;
  }
  // The adapter drops off the bus and comes back as a new device at a new address.
  libusb_device* Reenumerate(uint16_t product) {
    Unplug();
    return Plug(product);
  }
};

FakeBus* bus = nullptr;

bool Gone(libusb_device_handle* h) {
  return h == nullptr || !h->device->present;
}

const LibusbApi kFakeLibusb = {
    [](libusb_context** c) {
      *c = &bus->context;
      return 0;
    },
    [](libusb_context*) {},
    [](libusb_context*, libusb_device*** list) -> ssize_t {
      if (bus->listFails) return LIBUSB_ERROR_NO_MEM;
      auto* out = new libusb_device*[bus->devices.size() + 1];
      ssize_t n = 0;
      for (auto& d : bus->devices) {
        if (d->present) out[n++] = d.get();
      }
      out[n] = nullptr;
      *list = out;
      return n;
    },
    [](libusb_device** list, int) { delete[] list; },
    [](libusb_device* d, libusb_device_descriptor* out) {
      *out = libusb_device_descriptor{};
      out->idVendor = d->vendor;
      out->idProduct = d->product;
      return 0;
    },
    [](libusb_device*) -> uint8_t { return 1; },
    [](libusb_device* d) -> uint8_t { return d->address; },
    [](libusb_device* d, libusb_device_handle** h) {
      if (!d->present) return static_cast<int>(LIBUSB_ERROR_NO_DEVICE);
      if (bus->openResult != 0) return bus->openResult;
      bus->handles.push_back(
          std::make_unique<libusb_device_handle>(libusb_device_handle{d, false}));
      *h = bus->handles.back().get();
      ++bus->opens;
      return 0;
    },
    [](libusb_device_handle*) { ++bus->closes; },
    [](libusb_device_handle* h) { return h->device; },
    [](libusb_device_handle*, int) { return 0; },
    [](libusb_device_handle* h, int* configuration) {
      if (Gone(h)) return static_cast<int>(LIBUSB_ERROR_NO_DEVICE);
      *configuration = 1;
      return 0;
    },
    [](libusb_device_handle* h, int) {
      return Gone(h) ? static_cast<int>(LIBUSB_ERROR_NO_DEVICE) : 0;
    },
    [](libusb_device_handle* h, int) {
      if (Gone(h)) return static_cast<int>(LIBUSB_ERROR_NO_DEVICE);
      if (bus->claimResult != 0) return bus->claimResult;
      h->claimed = true;
      return 0;
    },
    [](libusb_device_handle* h, int) {
      return Gone(h) ? static_cast<int>(LIBUSB_ERROR_NO_DEVICE) : 0;
    },
    [](libusb_device_handle* h, unsigned char, unsigned char*, int length, int* transferred,
       unsigned int) {
      *transferred = 0;
      if (Gone(h)) return static_cast<int>(LIBUSB_ERROR_NO_DEVICE);
      *transferred = length;
      return 0;
    },
};

class LibusbBackend : public ::testing::Test {
 protected:
  void SetUp() override { bus = &fake; }
  void TearDown() override {
    usb.reset();
    bus = nullptr;
  }
  AccessResult Write() {
    uint8_t packet[56] = {};
    uint32_t written = 0;
    return usb->BulkWrite(0x02, packet, sizeof packet, &written, 100);
  }
  // The device of the handle opened last, when the backend says it holds one.
  libusb_device* OpenDevice() const {
    return usb->IsConnected() && !fake.handles.empty() ? fake.handles.back()->device : nullptr;
  }

  FakeBus fake;
  std::unique_ptr<UsbAccess> usb = MakeLibusbAccess(kFakeLibusb);
};

TEST_F(LibusbBackend, ASecondConnectKeepsTheHandleWhileItsDeviceIsThere) {
  libusb_device* adapter = fake.Plug(0x1001);
  ASSERT_TRUE(usb->Connect(0x1A92, 0x1001).ok());
  ASSERT_TRUE(usb->Connect(0x1A92, 0x1001).ok());
  EXPECT_EQ(fake.opens, 1);
  EXPECT_EQ(fake.closes, 0);
  EXPECT_EQ(OpenDevice(), adapter);
  EXPECT_TRUE(Write().ok());
}

TEST_F(LibusbBackend, AConnectAfterReenumerationOpensTheNewDevice) {
  // A loader start without Disconnect, or the reboot at the end of an update: the old
  // handle must not be reported as the open adapter.
  fake.Plug(0x1001);
  ASSERT_TRUE(usb->Connect(0x1A92, 0x1001).ok());
  libusb_device* back = fake.Reenumerate(0x1001);
  ASSERT_TRUE(usb->Connect(0x1A92, 0x1001).ok());
  EXPECT_EQ(fake.opens, 2);
  EXPECT_EQ(fake.closes, 1) << "the stale handle is closed";
  EXPECT_EQ(OpenDevice(), back);
  EXPECT_TRUE(fake.handles.back()->claimed);
  EXPECT_TRUE(Write().ok());
}

TEST_F(LibusbBackend, AConnectWhileTheAdapterIsAwayFailsAndALaterOneOpensIt) {
  fake.Plug(0x1001);
  ASSERT_TRUE(usb->Connect(0x1A92, 0x1001).ok());
  fake.Unplug();
  EXPECT_FALSE(usb->Connect(0x1A92, 0x1001).ok());
  EXPECT_FALSE(usb->IsConnected());
  fake.Plug(0x1001);
  EXPECT_TRUE(usb->Connect(0x1A92, 0x1001).ok());
  EXPECT_TRUE(Write().ok());
}

TEST_F(LibusbBackend, ATransferToAVanishedDeviceDropsTheHandle) {
  fake.Plug(0x1001);
  ASSERT_TRUE(usb->Connect(0x1A92, 0x1001).ok());
  fake.Unplug();
  EXPECT_FALSE(Write().ok());
  EXPECT_FALSE(usb->IsConnected());
  EXPECT_EQ(fake.closes, 1);
  uint8_t buffer[64];
  uint32_t received = 0;
  EXPECT_FALSE(usb->BulkRead(0x82, buffer, sizeof buffer, &received, 10).ok())
      << "nothing open to read from";

  libusb_device* back = fake.Plug(0x1001);
  ASSERT_TRUE(usb->Connect(0x1A92, 0x1001).ok());
  EXPECT_EQ(OpenDevice(), back);
}

TEST_F(LibusbBackend, AListThatCannotBeTakenKeepsTheHeldHandle) {
  fake.Plug(0x1001);
  ASSERT_TRUE(usb->Connect(0x1A92, 0x1001).ok());
  fake.listFails = true;
  EXPECT_TRUE(usb->Connect(0x1A92, 0x1001).ok());
  EXPECT_EQ(fake.closes, 0);
  EXPECT_TRUE(Write().ok());
}

TEST_F(LibusbBackend, TheHidModeDeviceIsNeverTakenForTheBootModeOne) {
  fake.Plug(0x1000);
  EXPECT_FALSE(usb->Connect(0x1A92, 0x1001).ok());
  EXPECT_EQ(fake.opens, 0);
}

TEST_F(LibusbBackend, AFailureSaysWhatItIsAndNamesTheDeviceNode) {
  // A refused node is not a missing adapter: the status and the node tell the user to
  // install the udev rule rather than to check the cable.
  struct Case {
    const char* what;
    int openResult;
    int claimResult;
    AccessStatus status;
    std::vector<std::string> mentions;
  };
  const Case cases[] = {
      {"node refused",
       LIBUSB_ERROR_ACCESS,
       0,
       AccessStatus::kAccessRefused,
       {"/dev/bus/usb/001/005", "permission denied", "udev"}},
      {"interface held",
       0,
       LIBUSB_ERROR_BUSY,
       AccessStatus::kBusy,
       {"/dev/bus/usb/001/005", "LIBUSB_ERROR_BUSY"}},
      {"open fails otherwise",
       LIBUSB_ERROR_IO,
       0,
       AccessStatus::kIoError,
       {"/dev/bus/usb/001/005", "LIBUSB_ERROR_IO"}},
  };
  for (const Case& c : cases) {
    FakeBus local;
    bus = &local;
    auto access = MakeLibusbAccess(kFakeLibusb);
    local.Plug(0x1001);
    local.openResult = c.openResult;
    local.claimResult = c.claimResult;
    const AccessResult refused = access->Connect(0x1A92, 0x1001);
    EXPECT_EQ(refused.status, c.status) << c.what;
    EXPECT_FALSE(access->IsConnected()) << c.what;
    for (const std::string& m : c.mentions)
      EXPECT_NE(refused.detail.find(m), std::string::npos) << c.what << ": " << refused.detail;
    local.openResult = local.claimResult = 0;
    EXPECT_TRUE(access->Connect(0x1A92, 0x1001).ok()) << c.what;
    access.reset();
  }
  bus = &fake;
}

TEST_F(LibusbBackend, AnAbsentAdapterAndAnUnplugInUseAreToldApart) {
  EXPECT_EQ(usb->Connect(0x1A92, 0x1001).status, AccessStatus::kNoDevice);
  fake.Plug(0x1001);
  ASSERT_TRUE(usb->Connect(0x1A92, 0x1001).ok());
  fake.Unplug();
  EXPECT_EQ(Write().status, AccessStatus::kGone);
}

}  // namespace
}  // namespace zuno
