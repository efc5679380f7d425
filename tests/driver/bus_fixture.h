// The driver on the emulated USB bus with a scripted device under it, started and opened.
#pragma once

#include <cstring>
#include <memory>

#include "driver/testbed/bus/scripted_device.h"
#include "driver/testbed/user/win32_file.h"
#include "driver_fixture.h"

namespace zorvo_test {

// The device most tests use: configuration 1 with interface 0 holding bulk 0x02 and 0x82.
inline std::shared_ptr<zbus::ScriptedDevice> AdapterLikeDevice() {
  using D = zbus::ScriptedDevice;
  return std::make_shared<D>(D::Device(0x1A92, 0x1001, 1),
                             std::vector<std::vector<uint8_t>>{
                                 D::Configuration(1, {{0, 0, {{0x02, 2, 64}, {0x82, 2, 64}}}})});
}

struct Reply {
  BOOL ok = FALSE;
  NTSTATUS status = STATUS_SUCCESS;
  DWORD returned = 0;
  std::vector<uint8_t> out;
};

// One request of a table of cases: what it is, its code, its input and its output's size.
struct RequestCase {
  const char* what;
  DWORD code;
  std::vector<uint8_t> in;
  size_t out;
};

class BusTest : public DriverTest {
 protected:
  void SetUp() override { DriverTest::SetUp(); }
  void TearDown() override {
    for (HANDLE handle : handles_) CloseHandle(handle);
    bus.reset();
    device.reset();
    DriverTest::TearDown();
  }

  // How the adapter's installation sets the device up: function driver, SurpriseRemovalOK.
  // Its bus answers Plug and Play and power IRPs later, from its own thread.
  static zk::PdoConfig FunctionDriver() {
    zk::PdoConfig config;
    config.deviceKey["SurpriseRemovalOK"] = zk::RegistryValue::Dword(1);
    config.answersLater = true;
    return config;
  }

  // Plugs `model` in, lets the driver add it, has the Plug and Play manager start it, and
  // opens it.
  void Plug(std::shared_ptr<zbus::ScriptedDevice> model,
            const zk::PdoConfig& config = FunctionDriver()) {
    device = std::move(model);
    bus = std::make_unique<zbus::BusDevice>(device, config);
    PDEVICE_OBJECT pdo = bus->pdo();
    const auto before = zk::DevicesOf(driver);
    ASSERT_EQ(zk::AddDevice(driver, pdo), STATUS_SUCCESS);
    for (PDEVICE_OBJECT d : zk::DevicesOf(driver)) {
      if (std::find(before.begin(), before.end(), d) == before.end()) fdo = d;
    }
    ASSERT_NE(fdo, nullptr);
    ext = Ext(fdo);
    ASSERT_EQ(zk::StartDevice(pdo), STATUS_SUCCESS);
    ASSERT_EQ(ext->Started, 1u);
    h = Open();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
  }

  HANDLE Open() {
    char name[32];
    std::snprintf(name, sizeof name, "\\\\.\\zorvo-%04u", static_cast<unsigned>(ext->DeviceNumber));
    HANDLE opened = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OVERLAPPED, nullptr);
    if (opened != INVALID_HANDLE_VALUE) handles_.push_back(opened);
    return opened;
  }
  void Close(HANDLE handle) {
    handles_.erase(std::remove(handles_.begin(), handles_.end(), handle), handles_.end());
    CloseHandle(handle);
  }

  static std::vector<uint8_t> Header(int32_t timeout, uint32_t p1 = 0, uint32_t p2 = 0,
                                     uint32_t p3 = 0, uint32_t p4 = 0, uint32_t p5 = 0) {
    REQUEST_HEADER header{timeout, p1, p2, p3, p4, p5};
    std::vector<uint8_t> bytes(sizeof header);
    std::memcpy(bytes.data(), &header, sizeof header);
    return bytes;
  }

  // One request, waited for; `out` is the output buffer's size.
  Reply Call(HANDLE handle, DWORD code, std::vector<uint8_t> in, size_t out) {
    Reply r;
    r.out.assign(out, 0xEE);
    r.ok = DeviceIoControl(handle, code, in.empty() ? nullptr : in.data(),
                           static_cast<DWORD>(in.size()), r.out.empty() ? nullptr : r.out.data(),
                           static_cast<DWORD>(r.out.size()), &r.returned, nullptr);
    r.status = r.ok ? STATUS_SUCCESS : RtlGetLastNtStatus();
    return r;
  }
  Reply Call(DWORD code, std::vector<uint8_t> in, size_t out = 0) {
    return Call(h, code, std::move(in), out);
  }
  Reply SelectConfiguration(uint32_t value) {
    return Call(IOCTL_ZORVO_SELECT_CONFIGURATION, Header(1000, value));
  }

  // A field of the driver's that another thread changes while the test watches it.
  template <typename T>
  static T Shared(const T& field) {
    return __atomic_load_n(&field, __ATOMIC_SEQ_CST);
  }

  // Starts a bulk read on 0x82 through `handle` that stays pending until the device has a
  // packet (the handle is opened overlapped).
  void StartPendingRead(HANDLE handle, OVERLAPPED* overlapped, std::vector<uint8_t>* buffer) {
    std::vector<uint8_t> in = Header(0, 0x82);
    buffer->assign(64, 0);
    DWORD returned = 0;
    ASSERT_FALSE(DeviceIoControl(handle, IOCTL_ZORVO_BULK_READ, in.data(), 24, buffer->data(), 64,
                                 &returned, overlapped));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
  }

  size_t Traffic() const { return device->Log().size(); }

  std::shared_ptr<zbus::ScriptedDevice> device;
  std::unique_ptr<zbus::BusDevice> bus;
  PDEVICE_OBJECT fdo = nullptr;
  PDEVICE_EXTENSION ext = nullptr;
  HANDLE h = INVALID_HANDLE_VALUE;

 private:
  std::vector<HANDLE> handles_;
};

}  // namespace zorvo_test
