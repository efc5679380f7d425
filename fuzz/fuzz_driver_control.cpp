// The driver's device I/O control handler with any control code, buffer sizes and request
// header, on a started device over a scripted USB device, under the kernel layer's Verifier
// checks: a violation, a request that does not come back, or pool left behind is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "driver_world.h"

namespace {

using zbus::ScriptedDevice;

DriverWorld& Setup() {
  static DriverWorld& world = []() -> DriverWorld& {
    using D = ScriptedDevice;
    auto device = std::make_shared<D>(
        D::Device(0x1A92, 0x1001, 2),
        std::vector<std::vector<uint8_t>>{
            D::Configuration(1, {{0, 0, {{0x02, 2, 64}, {0x82, 2, 64}}},
                                 {0, 1, {}},
                                 {1, 0, {{0x83, 1, 192}, {0x03, 1, 192}, {0x84, 3, 8}}}}),
            D::Configuration(2, {{0, 0, {{0x81, 3, 8}}}})});
    // Every transfer is answered at once: a synchronous caller never waits on the device.
    device->onTransfer = [](uint8_t endpoint, uint32_t length,
                            const std::vector<uint8_t>&) -> std::optional<ScriptedDevice::Reply> {
      if ((endpoint & 0x80) == 0) return ScriptedDevice::Reply::Now(zbus::Answer::Ok());
      return ScriptedDevice::Reply::Now(zbus::Answer::Ok(std::vector<uint8_t>(length % 97, 0x5A)));
    };
    zk::PdoConfig config;
    config.deviceKey["SurpriseRemovalOK"] = zk::RegistryValue::Dword(1);
    return StartDriverWorld(device, config);
  }();
  return world;
}

const uint32_t kCodes[] = {IOCTL_ZORVO_SELECT_CONFIGURATION,
                           IOCTL_ZORVO_GET_CONFIGURATION,
                           IOCTL_ZORVO_SELECT_INTERFACE,
                           IOCTL_ZORVO_GET_INTERFACE,
                           IOCTL_ZORVO_SET_FEATURE,
                           IOCTL_ZORVO_CLEAR_FEATURE,
                           IOCTL_ZORVO_GET_STATUS,
                           IOCTL_ZORVO_SET_DESCRIPTOR,
                           IOCTL_ZORVO_GET_DESCRIPTOR,
                           IOCTL_ZORVO_BULK_WRITE,
                           IOCTL_ZORVO_BULK_READ,
                           IOCTL_ZORVO_CLASS_VENDOR_OUT,
                           IOCTL_ZORVO_CLASS_VENDOR_IN,
                           IOCTL_ZORVO_RESET_PIPE,
                           IOCTL_ZORVO_ABORT_PIPE,
                           IOCTL_ZORVO_RESET_DEVICE,
                           IOCTL_ZORVO_GET_VERSION,
                           IOCTL_ZORVO_ISO_WRITE,
                           IOCTL_ZORVO_ISO_READ,
                           IOCTL_ZORVO_CLAIM_INTERFACE,
                           IOCTL_ZORVO_RELEASE_INTERFACE};

uint32_t Take32(const uint8_t*& p, size_t& n) {
  uint32_t v = 0;
  for (int i = 0; i < 4 && n > 0; ++i, ++p, --n) v |= static_cast<uint32_t>(*p) << (8 * i);
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  DriverWorld& w = Setup();
  const uint8_t* p = data;
  size_t n = size;
  // Several requests per input, each: selector, sizes, then the input bytes themselves.
  for (int round = 0; round < 4 && n >= 6; ++round) {
    const uint32_t selector = Take32(p, n);
    const uint32_t sizes = Take32(p, n);
    const uint32_t code = (selector & 0x80) != 0 ? selector : kCodes[selector % 21];
    // Mostly near the limits that matter (24, 65536), sometimes anywhere up to past them.
    const uint32_t in = (sizes & 0x8000) != 0 ? (sizes & 0x1FFFF) : (sizes & 0x3F);
    const uint32_t out =
        (sizes & 0x80000000u) != 0 ? ((sizes >> 16) & 0x1FFFF) : ((sizes >> 16) & 0x7F);
    std::vector<uint8_t> input(in);
    const size_t given = std::min<size_t>(in, n);
    if (given > 0) std::memcpy(input.data(), p, given);
    p += given;
    n -= given;
    // Time-outs are kept short: a request the scripted device leaves pending is cancelled.
    if (in >= 4) {
      int32_t timeout;
      std::memcpy(&timeout, input.data(), 4);
      timeout = timeout < 0 ? timeout : timeout % 3;
      std::memcpy(input.data(), &timeout, 4);
    }
    std::vector<uint8_t> output(out, 0xCC);
    DWORD returned = 0;
    const BOOL ok =
        DeviceIoControl(w.handle, code, input.empty() ? nullptr : input.data(), in,
                        output.empty() ? nullptr : output.data(), out, &returned, nullptr);
    if (returned > out || (!ok && returned != 0)) std::abort();
  }
  zk::DrainBusThread();
  w.device->ClearLog();  // its record of requests would only grow
  // Between inputs nothing is left: no request unfinished, no pool block of any tag.
  if (!zk::EndOfTestFindings().empty()) std::abort();
  return 0;
}
