// A fresh kernel with zorvo loaded for each test, and the Verifier failing the test on any
// violation unless the test expects one.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "driver/testbed/kernel/kernel.h"
#include "driver/zorvo/zorvo.h"

namespace zorvo_test {

// Waits until `done` holds, for at most ten seconds: a driver fault must fail a test, not
// hang it.
inline bool WaitUntil(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

// Collects violations instead of failing, while it lives.
class ExpectedViolations {
 public:
  ExpectedViolations() {
    previous_ = zk::SetViolationHandler([this](const std::string& what) { seen.push_back(what); });
  }
  ~ExpectedViolations() { zk::SetViolationHandler(previous_); }
  bool Saw(const std::string& part) const {
    for (const auto& s : seen) {
      if (s.find(part) != std::string::npos) return true;
    }
    return false;
  }
  std::vector<std::string> seen;

 private:
  zk::ViolationHandler previous_;
};

class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zk::ResetKernel();
    driver = zk::LoadDriver(DriverEntry, "zorvo");
    ASSERT_NE(driver, nullptr);
  }
  // Every test ends as a clean kernel would: no IRP left that was never finished and freed,
  // and no pool block of any tag.
  void TearDown() override {
    zk::DrainBusThread();
    zk::DrainPowerRequests();
    zk::DrainSystemWorker();
    for (const std::string& finding : zk::EndOfTestFindings()) ADD_FAILURE() << finding;
    zk::ResetKernel();
  }

  static zk::PdoConfig UsbDevice(const char* id = "USB\\VID_1A92&PID_1001&REV_0100") {
    zk::PdoConfig config;
    config.hardwareIds = {id, "USB\\VID_1A92&PID_1001"};
    return config;
  }

  // A PDO given to the driver; returns the FDO it made, or null.
  PDEVICE_OBJECT Add(const zk::PdoConfig& config, NTSTATUS* status = nullptr) {
    PDEVICE_OBJECT pdo = zk::CreatePdo(config);
    const auto before = zk::DevicesOf(driver);
    const NTSTATUS s = zk::AddDevice(driver, pdo);
    if (status != nullptr) *status = s;
    for (PDEVICE_OBJECT d : zk::DevicesOf(driver)) {
      if (std::find(before.begin(), before.end(), d) == before.end()) return d;
    }
    return nullptr;
  }

  static PDEVICE_EXTENSION Ext(PDEVICE_OBJECT fdo) {
    return static_cast<PDEVICE_EXTENSION>(fdo->DeviceExtension);
  }

  // What a start leaves behind, without the Plug and Play manager's IRPs: for tests of the
  // dispatch alone, whose bus records every IRP it sees (zk::StartDevice does a real start).
  static void MarkStarted(PDEVICE_OBJECT fdo) { Ext(fdo)->Started = 1; }

  // What the driver's removal does with the device's objects, without its wait for I/O.
  static void RemoveObjects(PDEVICE_OBJECT fdo) {
    WCHAR buffer[ZORVO_NAME_CHARS] = {};
    _snwprintf(buffer, ZORVO_NAME_CHARS - 1, L"%s%04d", L"\\DosDevices\\zorvo-",
               static_cast<int>(Ext(fdo)->DeviceNumber));
    UNICODE_STRING link;
    RtlInitUnicodeString(&link, buffer);
    IoDeleteSymbolicLink(&link);
    IoDetachDevice(Ext(fdo)->LowerDevice);
    IoDeleteDevice(fdo);
  }

  static std::string Name(int number) {
    char text[32];
    std::snprintf(text, sizeof text, "\\Device\\zorvo%04d", number);
    return text;
  }

  PDRIVER_OBJECT driver = nullptr;
};

}  // namespace zorvo_test
