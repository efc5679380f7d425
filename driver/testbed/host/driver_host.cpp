#include "driver/testbed/host/driver_host.h"

#include <chrono>
#include <cstdio>

#include "driver/testbed/kernel/kernel.h"
#include "driver/zorvo/zorvo.h"

namespace zorvo_host {
namespace {

std::mutex gHostLock;
DriverHost* gHost = nullptr;

constexpr int kWatchSliceMs = 100;

}  // namespace

DriverHost& DriverHost::Start(const std::string& socketPath) {
  std::lock_guard<std::mutex> lock(gHostLock);
  if (gHost == nullptr) gHost = new DriverHost(socketPath);
  return *gHost;
}

DriverHost* DriverHost::Running() {
  std::lock_guard<std::mutex> lock(gHostLock);
  return gHost;
}

int DriverHost::Shutdown() {
  DriverHost* host;
  {
    std::lock_guard<std::mutex> lock(gHostLock);
    host = gHost;
    gHost = nullptr;
  }
  if (host == nullptr) return 0;
  const int problems = host->Stop();
  zk::SetViolationHandler(nullptr);
  delete host;
  zk::ResetKernel();
  return problems;
}

DriverHost::DriverHost(std::string socketPath) : socketPath_(std::move(socketPath)) {
  zk::SetViolationHandler([this](const std::string&) { ++violations_; });
  zk::SetDriverPoolTag(ZORVO_POOL_TAG);
  driver_ = zk::LoadDriver(DriverEntry, "zorvo");
  if (driver_ == nullptr) {
    std::fprintf(stderr, "verifier: the zorvo driver did not load\n");
    ++violations_;
    return;
  }
  // The devices present now are plugged in before the first caller looks for them.
  auto cable = std::make_unique<zuno::cable::CableClient>(socketPath_);
  const auto present = cable->Watch();
  if (present) {
    for (const auto& device : *present) Arrive(device);
  } else if (cable->version() == 1) {
    noDevicesReason_ =
        "the emulator at " + socketPath_ +
        " speaks cable version 1, which has no device list and no plug events: no device "
        "reaches the driver's bus (the driver path needs version 2)";
    std::fprintf(stderr, "zorvo: %s\n", noDevicesReason_.c_str());
  }
  watcher_ = std::thread([this, watch = std::move(cable), ok = present.has_value()]() mutable {
    if (!ok) return;
    while (!stop_) {
      bool closed = false;
      const auto event = watch->NextPlugEvent(kWatchSliceMs, &closed);
      if (closed) return;
      if (!event) continue;
      ++seen_;
      if (event->arrived) {
        Arrive(event->device);
      } else {
        Leave(event->device.number);
      }
      ++handled_;
    }
  });
}

DriverHost::~DriverHost() {
  Stop();
}

void DriverHost::Arrive(const zuno::cable::UsbDeviceInfo& device) {
  if (driver_ == nullptr) return;
  Plugged plugged;
  plugged.bridge = std::make_shared<zbus::AdapterBridge>(socketPath_, device);
  plugged.bus = std::make_unique<zbus::BusDevice>(plugged.bridge, zk::PdoConfig{});
  PDEVICE_OBJECT pdo = plugged.bus->pdo();
  {
    std::lock_guard<std::mutex> lock(lock_);
    devices_[device.number] = std::move(plugged);
  }
  // The Plug and Play manager's part: the driver's AddDevice, then the start.
  if (NT_SUCCESS(zk::AddDevice(driver_, pdo))) zk::StartDevice(pdo);
}

void DriverHost::Leave(uint32_t number) {
  Plugged plugged;
  {
    std::lock_guard<std::mutex> lock(lock_);
    const auto it = devices_.find(number);
    if (it == devices_.end()) return;
    plugged = std::move(it->second);
    devices_.erase(it);
  }
  // The host controller fails what is in flight; the Plug and Play manager reports the
  // device gone, and removes it once the last handle to it closes.
  plugged.bridge->Gone();
  plugged.bus->Unplug();
  zk::SurpriseRemoveDevice(plugged.bus->pdo());
  std::lock_guard<std::mutex> lock(lock_);
  gone_.push_back(std::move(plugged));
}

void DriverHost::Settle() {
  // Plug events already on their way are handled before a caller looks for a device.
  for (int i = 0; i < 50 && handled_ != seen_; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

int DriverHost::Stop() {
  if (stopped_) return 0;
  stopped_ = true;
  stop_ = true;
  if (watcher_.joinable()) watcher_.join();
  std::map<uint32_t, Plugged> devices;
  {
    std::lock_guard<std::mutex> lock(lock_);
    devices.swap(devices_);
  }
  // The program is ending: every device leaves as if unplugged; handles still open are the
  // caller's to close first.
  for (auto& [number, plugged] : devices) {
    plugged.bridge->Gone();
    plugged.bus->Unplug();
    zk::SurpriseRemoveDevice(plugged.bus->pdo());
    gone_.push_back(std::move(plugged));
  }
  zk::DrainBusThread();
  zk::DrainPowerRequests();
  int problems = violations_;
  if (const size_t irps = zk::OutstandingIrps(); irps != 0) {
    std::fprintf(stderr, "verifier: %zu IRP(s) never completed at exit\n", irps);
    ++problems;
  }
  const size_t left = zk::PoolBlocks(ZORVO_POOL_TAG);
  if (left != 0) {
    std::fprintf(stderr, "verifier: %zu pool block(s) under the driver's tag left at exit\n", left);
    ++problems;
  }
  gone_.clear();
  return problems;
}

}  // namespace zorvo_host
