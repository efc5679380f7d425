// Which devices the driver takes, the numbers and names it gives them, and the mode each
// works in.
#include <algorithm>
#include <cstring>

#include "driver/testbed/user/win32_file.h"
#include "driver_fixture.h"

namespace zorvo_test {
namespace {

TEST_F(DriverTest, EntryPointsEveryMajorFunctionAtTheOneDispatchRoutine) {
  // The bound is inclusive, as the table has IRP_MJ_MAXIMUM_FUNCTION + 1 entries.
  for (int major = 0; major <= IRP_MJ_MAXIMUM_FUNCTION; ++major)
    EXPECT_EQ(driver->MajorFunction[major], &DispatchIrp) << major;
  EXPECT_EQ(driver->DriverExtension->AddDevice, &AddDevice);
  EXPECT_EQ(driver->DriverUnload, &DriverUnload);
}

// AddDevice reports success for a device it does not serve as well, so whether it was served shows
// only in the presence of a device object.
TEST_F(DriverTest, OnlyWholeUsbDevicesGetADeviceObject) {
  struct Case {
    std::vector<std::string> ids;
    bool served;
  };
  const Case cases[] = {
      {{"USB\\VID_1A92&PID_1001&REV_0100"}, true},
      {{"USB\\Vid_1234&Pid_5678"}, true},                       // case does not matter
      {{"USB\\ROOT_HUB20&VID8086&PID3A34"}, false},             // the root hub
      {{"USB\\VID_05E3&PID_0608&REV_6077", "USB\\HUB"}, true},  // only the first ID counts
      {{"USB\\VID_046D&PID_C52B&MI_00"}, false},                // one interface of a composite
      {{"HID\\VID_1A92&PID_1000", "USB\\VID_1A92&PID_1000"}, false},
      {{"usb\\class_ff"}, true},
      {{"USBSTOR\\DISK"}, false},  // "usb" without the backslash after it
  };
  for (const Case& c : cases) {
    zk::PdoConfig config;
    config.hardwareIds = c.ids;
    // Starts as a failure value, so a status that was never written cannot pass for success.
    NTSTATUS status = -1;
    PDEVICE_OBJECT fdo = Add(config, &status);
    EXPECT_EQ(status, STATUS_SUCCESS) << c.ids[0];
    EXPECT_EQ(fdo != nullptr, c.served) << c.ids[0];
    // Takes the device away again, so each case starts without the objects of the one before.
    if (fdo != nullptr) RemoveObjects(fdo);
  }
}

// A hardware ID query that fails is treated like an ID that does not match: no device object, but
// a successful status.
TEST_F(DriverTest, AnUnreadableOrOverlongHardwareIdListIsNoDevice) {
  zk::PdoConfig unreadable = UsbDevice();
  unreadable.propertyFailure = STATUS_INVALID_DEVICE_REQUEST;
  NTSTATUS status = -1;
  EXPECT_EQ(Add(unreadable, &status), nullptr);
  EXPECT_EQ(status, STATUS_SUCCESS);

  // 1022 bytes are asked for: a list that needs more fails the query. One ID of 509
  // characters needs (509 + 2) * 2 = 1022 bytes and still fits.
  zk::PdoConfig fits = UsbDevice();
  // The prefix "USB\VID_1A92" is 12 characters long, so 497 more make 509. With the ID's own
  // terminator and the one that ends the list that is 511 wide characters, or 1022 bytes.
  fits.hardwareIds = {"USB\\VID_1A92" + std::string(509 - 12, 'x')};
  PDEVICE_OBJECT fdo = Add(fits, &status);
  EXPECT_NE(fdo, nullptr) << "a list of exactly 1022 bytes is read";
  zk::PdoConfig overlong = fits;
  // One more character needs 1024 bytes, which is over the limit.
  overlong.hardwareIds[0] += "y";
  EXPECT_EQ(Add(overlong, &status), nullptr);
  EXPECT_EQ(status, STATUS_SUCCESS);
}

TEST_F(DriverTest, QueryHardwareIdGivesTheFirstIdInLowerCaseAndAlwaysTerminates) {
  zk::PdoConfig config = UsbDevice("USB\\VID_1A92&PID_1001&REV_0100");
  PDEVICE_OBJECT pdo = zk::CreatePdo(config);
  char buffer[256];
  ASSERT_TRUE(QueryHardwareId(pdo, buffer, sizeof buffer));
  EXPECT_STREQ(buffer, "usb\\vid_1a92&pid_1001&rev_0100");
  char small[8];
  // The filler shows that the terminator is written by the function and was not there by chance.
  std::memset(small, 'z', sizeof small);
  ASSERT_TRUE(QueryHardwareId(pdo, small, sizeof small));
  // Eight bytes hold seven characters and the terminator. A cut ID still counts as success, so the
  // return value does not tell the caller that it was shortened.
  EXPECT_STREQ(small, "usb\\vid");
  EXPECT_FALSE(QueryHardwareId(nullptr, buffer, sizeof buffer));
  EXPECT_FALSE(QueryHardwareId(pdo, nullptr, sizeof buffer));
  EXPECT_FALSE(QueryHardwareId(pdo, buffer, 0));
}

// The number appears as four decimal digits in both names, with a hyphen only in the link.
// Counting starts at 1, so a link numbered 0000 must not exist.
TEST_F(DriverTest, DevicesAreNamedAndLinkedWithTheLowestFreeNumber) {
  PDEVICE_OBJECT first = Add(UsbDevice());
  PDEVICE_OBJECT second = Add(UsbDevice());
  ASSERT_TRUE(first && second);
  EXPECT_EQ(Ext(first)->DeviceNumber, 1u);
  EXPECT_EQ(Ext(second)->DeviceNumber, 2u);
  EXPECT_EQ(zk::FindDevice(zk::Wide("\\Device\\zorvo0001")), first);
  EXPECT_EQ(zk::LinkTarget(zk::Wide("\\DosDevices\\zorvo-0002")), zk::Wide("\\Device\\zorvo0002"));
  EXPECT_FALSE(zk::LinkExists(zk::Wide("\\DosDevices\\zorvo-0000")));

  // The first device goes away: the next one takes its number again.
  RemoveObjects(first);
  // Numbers 1 and 2 were given out and 1 was released, so the search finds 1 before it gets to 3.
  PDEVICE_OBJECT third = Add(UsbDevice());
  ASSERT_NE(third, nullptr);
  EXPECT_EQ(Ext(third)->DeviceNumber, 1u);
  EXPECT_EQ(zk::FindDevice(zk::Wide("\\DosDevices\\zorvo-0001")), third);
}

TEST_F(DriverTest, TheDeviceAfterTwoHundredAndFiftyFiveFailsWithTheLastCreateStatus) {
  // The devices are kept, so all the numbers from 1 to 255 are in use when the next one is added.
  for (int n = 1; n <= 255; ++n) ASSERT_NE(Add(UsbDevice()), nullptr) << n;
  EXPECT_EQ(Ext(zk::FindDevice(zk::Wide("\\Device\\zorvo0255")))->DeviceNumber, 255u);
  NTSTATUS status = STATUS_SUCCESS;
  EXPECT_EQ(Add(UsbDevice(), &status), nullptr);
  // Every name that was tried is taken, and the collision from the last attempt is what the caller
  // gets.
  EXPECT_EQ(status, STATUS_OBJECT_NAME_COLLISION);
  EXPECT_EQ(zk::FindDevice(zk::Wide("\\Device\\zorvo0256")), nullptr) << "no number above 255";
}

// Only a taken device name moves the search on to the next number. Here device name 1 is free and
// its link name is not, so the device is created, the link fails, and the device has to be deleted
// again.
TEST_F(DriverTest, AStaleLinkNameFailsTheDeviceWithoutTryingTheNextNumber) {
  UNICODE_STRING link;
  UNICODE_STRING target;
  RtlInitUnicodeString(&link, L"\\DosDevices\\zorvo-0001");
  RtlInitUnicodeString(&target, L"\\Device\\elsewhere");
  ASSERT_EQ(IoCreateSymbolicLink(&link, &target), STATUS_SUCCESS);
  NTSTATUS status = STATUS_SUCCESS;
  EXPECT_EQ(Add(UsbDevice(), &status), nullptr);
  EXPECT_EQ(status, STATUS_OBJECT_NAME_COLLISION);
  EXPECT_EQ(zk::FindDevice(zk::Wide("\\Device\\zorvo0001")), nullptr) << "the device was deleted";
  EXPECT_EQ(zk::FindDevice(zk::Wide("\\Device\\zorvo0002")), nullptr) << "no second number tried";
  // The cleanup must not remove the link either, since it belongs to someone else.
  EXPECT_EQ(zk::LinkTarget(zk::Wide("\\DosDevices\\zorvo-0001")), zk::Wide("\\Device\\elsewhere"));
}

// The attach comes after the device and its link have been made, so a failure there has to undo
// both. Anything left behind would keep number 1 occupied.
TEST_F(DriverTest, AFailedAttachDeletesTheLinkAndTheDevice) {
  zk::PdoConfig config = UsbDevice();
  config.refuseAttach = true;
  NTSTATUS status = STATUS_SUCCESS;
  EXPECT_EQ(Add(config, &status), nullptr);
  EXPECT_EQ(status, STATUS_NO_SUCH_DEVICE);
  EXPECT_TRUE(zk::DevicesOf(driver).empty());
  EXPECT_FALSE(zk::LinkExists(zk::Wide("\\DosDevices\\zorvo-0001")));
  EXPECT_EQ(Add(UsbDevice()) != nullptr, true) << "number 1 is free again";
}

TEST_F(DriverTest, TheDeviceTakesItsTypeFromTheTopOfTheStackAndIsReadyAfterAddDevice) {
  zk::PdoConfig config = UsbDevice();
  // A type set on purpose for this test, so that the new device object can only match by copying
  // it from the device below.
  config.deviceType = FILE_DEVICE_BUS_EXTENDER;
  PDEVICE_OBJECT fdo = Add(config);
  ASSERT_NE(fdo, nullptr);
  EXPECT_EQ(fdo->DeviceType, static_cast<DEVICE_TYPE>(FILE_DEVICE_BUS_EXTENDER));
  // This flag must be cleared by the end of AddDevice; while it is set, the I/O manager refuses
  // opens of the device.
  EXPECT_EQ(fdo->Flags & DO_DEVICE_INITIALIZING, 0u);
  PDEVICE_EXTENSION ext = Ext(fdo);
  EXPECT_EQ(ext->Self, fdo);
  EXPECT_EQ(ext->Pdo, zk::AttachedBelow(fdo));
  // Nothing else is attached in between, so the physical device object is also the next lower one.
  EXPECT_EQ(ext->LowerDevice, ext->Pdo);
  EXPECT_EQ(ext->IoCount, 1);
  EXPECT_EQ(ext->Removing, 0u);
  EXPECT_EQ(ext->OpenCount, 0);
  EXPECT_EQ(ext->Started, 0u);
  EXPECT_EQ(ext->ConfigurationValue, 0u);
  EXPECT_EQ(ext->CurrentPowerState, PowerDeviceD0);
  for (const INTERFACE_ENTRY& row : ext->Interfaces) {
    EXPECT_EQ(row.Valid, 0u);
    EXPECT_EQ(row.Pipes[0].PipeHandle, nullptr);
  }
  // The event starts unsignalled; if it were already set, a wait on it would return at once.
  EXPECT_EQ(KeReadStateEvent(&ext->RemoveEvent), 0);
}

// Only a readable REG_DWORD switches filter mode off, whatever its number: 0 does so too. Any
// nonzero value is stored as 1, so 7 gives 1. A missing key, a missing value, another type or data
// too large for the buffer leaves filter mode on and the value 0.
TEST_F(DriverTest, TheHardwareKeyDecidesTheMode) {
  struct Case {
    const char* what;
    bool hasKey;
    std::optional<zk::RegistryValue> value;
    ULONG filterMode;
    ULONG surpriseRemoval;
  };
  const Case cases[] = {
      {"no key", false, std::nullopt, 1, 0},
      {"no value", true, std::nullopt, 1, 0},
      {"REG_SZ", true, zk::RegistryValue::Text("1"), 1, 0},
      {"REG_DWORD 0", true, zk::RegistryValue::Dword(0), 0, 0},
      {"REG_DWORD 1", true, zk::RegistryValue::Dword(1), 0, 1},
      {"REG_DWORD 7", true, zk::RegistryValue::Dword(7), 0, 1},
      {"REG_BINARY", true, zk::RegistryValue::Binary({1, 0, 0, 0}), 1, 0},
      // A DWORD-typed value whose data does not fit the query buffer.
      {"too large for the buffer", true, zk::RegistryValue{REG_DWORD, std::vector<uint8_t>(64, 1)},
       1, 0},
  };
  for (const Case& c : cases) {
    // Each case starts from an empty kernel. The driver has to be loaded again after the reset, as
    // the fixture's pointer belongs to the kernel before it.
    zk::ResetKernel();
    driver = zk::LoadDriver(DriverEntry, "zorvo");
    zk::PdoConfig config = UsbDevice();
    config.hasDeviceKey = c.hasKey;
    // All three flags are set below in every case, so the checks can show which of them reach the
    // new device: in filter mode DO_POWER_INRUSH does not.
    config.flags = DO_BUFFERED_IO | DO_POWER_PAGABLE | DO_POWER_INRUSH;
    if (c.value) config.deviceKey["SurpriseRemovalOK"] = *c.value;
    PDEVICE_OBJECT fdo = Add(config);
    ASSERT_NE(fdo, nullptr) << c.what;
    PDEVICE_EXTENSION ext = Ext(fdo);
    EXPECT_EQ(ext->FilterMode, c.filterMode) << c.what;
    EXPECT_EQ(ext->SurpriseRemovalValue, c.surpriseRemoval) << c.what;
    if (c.filterMode != 0) {
      EXPECT_EQ(ext->UrbTarget, ext->Pdo) << c.what;
      // The lower device's buffering and power flags, nothing else of its.
      EXPECT_EQ(fdo->Flags, static_cast<ULONG>(DO_BUFFERED_IO | DO_POWER_PAGABLE)) << c.what;
    } else {
      EXPECT_EQ(ext->UrbTarget, ext->LowerDevice) << c.what;
      EXPECT_EQ(fdo->Flags, 0x2010u) << c.what;
    }
    EXPECT_EQ(zk::PoolBlocks(ZORVO_POOL_TAG), 0u) << c.what << ": the query buffer was freed";
  }
}

// A kernel that checks a kernel caller's handle access (Wine's does) refuses to read a value
// through a key opened without KEY_QUERY_VALUE; the layer does the same, so a driver that
// relies on the platform skipping the check fails here too.
TEST_F(DriverTest, AKeyReadsItsValuesOnlyThroughAHandleThatMayQueryThem) {
  zk::PdoConfig config = UsbDevice();
  config.deviceKey["SurpriseRemovalOK"] = zk::RegistryValue::Dword(1);
  PDEVICE_OBJECT pdo = zk::CreatePdo(config);
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, L"SurpriseRemovalOK");
  alignas(8) uint8_t buffer[128] = {};
  // STANDARD_RIGHTS_ALL does not include KEY_QUERY_VALUE. Both opens succeed, and the difference
  // shows only when the value is read.
  for (const ACCESS_MASK access :
       {ACCESS_MASK{STANDARD_RIGHTS_ALL}, ACCESS_MASK{STANDARD_RIGHTS_ALL | KEY_QUERY_VALUE}}) {
    HANDLE key = nullptr;
    ASSERT_EQ(IoOpenDeviceRegistryKey(pdo, PLUGPLAY_REGKEY_DEVICE, access, &key), STATUS_SUCCESS);
    ULONG length = 0;
    EXPECT_EQ(ZwQueryValueKey(key, &name, KeyValueFullInformation, buffer, sizeof buffer, &length),
              (access & KEY_QUERY_VALUE) != 0 ? STATUS_SUCCESS : STATUS_ACCESS_DENIED);
    ZwClose(key);
  }
  // The driver asks for it, works in function mode, and tells the debugger so.
  zk::ClearDebugLines();
  // The same key is now read by the driver itself. Had it opened the key without the query right,
  // the read would fail and leave it in filter mode.
  PDEVICE_OBJECT fdo = Add(config);
  ASSERT_NE(fdo, nullptr);
  EXPECT_EQ(Ext(fdo)->FilterMode, 0u);
  EXPECT_EQ(zk::DebugLines(), std::vector<std::string>{"zorvo: device 1 added (function mode)\n"});
}

TEST_F(DriverTest, AFailedQueryBufferAllocationKeepsFilterMode) {
  zk::PdoConfig config = UsbDevice();
  config.deviceKey["SurpriseRemovalOK"] = zk::RegistryValue::Dword(1);
  // The value is present and valid, so filter mode can only come from the failed allocation. The
  // device is still added: running out of memory here changes the mode, not the outcome.
  zk::FailNextAllocations(1);
  PDEVICE_OBJECT fdo = Add(config);
  ASSERT_NE(fdo, nullptr);
  EXPECT_EQ(Ext(fdo)->FilterMode, 1u);
}

// Devices go away through their own removal, so one that is still present must outlive the call to
// DriverUnload.
TEST_F(DriverTest, UnloadDoesNothing) {
  PDEVICE_OBJECT fdo = Add(UsbDevice());
  DriverUnload(driver);
  EXPECT_EQ(zk::DevicesOf(driver), std::vector<PDEVICE_OBJECT>{fdo});
}

}  // namespace
}  // namespace zorvo_test
