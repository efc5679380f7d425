// Configuration and interface selection against devices whose descriptors are given as byte
// tables, the malformed ones included: the driver reads only what arrived.
#include <atomic>
#include <chrono>
#include <thread>

#include "bus_fixture.h"

namespace zorvo_test {
namespace {

using zbus::ScriptedDevice;
using D = zbus::ScriptedDevice;

class ConfigurationTest : public BusTest {
 protected:
  void PlugConfiguration(std::vector<uint8_t> configuration) {
    Plug(std::make_shared<D>(D::Device(0x1A92, 0x1001, 1),
                             std::vector<std::vector<uint8_t>>{std::move(configuration)}));
  }
  // The configuration's read gives no descriptor at all: no buffer of bytes that never
  // arrived, and no length.
  void ExpectNoDescriptor(const char* why) {
    ULONG length = 99;
    PUSB_CONFIGURATION_DESCRIPTOR descriptor = GetConfigurationDescriptor(ext, 1, &length);
    EXPECT_EQ(descriptor, nullptr) << why;
    if (descriptor != nullptr) ExFreePool(descriptor);
    EXPECT_EQ(length, 0u);
  }
  bool TableEmpty() const {
    for (const auto& row : ext->Interfaces) {
      if (row.Valid != 0 || row.Claimed != 0) return false;
    }
    return true;
  }
};

TEST_F(ConfigurationTest, InterfaceNumbersMayHaveGapsAndEachRowGetsItsPipes) {
  PlugConfiguration(D::Configuration(
      1, {{0, 0, {{0x02, 2, 64}, {0x81, 3, 8}}}, {2, 0, {{0x82, 2, 64}}}, {2, 1, {}}}));
  ASSERT_TRUE(SelectConfiguration(1).ok);
  EXPECT_EQ(ext->Interfaces[0].Valid, 1u);
  EXPECT_EQ(ext->Interfaces[1].Valid, 0u);
  EXPECT_EQ(ext->Interfaces[2].Valid, 1u);
  EXPECT_EQ(ext->Interfaces[0].Pipes[0].EndpointAddress, 0x02u);
  EXPECT_EQ(ext->Interfaces[0].Pipes[1].EndpointAddress, 0x81u);
  EXPECT_EQ(ext->Interfaces[2].Pipes[0].EndpointAddress, 0x82u);
  EXPECT_NE(ext->Interfaces[2].Pipes[0].PipeHandle, nullptr);
  EXPECT_EQ(ext->Interfaces[2].Pipes[1].PipeHandle, nullptr);
  EXPECT_EQ(zk::PoolBlocks(0x44425355UL), 0u) << "the selection URB is freed";
}

TEST_F(ConfigurationTest, AnotherConfigurationReplacesTheWholeTable) {
  Plug(std::make_shared<D>(
      D::Device(0x1A92, 0x1001, 2),
      std::vector<std::vector<uint8_t>>{
          D::Configuration(1, {{0, 0, {{0x02, 2, 64}}}, {1, 0, {{0x83, 2, 64}}}}),
          D::Configuration(2, {{0, 0, {{0x81, 3, 8}}}})}));
  ASSERT_TRUE(SelectConfiguration(1).ok);
  ASSERT_EQ(ext->Interfaces[1].Valid, 1u);
  ASSERT_TRUE(SelectConfiguration(2).ok);
  EXPECT_EQ(ext->Interfaces[0].Pipes[0].EndpointAddress, 0x81u);
  EXPECT_EQ(ext->Interfaces[1].Valid, 0u) << "configuration 2 has no interface 1";
  EXPECT_EQ(Call(IOCTL_ZORVO_BULK_READ, Header(0, 0x83), 8).status, STATUS_INVALID_PARAMETER)
      << "no pipe of the configuration before";
}

TEST_F(ConfigurationTest, SelectingTheActiveValueOrZeroWhileUnconfiguredMakesNoTraffic) {
  PlugConfiguration(D::Configuration(1, {{0, 0, {{0x82, 2, 64}}}}));
  device->ClearLog();
  EXPECT_TRUE(SelectConfiguration(0).ok);
  EXPECT_EQ(Traffic(), 0u);
  ASSERT_TRUE(SelectConfiguration(1).ok);
  device->ClearLog();
  EXPECT_TRUE(SelectConfiguration(1).ok);
  EXPECT_EQ(Traffic(), 0u);
  // Back to unconfigured: one request, and the table is empty.
  EXPECT_TRUE(SelectConfiguration(0).ok);
  ASSERT_EQ(Traffic(), 1u);
  EXPECT_EQ(device->Log()[0].setup.request, 9);
  EXPECT_EQ(ext->ConfigurationValue, 0u);
  EXPECT_TRUE(TableEmpty());
  EXPECT_EQ(Call(IOCTL_ZORVO_BULK_READ, Header(0, 0x82), 8).status, STATUS_INVALID_DEVICE_STATE);
}

// Configurations that cannot be selected; each leaves the driver unconfigured.
TEST_F(ConfigurationTest, BrokenOrUnselectableConfigurationsAreRefused) {
  struct Case {
    const char* what;
    std::vector<uint8_t> configuration;
  };
  auto noAlternateZero = D::Configuration(1, {{0, 1, {{0x82, 2, 64}}}, {0, 2, {}}});
  noAlternateZero[4] = 1;
  auto zeroLength = D::Configuration(1, {{0, 0, {{0x82, 2, 64}}}});
  zeroLength[9] = 0;  // the interface descriptor's bLength
  auto shortTotal = D::Configuration(1, {{0, 0, {}}});
  shortTotal[2] = 8;
  auto runsPastTheEnd = D::Configuration(1, {{0, 0, {{0x82, 2, 64}}}});
  runsPastTheEnd[9] = 200;
  auto totalAboveWhatArrives = D::Configuration(1, {{0, 0, {{0x82, 2, 64}}}});
  totalAboveWhatArrives[2] = static_cast<uint8_t>(totalAboveWhatArrives.size() + 40);
  auto interfaceAbove31 = D::Configuration(1, {{32, 0, {{0x82, 2, 64}}}});
  auto moreInterfacesThanThere = D::Configuration(1, {{0, 0, {{0x82, 2, 64}}}});
  moreInterfacesThanThere[4] = 2;
  auto oneByteDescriptorAtTheEnd = D::Configuration(1, {{0, 0, {}}});
  oneByteDescriptorAtTheEnd[9] = 1;  // bLength 1: a type byte past the end if read
  oneByteDescriptorAtTheEnd.resize(10);
  oneByteDescriptorAtTheEnd[2] = 10;
  const Case cases[] = {
      {"no alternate setting 0", noAlternateZero},
      {"bLength 0", zeroLength},
      {"wTotalLength below 9", shortTotal},
      {"a bLength running past the end", runsPastTheEnd},
      {"wTotalLength above what arrives", totalAboveWhatArrives},
      {"an interface numbered 32", interfaceAbove31},
      {"bNumInterfaces above the interfaces there", moreInterfacesThanThere},
      {"a one-byte descriptor at the end", oneByteDescriptorAtTheEnd},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PlugConfiguration(c.configuration);
    const Reply r = SelectConfiguration(1);
    EXPECT_EQ(r.status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(ext->ConfigurationValue, 0u);
    EXPECT_TRUE(TableEmpty());
    EXPECT_EQ(zk::PoolBlocks(ZORVO_POOL_TAG), 0u);
    Close(h);
    bus.reset();
  }
}

TEST_F(ConfigurationTest, FindInterfaceDescriptorWalksOnlyTheGivenBytes) {
  auto c = D::Configuration(1, {{0, 0, {{0x82, 2, 64}}}, {1, 3, {}}});
  auto* d = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(c.data());
  const auto length = static_cast<ULONG>(c.size());
  EXPECT_EQ(reinterpret_cast<uint8_t*>(FindInterfaceDescriptor(d, length, 1, 3)), c.data() + 25);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(FindInterfaceDescriptor(d, length, 0x101, 0x103)),
            c.data() + 25)
      << "the low bytes are compared";
  EXPECT_EQ(FindInterfaceDescriptor(d, length, 1, 0), nullptr);
  EXPECT_EQ(FindInterfaceDescriptor(d, length - 1, 1, 3), nullptr) << "shorter than wTotalLength";
  EXPECT_EQ(FindInterfaceDescriptor(d, length - 1, 0, 0), nullptr)
      << "a configuration cut short has no interfaces, not even those that arrived whole";
  EXPECT_EQ(FindInterfaceDescriptor(nullptr, length, 0, 0), nullptr);
  EXPECT_EQ(FindInterfaceDescriptor(d, 4, 0, 0), nullptr) << "not even a header";
  // Five bytes of type 4 are no interface descriptor, though number and setting would match.
  std::vector<uint8_t> shortOne = {9, 2, 14, 0, 1, 1, 0, 0x80, 50, 5, 4, 0, 0, 0};
  EXPECT_EQ(FindInterfaceDescriptor(
                reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(shortOne.data()), 14, 0, 0),
            nullptr);
}

TEST_F(ConfigurationTest, SelectInterfaceRefillsOneRowAndKeepsItsClaim) {
  PlugConfiguration(D::Configuration(
      1, {{0, 0, {{0x02, 2, 64}, {0x82, 2, 64}}}, {0, 1, {}}, {1, 0, {{0x83, 2, 64}}}}));
  ASSERT_TRUE(SelectConfiguration(1).ok);
  ASSERT_TRUE(Call(IOCTL_ZORVO_CLAIM_INTERFACE, Header(0, 0)).ok);
  ASSERT_TRUE(Call(IOCTL_ZORVO_CLAIM_INTERFACE, Header(0, 1)).ok);
  device->ClearLog();
  const Reply r = Call(IOCTL_ZORVO_SELECT_INTERFACE, Header(1000, 0, 1));
  ASSERT_TRUE(r.ok) << std::hex << r.status;
  EXPECT_EQ(ext->Interfaces[0].Valid, 1u) << "a setting without endpoints keeps its row";
  EXPECT_EQ(ext->Interfaces[0].Pipes[0].PipeHandle, nullptr);
  EXPECT_EQ(ext->Interfaces[0].Claimed, 1u);
  EXPECT_EQ(ext->Interfaces[1].Pipes[0].EndpointAddress, 0x83u) << "the other row is untouched";
  EXPECT_EQ(Call(IOCTL_ZORVO_BULK_READ, Header(0, 0x82), 8).status, STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Call(IOCTL_ZORVO_BULK_WRITE, Header(0, 0x02), 8).status, STATUS_INVALID_PARAMETER);

  EXPECT_EQ(Call(IOCTL_ZORVO_SELECT_INTERFACE, Header(1000, 0, 7)).status, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(Call(IOCTL_ZORVO_SELECT_INTERFACE, Header(1000, 5, 0)).status, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(ext->Interfaces[0].Claimed, 1u) << "a failed selection changes nothing";

  // A new configuration drops every claim.
  ASSERT_TRUE(SelectConfiguration(0).ok);
  ASSERT_TRUE(SelectConfiguration(1).ok);
  EXPECT_EQ(ext->Interfaces[0].Claimed, 0u);
  EXPECT_EQ(ext->Interfaces[1].Claimed, 0u);
  EXPECT_NE(ext->Interfaces[0].Pipes[1].PipeHandle, nullptr) << "back at alternate setting 0";
}

TEST_F(ConfigurationTest, AFailedSelectionOrAllocationLeavesTheStateAsItWas) {
  PlugConfiguration(D::Configuration(1, {{0, 0, {{0x02, 2, 64}, {0x82, 2, 64}}}}));
  ASSERT_TRUE(SelectConfiguration(1).ok);
  const auto before = ext->Interfaces[0];
  // The device refuses to be unconfigured.
  device->onControl = [](const zbus::Setup& s,
                         const std::vector<uint8_t>&) -> std::optional<ScriptedDevice::Reply> {
    if (s.request == 9) return ScriptedDevice::Reply::Now(zbus::Answer::Stall());
    return std::nullopt;
  };
  EXPECT_EQ(SelectConfiguration(0).status, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(ext->ConfigurationValue, 1u);
  EXPECT_EQ(std::memcmp(&before, &ext->Interfaces[0], sizeof before), 0);
  device->onControl = nullptr;
  // Every allocation of a selection failing in turn: nothing changes and nothing leaks.
  for (int skip = 0; skip < 6; ++skip) {
    ASSERT_TRUE(SelectConfiguration(0).ok);
    zk::FailNextAllocations(0);
    int n = 0;
    // Let `skip` allocations through, then fail one.
    device->onControl = [&n, skip](
                            const zbus::Setup&,
                            const std::vector<uint8_t>&) -> std::optional<ScriptedDevice::Reply> {
      if (n++ == skip) zk::FailNextAllocations(1);
      return std::nullopt;
    };
    const Reply r = SelectConfiguration(1);
    device->onControl = nullptr;
    zk::FailNextAllocations(0);
    if (!r.ok) {
      EXPECT_EQ(ext->ConfigurationValue, 0u) << skip;
      EXPECT_TRUE(TableEmpty()) << skip;
    }
    EXPECT_EQ(zk::PoolBlocks(ZORVO_POOL_TAG), 0u) << skip;
    EXPECT_EQ(zk::PoolBlocks(0x44425355UL), 0u) << skip;
  }
}

// A read counts only when the IRP and the URB both succeed: a stack may report a stall in
// the URB alone, and the buffer then holds nothing the device sent.
ScriptedDevice::Reply StallInTheUrbOnly() {
  zbus::Answer stall = zbus::Answer::Stall();
  stall.irpSucceeds = true;
  return ScriptedDevice::Reply::Now(stall);
}

bool ConfigurationRead(const zbus::Setup& s, uint8_t index, bool header) {
  return s.request == 6 && (s.value >> 8) == 2 && (s.value & 0xFF) == index &&
         (s.length == 9) == header;
}

TEST_F(ConfigurationTest, AHeaderReadWhoseUrbFailedEndsTheSearch) {
  Plug(std::make_shared<D>(
      D::Device(0x1A92, 0x1001, 2),
      std::vector<std::vector<uint8_t>>{D::Configuration(1, {{0, 0, {{0x82, 2, 64}}}}),
                                        D::Configuration(2, {{0, 0, {{0x82, 2, 64}}}})}));
  device->onControl = [](const zbus::Setup& s,
                         const std::vector<uint8_t>&) -> std::optional<ScriptedDevice::Reply> {
    if (ConfigurationRead(s, 0, true)) return StallInTheUrbOnly();
    return std::nullopt;
  };
  EXPECT_EQ(SelectConfiguration(2).status, STATUS_INVALID_PARAMETER);
  EXPECT_EQ(ext->ConfigurationValue, 0u);
  EXPECT_TRUE(TableEmpty());
  device->onControl = nullptr;
  EXPECT_TRUE(SelectConfiguration(2).ok) << "the same selection once the device answers";
}

TEST_F(ConfigurationTest, AWholeConfigurationReadWhoseUrbFailedGivesNoDescriptor) {
  PlugConfiguration(D::Configuration(1, {{0, 0, {{0x02, 2, 64}, {0x82, 2, 64}}}}));
  device->onControl = [](const zbus::Setup& s,
                         const std::vector<uint8_t>&) -> std::optional<ScriptedDevice::Reply> {
    if (ConfigurationRead(s, 0, false)) return StallInTheUrbOnly();
    return std::nullopt;
  };
  ExpectNoDescriptor("no buffer of bytes that never arrived");
  EXPECT_EQ(SelectConfiguration(1).status, STATUS_INVALID_PARAMETER);
  EXPECT_EQ(ext->ConfigurationValue, 0u);
  EXPECT_EQ(zk::PoolBlocks(ZORVO_POOL_TAG), 0u);
}

bool DeviceDescriptorRead(const zbus::Setup& s) {
  return s.request == 6 && (s.value >> 8) == 1;
}

// Descriptors that arrive short: what did not arrive is never read, though the pool holds
// there exactly the value that would let the selection go on.
TEST_F(ConfigurationTest, DescriptorsThatArriveShortAreNeverReadPastTheirEnd) {
  struct Case {
    const char* what;
    ptrdiff_t deviceBytes;  // of 18
    ptrdiff_t headerBytes;  // of 9
    size_t reads;           // descriptor reads the selection makes before it gives up
  };
  const Case cases[] = {{"a device descriptor without bNumConfigurations", 17, 9, 1},
                        {"a header without bConfigurationValue", 18, 5, 2}};
  const auto deviceBytes = D::Device(0x1A92, 0x1001, 1);
  const auto configuration = D::Configuration(1, {{0, 0, {{0x82, 2, 64}}}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PlugConfiguration(configuration);
    device->onControl = [&](const zbus::Setup& s,
                            const std::vector<uint8_t>&) -> std::optional<ScriptedDevice::Reply> {
      if (DeviceDescriptorRead(s))
        return ScriptedDevice::Reply::Now(zbus::Answer::Ok(
            std::vector<uint8_t>(deviceBytes.begin(), deviceBytes.begin() + c.deviceBytes)));
      if (ConfigurationRead(s, 0, true))
        return ScriptedDevice::Reply::Now(zbus::Answer::Ok(
            std::vector<uint8_t>(configuration.begin(), configuration.begin() + c.headerBytes)));
      return std::nullopt;
    };
    device->ClearLog();
    zk::FillNextAllocationsWith(1, 16);  // bNumConfigurations 1, bConfigurationValue 1
    const Reply r = SelectConfiguration(1);
    zk::FillNextAllocationsWith(0, 0);
    EXPECT_EQ(r.status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Traffic(), c.reads);
    EXPECT_EQ(ext->ConfigurationValue, 0u);
    Close(h);
    bus.reset();
  }
}

TEST_F(ConfigurationTest, AConfigurationThatArrivesShorterThanItsHeaderGivesNoDescriptor) {
  const auto configuration = D::Configuration(1, {{0, 0, {{0x82, 2, 64}}}});
  PlugConfiguration(configuration);
  device->onControl = [&](const zbus::Setup& s,
                          const std::vector<uint8_t>&) -> std::optional<ScriptedDevice::Reply> {
    if (ConfigurationRead(s, 0, false))
      return ScriptedDevice::Reply::Now(
          zbus::Answer::Ok(std::vector<uint8_t>(configuration.begin(), configuration.begin() + 4)));
    return std::nullopt;
  };
  ExpectNoDescriptor("bNumInterfaces and wTotalLength never arrived");
}

// A device that answers the whole read with a longer wTotalLength than its header gave,
// in a configuration without interfaces: nothing would look at the length before the stack
// parses it, past the buffer.
TEST_F(ConfigurationTest, AWholeReadThatAnnouncesMoreThanArrivedIsRefusedBeforeTheStackSeesIt) {
  auto configuration = D::Configuration(1, {});
  ASSERT_EQ(configuration[4], 0) << "no interfaces";
  PlugConfiguration(configuration);
  auto longer = configuration;
  longer[2] = 200;
  int reads = 0;  // the header's read, then the whole one's: both of 9 bytes here
  device->onControl = [&](const zbus::Setup& s,
                          const std::vector<uint8_t>&) -> std::optional<ScriptedDevice::Reply> {
    if (ConfigurationRead(s, 0, true) && ++reads % 2 == 0)
      return ScriptedDevice::Reply::Now(zbus::Answer::Ok(longer));
    return std::nullopt;
  };
  EXPECT_EQ(SelectConfiguration(1).status, STATUS_INVALID_PARAMETER);
  EXPECT_EQ(bus->configurationValue(), 0) << "nothing was handed down";
  ExpectNoDescriptor("wTotalLength says more than arrived");
}

// The stack's count of pipes is only its word: the URB has room for the endpoints the
// driver built it with, and nothing past them is taken for a pipe.
TEST_F(ConfigurationTest, ThePipesRecordedAreNoMoreThanTheUrbHadRoomFor) {
  PlugConfiguration(D::Configuration(1, {{0, 0, {{0x02, 2, 64}}}, {0, 1, {{0x82, 2, 64}}}}));
  bus->ReportPipes(ZORVO_MAX_PIPES);
  ASSERT_TRUE(SelectConfiguration(1).ok);
  EXPECT_EQ(ext->Interfaces[0].Pipes[0].EndpointAddress, 0x02u);
  for (ULONG i = 1; i < ZORVO_MAX_PIPES; ++i) {
    EXPECT_EQ(ext->Interfaces[0].Pipes[i].PipeHandle, nullptr) << "pipe " << i;
    EXPECT_EQ(ext->Interfaces[0].Pipes[i].EndpointAddress, 0u) << "pipe " << i;
  }
  ASSERT_TRUE(Call(IOCTL_ZORVO_SELECT_INTERFACE, Header(1000, 0, 1)).ok);
  EXPECT_EQ(ext->Interfaces[0].Pipes[0].EndpointAddress, 0x82u);
  for (ULONG i = 1; i < ZORVO_MAX_PIPES; ++i)
    EXPECT_EQ(ext->Interfaces[0].Pipes[i].PipeHandle, nullptr) << "pipe " << i;
}

// A selection holds the table lock across its waits on the device. A suspension of its
// thread then (SuspendThread: a normal kernel APC) must wait until it lets the lock go, or
// every other caller behind the lock waits for the suspended thread's resumption.
TEST_F(ConfigurationTest, ASuspendedSelectionLetsTheTableLockGoBeforeItStops) {
  const auto deviceBytes = D::Device(0x1A92, 0x1001, 1);
  const auto configuration = D::Configuration(1, {{0, 0, {{0x02, 2, 64}}}, {0, 1, {}}});
  PlugConfiguration(configuration);
  ASSERT_TRUE(SelectConfiguration(1).ok);
  std::atomic<bool> reading{false};
  // SET_INTERFACE, sent with the table held, answered a while later.
  device->onControl = [&](const zbus::Setup& s,
                          const std::vector<uint8_t>&) -> std::optional<ScriptedDevice::Reply> {
    if (s.request != 11) return std::nullopt;
    reading = true;
    return ScriptedDevice::Reply{zbus::Answer::Ok(), 300, false};
  };
  std::thread selector(
      [&] { EXPECT_TRUE(Call(IOCTL_ZORVO_SELECT_INTERFACE, Header(1000, 0, 1)).ok); });
  ASSERT_TRUE(WaitUntil([&] { return reading.load(); })) << "the selection holds the table";
  zk::SuspendThread(selector.get_id());
  // Another caller of the table gets it once the selection is through, not at its resume.
  std::atomic<bool> claimed{false};
  std::thread claimer([&] {
    EXPECT_TRUE(Call(IOCTL_ZORVO_CLAIM_INTERFACE, Header(0, 0)).ok);
    claimed = true;
  });
  EXPECT_TRUE(WaitUntil([&] { return claimed.load(); }))
      << "the claim waited behind a suspended holder of the table lock";
  // The suspension reaches the selector only after the lock is free.
  EXPECT_TRUE(WaitUntil([&] { return zk::ThreadStopped(selector.get_id()); }));
  zk::ResumeThread(selector.get_id());
  selector.join();
  claimer.join();
}

TEST_F(ConfigurationTest, TheSelectionsDescriptorReadsWaitFiveSecondsWhateverTheCallerGave) {
  PlugConfiguration(D::Configuration(1, {{0, 0, {{0x82, 2, 64}}}}));
  device->onControl = [](const zbus::Setup& s,
                         const std::vector<uint8_t>&) -> std::optional<ScriptedDevice::Reply> {
    if (ConfigurationRead(s, 0, true)) return ScriptedDevice::Reply::Never();
    return std::nullopt;
  };
  std::vector<LONGLONG> waits;
  zk::SetTimedWaitObserver([&waits](LONGLONG relative) {
    waits.push_back(relative);
    return true;
  });
  const Reply r = Call(IOCTL_ZORVO_SELECT_CONFIGURATION, Header(100, 1));
  zk::SetTimedWaitObserver(nullptr);
  EXPECT_EQ(r.status, STATUS_INVALID_PARAMETER);
  ASSERT_FALSE(waits.empty());
  for (LONGLONG w : waits) EXPECT_EQ(w, -50000000) << "5 s in units of 100 ns";
}

}  // namespace
}  // namespace zorvo_test
