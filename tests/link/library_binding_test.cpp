/*
 * Checks how the HID and USB libraries are bound by name at run time, using a loader that serves
 * made-up paths and symbols. Each test fills the loader's sets, calls LoadHidLibrary or
 * LoadUsbLibrary, and then looks at the names asked for or calls the bound object. A missing
 * library or required name makes the whole load fail, while missing optional names only change
 * what the bound object reports. The small free functions play the library's exports.
 */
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
  // The handle only has to be non-null, so the loader returns itself. Failed attempts are recorded
  // too.
  void* Open(const std::string& path) override {
    opened.push_back(path);
    return libraries.count(path) ? this : nullptr;
  }
  // The name is recorded before anything is decided, so a failed lookup is the last entry in
  // lookedUp. A name in missing wins over the same name in functions.
  void* Symbol(void*, const char* name) override {
    lookedUp.emplace_back(name);
    if (missing.count(name)) return nullptr;
    const auto it = functions.find(name);
    // A name in neither list still resolves, to Dummy, which is enough for binding. Dummy has the
    // wrong signature for most exports, so a function that a test really calls needs an entry in
    // functions.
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
  // The trailing slash is deliberate: both spellings of the folder must give a path with a single
  // slash.
  const auto usb = LoadUsbLibrary(loader, "/opt/zuno/");
  EXPECT_TRUE(hid && usb);
  EXPECT_EQ(loader.opened,
            (std::vector<std::string>{"/opt/zuno/libzuno-hid.so", "/opt/zuno/libzorvo.so"}));
  // Every name of both interfaces, then the optional ones: the HID side's reason and
  // status, the USB side's plug events (two), its reason and status, and the name of the
  // device it opened.
  EXPECT_EQ(loader.lookedUp.size(), kHidFunctionNames.size() + kUsbFunctionNames.size() + 7);
  EXPECT_EQ(loader.lookedUp[0], "HidD_GetHidGuid");
  EXPECT_EQ(loader.lookedUp[1], "HidD_GetAttributes");
  // The HID library was loaded first, so its optional names start right after its required ones,
  // and the USB names follow them.
  EXPECT_EQ(loader.lookedUp[kHidFunctionNames.size()], kHidLastErrorName);
  EXPECT_EQ(loader.lookedUp[kHidFunctionNames.size() + 1], kHidLastStatusName);
  EXPECT_EQ(loader.lookedUp[loader.lookedUp.size() - 3], kUsbLastErrorName);
  EXPECT_EQ(loader.lookedUp[loader.lookedUp.size() - 2], kUsbLastStatusName);
  EXPECT_EQ(loader.lookedUp.back(), kUsbDeviceNameName);
}

const char* RefusedReason() {
  return "/dev/bus/usb/001/004: permission denied";
}
const char* NoReason() {
  return nullptr;
}
// In this interface 0 from a connect means failure.
int32_t ConnectFails(uint32_t, uint32_t) {
  return 0;
}
int32_t RefusedStatus() {
  return static_cast<int32_t>(AccessStatus::kAccessRefused);
}
int32_t DoneStatus() {
  return 0;
}
// Lies outside the statuses that AccessStatus knows, as a newer library might report.
int32_t UnknownStatus() {
  return 99;
}
int32_t HidBusyStatus() {
  return static_cast<int32_t>(AccessStatus::kBusy);
}

// The library's 0 comes back as the status it reports, with its words beside it; what it
// cannot or will not say never turns a failure into success.
TEST(LibraryBinding, AFailureComesBackWithTheStatusAndWordsTheLibraryGives) {
  struct Case {
    const char* what;
    void* status;  // USB_LastStatus, or none
    void* reason;  // USB_LastError, or none
    AccessStatus expected;
    std::string detail;
  };
  // The call's own 0 decides that it failed; the status only says how. With no status, or with one
  // that claims success, a failed connect becomes kNoDevice. The unknown 99 becomes kIoError
  // instead of being cast into the enum, and a null reason becomes an empty detail.
  const Case cases[] = {
      {"status and words", reinterpret_cast<void*>(&RefusedStatus),
       reinterpret_cast<void*>(&RefusedReason), AccessStatus::kAccessRefused, RefusedReason()},
      {"no status export: a connect that fails found nothing", nullptr,
       reinterpret_cast<void*>(&RefusedReason), AccessStatus::kNoDevice, RefusedReason()},
      {"a failure the library calls done", reinterpret_cast<void*>(&DoneStatus), nullptr,
       AccessStatus::kNoDevice, ""},
      {"a status beyond the known ones", reinterpret_cast<void*>(&UnknownStatus),
       reinterpret_cast<void*>(&NoReason), AccessStatus::kIoError, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeLoader loader;
    loader.libraries = {"/p/libzorvo.so"};
    loader.functions = {{"USB_Connect", reinterpret_cast<void*>(&ConnectFails)}};
    // An absent export has to go into missing: just leaving it out of functions would bind the
    // name to Dummy.
    if (c.status != nullptr)
      loader.functions[kUsbLastStatusName] = c.status;
    else
      loader.missing.insert(kUsbLastStatusName);
    if (c.reason != nullptr)
      loader.functions[kUsbLastErrorName] = c.reason;
    else
      loader.missing.insert(kUsbLastErrorName);
    const auto usb = LoadUsbLibrary(loader, "/p");
    ASSERT_TRUE(usb) << "the status and the reason are optional";
    // ConnectFails ignores both ids, so their values have no effect here.
    const AccessResult result = usb->Connect(0x1A92, 0x1001);
    EXPECT_EQ(result.status, c.expected);
    EXPECT_EQ(result.detail, c.detail);
  }
}

TEST(LibraryBinding, TheHidSidesProblemIsItsStatusAndWords) {
  FakeLoader loader;
  loader.libraries = {"/p/libzuno-hid.so"};
  loader.functions = {{kHidLastErrorName, reinterpret_cast<void*>(&RefusedReason)},
                      {kHidLastStatusName, reinterpret_cast<void*>(&HidBusyStatus)}};
  // Each call loads and binds anew, which the loader allows any number of times.
  EXPECT_EQ(LoadHidLibrary(loader, "/p")->LastProblem().status, AccessStatus::kBusy);
  EXPECT_EQ(LoadHidLibrary(loader, "/p")->LastProblem().detail, RefusedReason());

  FakeLoader wordsOnly;
  wordsOnly.libraries = loader.libraries;
  wordsOnly.functions = {{kHidLastErrorName, reinterpret_cast<void*>(&RefusedReason)}};
  wordsOnly.missing = {kHidLastStatusName};
  EXPECT_EQ(LoadHidLibrary(wordsOnly, "/p")->LastProblem().status, AccessStatus::kIoError)
      << "words without a status are a problem all the same";

  // With neither a status nor words there is nothing to report, so LastProblem is ok. Compare
  // wordsOnly, where the text alone makes it kIoError.
  FakeLoader none;
  none.libraries = loader.libraries;
  none.functions = {{kHidLastErrorName, reinterpret_cast<void*>(&NoReason)}};
  none.missing = {kHidLastStatusName};
  EXPECT_TRUE(LoadHidLibrary(none, "/p")->LastProblem().ok()) << "a null reason is no reason";
}

TEST(LibraryBinding, TheOptionalPlugEventsAreBoundOnlyAsAPair) {
  for (const char* missing : {kUsbPlugEventFdName, kUsbTakePlugEventsName}) {
    FakeLoader loader;
    loader.libraries = {"/p/libzorvo.so"};
    // The other name of the pair still resolves, to Dummy. If it stayed bound, one of the two
    // calls below would go through a pointer of the wrong type.
    loader.missing = {missing};
    const auto usb = LoadUsbLibrary(loader, "/p");
    ASSERT_TRUE(usb) << "bound without " << missing;
    EXPECT_EQ(usb->PlugEventFd(), -1) << "without " << missing << " the wait looks on a period";
    usb->TakePlugEvents();  // nothing bound: nothing called
  }
}

TEST(LibraryBinding, MissingLibraryGivesNullAndLooksNothingUp) {
  FakeLoader loader;
  // No paths are registered, so Open returns null and Symbol must not be called with that handle.
  EXPECT_FALSE(LoadUsbLibrary(loader, "/nowhere"));
  EXPECT_FALSE(LoadHidLibrary(loader, "/nowhere"));
  EXPECT_TRUE(loader.lookedUp.empty());
}

TEST(LibraryBinding, StopsAtTheFirstMissingNameInOrder) {
  FakeLoader loader;
  loader.libraries = {"/p/libzorvo.so"};
  // The set sorts USB_BulkWrite first, yet the lookup ends at USB_IsConnected: the order is that
  // of the binder's name list, and nothing after the first gap is asked for.
  loader.missing = {"USB_IsConnected", "USB_BulkWrite"};
  EXPECT_FALSE(LoadUsbLibrary(loader, "/p")) << "nothing half-bound";
  EXPECT_EQ(loader.lookedUp,
            (std::vector<std::string>{"USB_Connect", "USB_Disconnect", "USB_IsConnected"}));
}

TEST(LibraryBinding, HidStopsAtAMissingAttributesFunction) {
  FakeLoader loader;
  loader.libraries = {"/p/libzuno-hid.so"};
  // The second required HID name; the list below ends with it, so the optional names are not tried
  // once a required one fails.
  loader.missing = {"HidD_GetAttributes"};
  EXPECT_FALSE(LoadHidLibrary(loader, "/p"));
  EXPECT_EQ(loader.lookedUp, (std::vector<std::string>{"HidD_GetHidGuid", "HidD_GetAttributes"}));
}

}  // namespace
}  // namespace zuno
