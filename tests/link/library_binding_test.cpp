#include "manager/link/library_binding.h"

#include <gtest/gtest.h>

#include <map>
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
    if (missing.count(name)) return nullptr;
    const auto it = functions.find(name);
    return it != functions.end() ? it->second : reinterpret_cast<void*>(&Dummy);
  }
  static void Dummy() {}

  std::map<std::string, void*> functions;  // names that must be callable
  std::set<std::string> libraries;
  std::set<std::string> missing;
  std::vector<std::string> opened;
  std::vector<std::string> lookedUp;
};

TEST(LibraryBinding, BindsBothLibrariesFromTheGivenFolder) {
  FakeLoader loader;
  loader.libraries = {"/opt/zuno/libzuno-hid.so", "/opt/zuno/libzorvo.so"};
  const auto hid = LoadHidLibrary(loader, "/opt/zuno");
  const auto usb = LoadUsbLibrary(loader, "/opt/zuno/");
  EXPECT_TRUE(hid && usb);
  EXPECT_EQ(loader.opened,
            (std::vector<std::string>{"/opt/zuno/libzuno-hid.so", "/opt/zuno/libzorvo.so"}));
  // Every name of both interfaces, the HID library's optional reason, then the USB
  // library's two optional plug-event names and its reason.
  // The optional names: the HID side's reason, the USB side's plug events (two), its reason
  // and the name of the device it opened.
  EXPECT_EQ(loader.lookedUp.size(), kHidFunctionNames.size() + kUsbFunctionNames.size() + 5);
  EXPECT_EQ(loader.lookedUp[0], "HidD_GetHidGuid");
  EXPECT_EQ(loader.lookedUp[1], "HidD_GetAttributes");
  EXPECT_EQ(loader.lookedUp[kHidFunctionNames.size()], kHidLastErrorName);
  EXPECT_EQ(loader.lookedUp[loader.lookedUp.size() - 2], kUsbLastErrorName);
  EXPECT_EQ(loader.lookedUp.back(), kUsbDeviceNameName);
}

const char* RefusedReason() {
  return "нет доступа к /dev/bus/usb/001/004";
}
const char* NoReason() {
  return nullptr;
}

TEST(LibraryBinding, TheOptionalReasonsAreCopiedAndAbsentOnesAreEmpty) {
  FakeLoader loader;
  loader.libraries = {"/p/libzorvo.so", "/p/libzuno-hid.so"};
  loader.functions = {{kUsbLastErrorName, reinterpret_cast<void*>(&RefusedReason)},
                      {kHidLastErrorName, reinterpret_cast<void*>(&NoReason)}};
  EXPECT_EQ(LoadUsbLibrary(loader, "/p")->LastError(), RefusedReason());
  EXPECT_EQ(LoadHidLibrary(loader, "/p")->LastError(), "") << "a null reason is no reason";

  FakeLoader without;
  without.libraries = loader.libraries;
  without.missing = {kUsbLastErrorName, kHidLastErrorName};
  const auto usb = LoadUsbLibrary(without, "/p");
  ASSERT_TRUE(usb) << "the reason is optional";
  EXPECT_EQ(usb->LastError(), "");
  EXPECT_EQ(LoadHidLibrary(without, "/p")->LastError(), "");
}

TEST(LibraryBinding, TheOptionalPlugEventsAreBoundOnlyAsAPair) {
  for (const char* missing : {kUsbPlugEventFdName, kUsbTakePlugEventsName}) {
    FakeLoader loader;
    loader.libraries = {"/p/libzorvo.so"};
    loader.missing = {missing};
    const auto usb = LoadUsbLibrary(loader, "/p");
    ASSERT_TRUE(usb) << "bound without " << missing;
    EXPECT_EQ(usb->PlugEventFd(), -1) << "without " << missing << " the wait looks on a period";
    usb->TakePlugEvents();  // nothing bound: nothing called
  }
}

TEST(LibraryBinding, MissingLibraryGivesNullAndLooksNothingUp) {
  FakeLoader loader;
  EXPECT_FALSE(LoadUsbLibrary(loader, "/nowhere"));
  EXPECT_FALSE(LoadHidLibrary(loader, "/nowhere"));
  EXPECT_TRUE(loader.lookedUp.empty());
}

TEST(LibraryBinding, StopsAtTheFirstMissingNameInOrder) {
  FakeLoader loader;
  loader.libraries = {"/p/libzorvo.so"};
  loader.missing = {"USB_IsConnected", "USB_BulkWrite"};
  EXPECT_FALSE(LoadUsbLibrary(loader, "/p")) << "nothing half-bound";
  EXPECT_EQ(loader.lookedUp,
            (std::vector<std::string>{"USB_Connect", "USB_Disconnect", "USB_IsConnected"}));
}

TEST(LibraryBinding, HidStopsAtAMissingAttributesFunction) {
  FakeLoader loader;
  loader.libraries = {"/p/libzuno-hid.so"};
  loader.missing = {"HidD_GetAttributes"};
  EXPECT_FALSE(LoadHidLibrary(loader, "/p"));
  EXPECT_EQ(loader.lookedUp, (std::vector<std::string>{"HidD_GetHidGuid", "HidD_GetAttributes"}));
}

}  // namespace
}  // namespace zuno
