#include "manager/link/library_binding.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace zuno {
namespace {

// A loader that knows some library paths and some names, and records what was asked.
class FakeLoader : public LibraryLoader {
 public:
  void* Open(const std::string& path) override {
    opened.push_back(path);
    return libraries.count(path) ? this : nullptr;
  }
  void* Symbol(void*, const char* name) override {
    lookedUp.emplace_back(name);
    return missing.count(name) ? nullptr : reinterpret_cast<void*>(&Dummy);
  }
  static void Dummy() {}

  std::set<std::string> libraries;
  std::set<std::string> missing;
  std::vector<std::string> opened;
  std::vector<std::string> lookedUp;
};

TEST(LibraryBinding, BindsBothLibrariesFromTheGivenFolder) {
  FakeLoader loader;
  loader.libraries = {"/opt/zuno/libzuno-hid.so", "/opt/zuno/libzorvo.so"};
  std::unique_ptr<BoundHidLibrary> hid;
  std::unique_ptr<BoundUsbLibrary> usb;
  EXPECT_EQ(LoadHidLibrary(loader, "/opt/zuno", &hid), 1);
  EXPECT_EQ(LoadUsbLibrary(loader, "/opt/zuno/", &usb), 1);
  EXPECT_TRUE(hid && usb);
  EXPECT_EQ(loader.opened,
            (std::vector<std::string>{"/opt/zuno/libzuno-hid.so", "/opt/zuno/libzorvo.so"}));
  // Every name of both interfaces, then the USB library's two optional plug-event names.
  EXPECT_EQ(loader.lookedUp.size(), kHidFunctionNames.size() + kUsbFunctionNames.size() + 2);
  EXPECT_EQ(loader.lookedUp[0], "HidD_GetHidGuid");
  EXPECT_EQ(loader.lookedUp[1], "HidD_GetAttributes");
  EXPECT_EQ(loader.lookedUp.back(), kUsbTakePlugEventsName);
}

TEST(LibraryBinding, TheOptionalPlugEventsAreBoundOnlyAsAPair) {
  for (const char* missing : {kUsbPlugEventFdName, kUsbTakePlugEventsName}) {
    FakeLoader loader;
    loader.libraries = {"/p/libzorvo.so"};
    loader.missing = {missing};
    std::unique_ptr<BoundUsbLibrary> usb;
    ASSERT_EQ(LoadUsbLibrary(loader, "/p", &usb), 1) << "bound without " << missing;
    EXPECT_EQ(usb->PlugEventFd(), -1) << "without " << missing << " the wait looks on a period";
    usb->TakePlugEvents();  // nothing bound: nothing called
  }
}

TEST(LibraryBinding, MissingLibraryGivesZeroAndLooksNothingUp) {
  FakeLoader loader;
  std::unique_ptr<BoundUsbLibrary> usb;
  std::unique_ptr<BoundHidLibrary> hid;
  EXPECT_EQ(LoadUsbLibrary(loader, "/nowhere", &usb), 0);
  EXPECT_EQ(LoadHidLibrary(loader, "/nowhere", &hid), 0);
  EXPECT_FALSE(usb);
  EXPECT_FALSE(hid);
  EXPECT_TRUE(loader.lookedUp.empty());
}

TEST(LibraryBinding, StopsAtTheFirstMissingNameInOrder) {
  FakeLoader loader;
  loader.libraries = {"/p/libzorvo.so"};
  loader.missing = {"USB_IsConnected", "USB_BulkWrite"};
  std::unique_ptr<BoundUsbLibrary> usb;
  EXPECT_EQ(LoadUsbLibrary(loader, "/p", &usb), 0);
  EXPECT_FALSE(usb) << "nothing half-bound";
  EXPECT_EQ(loader.lookedUp,
            (std::vector<std::string>{"USB_Connect", "USB_Disconnect", "USB_IsConnected"}));
}

TEST(LibraryBinding, HidStopsAtAMissingAttributesFunction) {
  FakeLoader loader;
  loader.libraries = {"/p/libzuno-hid.so"};
  loader.missing = {"HidD_GetAttributes"};
  std::unique_ptr<BoundHidLibrary> hid;
  EXPECT_EQ(LoadHidLibrary(loader, "/p", &hid), 0);
  EXPECT_EQ(loader.lookedUp, (std::vector<std::string>{"HidD_GetHidGuid", "HidD_GetAttributes"}));
}

}  // namespace
}  // namespace zuno
