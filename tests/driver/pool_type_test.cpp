// The pool the driver's blocks come from, by the Windows version the kernel reports: not
// executable from Windows 8 (NT 6.2) on, where memory integrity certifies no driver that
// asks for executable pool; the plain non-paged pool before, where the NX type does not
// exist. The kernel layer reports either mistake as a violation, which fails the test.
#include "bus_fixture.h"

namespace zorvo_test {
namespace {

struct SystemVersion {
  ULONG major;
  ULONG minor;
  const char* name;
};

// gtest would otherwise print the bytes of the parameter, the name's address among them,
// into the test's listed name, which then changes from build to build.
void PrintTo(const SystemVersion& version, std::ostream* out) {
  *out << version.name << " (NT " << version.major << '.' << version.minor << ')';
}

class PoolTypeTest : public BusTest, public ::testing::WithParamInterface<SystemVersion> {
 protected:
  void SetUp() override {
    // The version is the system's before the driver loads: DriverEntry chooses the pool.
    zk::ResetKernel();
    zk::SetSystemVersion(GetParam().major, GetParam().minor);
    driver = zk::LoadDriver(DriverEntry, "zorvo");
    ASSERT_NE(driver, nullptr);
  }
};

// Every path that takes a block of the driver's own: the device's registry value at its
// addition, the descriptors and the select URB of a selection, a transfer's context and
// URB, and an isochronous transfer's URB with its packets.
TEST_P(PoolTypeTest, EveryBlockOfTheDriverComesFromThePoolTheSystemHas) {
  using D = zbus::ScriptedDevice;
  Plug(std::make_shared<D>(D::Device(0x1A92, 0x1001, 1),
                           std::vector<std::vector<uint8_t>>{D::Configuration(
                               1, {{0, 0, {{0x02, 2, 64}, {0x82, 2, 64}, {0x83, 1, 64}}}})}));
  ASSERT_EQ(SelectConfiguration(1).status, STATUS_SUCCESS);
  EXPECT_TRUE(Call(IOCTL_ZORVO_BULK_WRITE, Header(1000, 0x02), 8).ok);
  device->PushIn(0x82, {1, 2, 3});
  EXPECT_TRUE(Call(IOCTL_ZORVO_BULK_READ, Header(1000, 0x82), 8).ok);
  device->onTransfer =
      [](uint8_t, uint32_t length,
         const std::vector<uint8_t>&) -> std::optional<zbus::ScriptedDevice::Reply> {
    return zbus::ScriptedDevice::Reply::Now(zbus::Answer::Ok(std::vector<uint8_t>(length, 7)));
  };
  const Reply iso = Call(IOCTL_ZORVO_ISO_READ, Header(1000, 0x83, 64), 128);
  EXPECT_TRUE(iso.ok) << std::hex << iso.status;
  EXPECT_EQ(iso.returned, 128u);
}

INSTANTIATE_TEST_SUITE_P(Windows, PoolTypeTest,
                         ::testing::Values(SystemVersion{5, 1, "XP"}, SystemVersion{5, 2, "XP_x64"},
                                           SystemVersion{6, 1, "Seven"},
                                           SystemVersion{6, 2, "Eight"},
                                           SystemVersion{10, 0, "Ten"}),
                         [](const auto& version) { return std::string(version.param.name); });

}  // namespace
}  // namespace zorvo_test
