/*
 * Starts the emulator as a separate process and talks to it as a host would, over its cable
 * socket, with control messages beside that to inject faults and read its state. The fixture
 * stacks a command link on a USB access on that socket. A test sends the HID report before the
 * link can connect, and several go on to the RAM loader. A successful Connect claims the device
 * until Disconnect, so a holder must let go before another can connect. Further tests press on the
 * process itself with junk, floods, a broken state file and background starts.
 */
#include "testkit/emulator_process.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <random>
#include <thread>

#include "cable/cable_client.h"
#include "cable/cable_protocol.h"
#include "emulator/model/section_marks.h"
#include "manager/link/command_set.h"
#include "platform/usb/cable_usb_access.h"
#include "testkit/raw_cable.h"
#include "testkit/run_program.h"
#include "testkit/send_section.h"
#include "testkit/temp_dir.h"

namespace zuno {
namespace {

using Bytes = std::vector<uint8_t>;
const Bytes kReport = {'M', 'B', 'O', 'O', 'T', 'M', 'O', 'D', 'E'};

// Tries at once and then every 10 ms, so 2000 allows up to 200 attempts; only the sleeps are
// counted, not the time Connect takes. On success usb is left connected and holds the device.
bool WaitForBootDevice(UsbAccess& usb, int ms) {
  for (int waited = 0; waited < ms; waited += 10) {
    if (usb.Connect(0x1A92, 0x1001).ok()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The members are built in the order they depend on each other: usb takes the emulator's socket
// path, log writes to lines, and link uses usb and log. Keep that order when adding one.
class EmulatorProcessTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(emulator.Start()); }

  // Switches the adapter to boot mode over the cable and runs the RAM loader.
  void ConnectRamLoader() {
    cable::CableClient hid(emulator.socketPath());
    ASSERT_EQ(hid.HidWrite(1, kReport), cable::kHidWriteOk);
    ASSERT_TRUE(WaitForBootDevice(usb, 2000));
    ASSERT_EQ(
        test::SendSection(link, emu::MakeMarkedSection({emu::SectionKind::kRamLoader, 4}, 3000)),
        kOk);
    ASSERT_EQ(StartLoader(link), kOk);
    // Starting the loader makes the device leave and come back, so the handle opened before it is
    // stale. It is closed here and a new one opened on the returned device.
    usb.Disconnect();
    ASSERT_TRUE(WaitForBootDevice(usb, 2000));
  }

  // Both delays are cut to 50 ms, far inside the 2000 ms that the tests wait for the device to
  // return.
  test::EmulatorProcess emulator{{"--reenumerate-ms", "50", "--restart-ms", "50"}};
  CableUsbAccess usb{emulator.socketPath()};
  MemoryLogLines lines;
  EventLog log{lines};
  CommandLink link{usb, log};
};

TEST_F(EmulatorProcessTest, ReenumeratesAfterTheReportOnTheCable) {
  cable::CableClient hid(emulator.socketPath());
  const auto devices = hid.HidList();
  ASSERT_TRUE(devices);
  ASSERT_EQ(devices->size(), 1u);
  EXPECT_EQ((*devices)[0].productId, 0x1000);
  // No boot-mode device exists before the report, so a later connect proves the switch and not a
  // device that was there all along.
  EXPECT_FALSE(usb.Connect(0x1A92, 0x1001).ok());
  ASSERT_EQ(hid.HidWrite((*devices)[0].id, kReport), cable::kHidWriteOk);
  ASSERT_TRUE(WaitForBootDevice(usb, 2000));
  EXPECT_TRUE(hid.HidList()->empty()) << "no longer a HID device";
  uint32_t mode = 0;
  ASSERT_EQ(ReadMode(link, &mode), kOk);
  EXPECT_EQ(mode, 1u);
}

TEST_F(EmulatorProcessTest, ReenumeratesAfterALoaderStartAndStaleHandlesFail) {
  ConnectRamLoader();
  uint32_t mode = 0;
  ASSERT_EQ(ReadMode(link, &mode), kOk);
  EXPECT_EQ(mode, 4u);
  EXPECT_EQ(emulator.Control("unplug"), "ok");
  // usb was never told to disconnect, so the command is still attempted; it fails at the write,
  // before any answer is awaited.
  EXPECT_EQ(ReadMode(link, &mode), kLinkWriteFailed) << "the device dropped off the cable";
}

// A fault set this way spoils one command and is then used up: after no-answer the first ReadMode
// fails and the second succeeds with nothing cleared in between. The order of the calls therefore
// matters, since a command slipped in between would take the fault meant for the next.
TEST_F(EmulatorProcessTest, FaultsThroughTheControlMessage) {
  ConnectRamLoader();
  ASSERT_EQ(emulator.Control("fault status 2"), "ok");
  uint32_t mode = 0;
  EXPECT_EQ(ReadMode(link, &mode), kStatusRamboot);
  ASSERT_EQ(emulator.Control("fault bad-data-crc"), "ok");
  Bytes record(1024);
  uint32_t n = 1024;
  // A data CRC needs an answer that carries data, so this fault is tried on the settings record
  // and not on ReadMode.
  EXPECT_EQ(ReadSettingsRecord(link, record.data(), &n), kLinkBadDataCrc);
  ASSERT_EQ(emulator.Control("fault no-answer"), "ok");
  EXPECT_EQ(ReadMode(link, &mode), kLinkReadFailed);
  EXPECT_EQ(ReadMode(link, &mode), kOk);
}

TEST_F(EmulatorProcessTest, StateIsRestoredFromTheFileAfterARestart) {
  ConnectRamLoader();
  Bytes record(1024);
  record[0] = 1;
  record[51] = 0x33;
  ASSERT_EQ(WriteSettingsRecord(link, record), kOk);
  ASSERT_EQ(CommitEeprom(link), kOk);
  // The memory step has no commit after it, yet it is expected back after the restart just like
  // the committed record.
  ASSERT_EQ(WriteMemoryStep(link, 0x60400, Bytes(1024, 0x7E)), kOk);
  EXPECT_EQ(emulator.Stop(), 0);

  ASSERT_TRUE(emulator.Start());
  // The fixture's usb was connected to the process that has ended, so a fresh access and link are
  // made. The new process is in HID mode again, which is why the report and the loader are both
  // repeated before anything is read back.
  CableUsbAccess usb2{emulator.socketPath()};
  CommandLink link2{usb2, log};
  cable::CableClient hid(emulator.socketPath());
  ASSERT_EQ(hid.HidWrite(1, kReport), cable::kHidWriteOk) << "a restart powers up in HID mode";
  ASSERT_TRUE(WaitForBootDevice(usb2, 2000));
  ASSERT_EQ(
      test::SendSection(link2, emu::MakeMarkedSection({emu::SectionKind::kRamLoader, 4}, 300)),
      kOk);
  ASSERT_EQ(StartLoader(link2), kOk);
  usb2.Disconnect();
  ASSERT_TRUE(WaitForBootDevice(usb2, 2000));
  Bytes back(1024);
  uint32_t n = 1024;
  ASSERT_EQ(ReadSettingsRecord(link2, back.data(), &n), kOk);
  EXPECT_EQ(back, record);
  Bytes memory(1024);
  ASSERT_EQ(ReadMemoryStep(link2, 0x60400, memory), kOk);
  EXPECT_EQ(memory, Bytes(1024, 0x7E));
}

TEST_F(EmulatorProcessTest, RandomBytesOnTheSocketAreSurvived) {
  // The fixed seed gives the same bytes on each run, so a failing round can be repeated.
  std::mt19937 random(1234);
  for (int round = 0; round < 20; ++round) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, emulator.socketPath().c_str());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Between 1 and 4000 bytes, so a round is never empty.
    Bytes junk(1 + random() % 4000);
    for (auto& b : junk) b = static_cast<uint8_t>(random());
    if (round % 2 == 1) {
      // A proper greeting first, then junk frames.
      const Bytes hello = {14, 0, 0, 0, 1, 'Z', 'U', 'N', 'O', 'C', 'B', 'L', '1', 1, 0};
      junk.insert(junk.begin(), hello.begin(), hello.end());
    }
    (void)::send(fd, junk.data(), junk.size(), MSG_NOSIGNAL);
    ::close(fd);
  }
  // A frame that claims to be huge closes its connection instead of growing a buffer.
  cable::CableClient client(emulator.socketPath());
  // Connecting first makes sure that the failure of the next call comes from its 2 MiB body and
  // not from a missing connection.
  ASSERT_TRUE(client.EnsureConnected());
  EXPECT_FALSE(client.Call(cable::kControl, Bytes(2u << 20, 'x'), 0));
  // rfind with position 0 tests how the reply starts. Still being in HID mode also shows that no
  // junk was taken for the switch report.
  EXPECT_EQ(emulator.Control("status").rfind("ok presence hid", 0), 0u);
  EXPECT_TRUE(emulator.running());
}

TEST_F(EmulatorProcessTest, ARequestWrittenBeforeTheLastResponseWasReadIsRecorded) {
  ConnectRamLoader();
  // Clearing drops the traffic of ConnectRamLoader, so the verdict below is about the two commands
  // sent here with no read between them.
  ASSERT_EQ(emulator.Control("record clear"), "ok");
  ASSERT_EQ(link.SendCommand(CommandRequest{kCmdReadMode}, 2000), kOk);
  ASSERT_EQ(link.SendCommand(CommandRequest{kCmdReadMode}, 2000), kOk);
  EXPECT_NE(emulator.Control("record").find("alternation broken"), std::string::npos);
}

TEST_F(EmulatorProcessTest, OneHostAtATimeHoldsTheBootModeDevice) {
  cable::CableClient hid(emulator.socketPath());
  ASSERT_EQ(hid.HidWrite(1, kReport), cable::kHidWriteOk);
  ASSERT_TRUE(WaitForBootDevice(usb, 2000));
  CableUsbAccess second{emulator.socketPath()};
  EXPECT_FALSE(second.Connect(0x1A92, 0x1001).ok())
      << "the device is claimed by the first connection";
  uint32_t mode = 0;
  EXPECT_EQ(ReadMode(link, &mode), kOk) << "the holder's traffic is untouched";
  usb.Disconnect();
  // The claim moves with the close: second now holds the device, and the first host is refused in
  // its turn.
  EXPECT_TRUE(second.Connect(0x1A92, 0x1001).ok()) << "free once the holder closed it";
  EXPECT_FALSE(usb.Connect(0x1A92, 0x1001).ok());
}

// The emulator's resident memory in KiB.
long ResidentKiB(pid_t pid) {
  // Gives -1 when the process has no status file or the file has no VmRSS line; the caller's check
  // for a positive start value catches both.
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (f == nullptr) return -1;
  char line[256];
  long kib = -1;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::sscanf(line, "VmRSS: %ld kB", &kib) == 1) break;
  }
  std::fclose(f);
  return kib;
}

TEST_F(EmulatorProcessTest, AHostThatSendsWithoutReadingCannotGrowTheEmulator) {
  const long before = ResidentKiB(emulator.pid());
  ASSERT_GT(before, 0);
  const std::string status = "status";
  const std::string record = "record";
  const Bytes statusFrame =
      cable::EncodeFrame(cable::kControl, Bytes(status.begin(), status.end()));
  const Bytes recordFrame =
      cable::EncodeFrame(cable::kControl, Bytes(record.begin(), record.end()));
  // A parked bulk IN (nothing will answer it for a minute) with requests piling up behind.
  cable::BodyWriter in;
  // Endpoint 0x82, room for 8192 bytes and a timeout of 60000 ms, the minute for which it stays
  // parked.
  in.U8(0x82).U32(8192).U32(60000);
  const Bytes bulkIn = cable::EncodeFrame(cable::kBulkIn, in.body());

  size_t flooded = 0;
  {
    // Greeted, then sending without reading.
    test::RawCable replies(emulator.socketPath(), cable::kProtocolVersion);
    test::RawCable records(emulator.socketPath(), cable::kProtocolVersion);
    test::RawCable parked(emulator.socketPath(), cable::kProtocolVersion);
    // A cable that never connected would also take few bytes and pass the limit below without
    // testing anything.
    ASSERT_TRUE(replies.connected() && records.connected() && parked.connected());
    ASSERT_TRUE(parked.Send(bulkIn));
    // The emulator stops taking a connection's bytes once its bounds are reached: what
    // one host gets into it is its bounds and the sockets' buffers, not what it offers.
    for (auto [cable, frame] :
         {std::pair{&replies, &statusFrame}, std::pair{&records, &recordFrame},
          std::pair{&parked, &statusFrame}}) {
      // Each cable offers up to 128 MiB and must be stopped below 16 MiB. Three of them stay under
      // 48 MiB together, less than the 64 MiB of growth allowed further down.
      const size_t taken = cable->Flood(*frame, 128u << 20);
      EXPECT_LT(taken, 16u << 20) << "bytes the emulator kept reading";
      flooded += taken;
    }
#if !defined(__SANITIZE_ADDRESS__)
    // (Under the address sanitizer freed memory is held in quarantine, so the resident
    // size says nothing there; the bytes taken above still do.)
    EXPECT_LT(ResidentKiB(emulator.pid()) - before, 64 * 1024)
        << "KiB grown after " << flooded << " bytes sent";
#endif
    // Another host is still served meanwhile.
    EXPECT_EQ(emulator.Control("status").rfind("ok presence hid", 0), 0u);
  }
  std::cout << "flood: " << flooded << " bytes offered, resident " << before << " -> "
            << ResidentKiB(emulator.pid()) << " KiB\n";
  // The three flooding connections were closed at the end of the block, so this checks that the
  // emulator also outlives their sudden end.
  EXPECT_TRUE(emulator.running());
  EXPECT_EQ(emulator.Control("status").rfind("ok presence hid", 0), 0u);
}

TEST(EmulatorProcess, RefusesABrokenStateFile) {
  test::EmulatorProcess emulator;
  {
    std::FILE* f = std::fopen(emulator.statePath().c_str(), "w");
    std::fputs("not a state", f);
    std::fclose(f);
  }
  // The state path is known before the start, so the file can be spoiled first. Start has to fail
  // rather than go on with a fresh state.
  EXPECT_FALSE(emulator.Start());
}

}  // namespace
}  // namespace zuno

namespace zuno {
namespace {

TEST(EmulatorStart, InTheBackgroundItReturnsOnceTheSocketTakesConnections) {
  test::TempDir dir;
  const std::string socket = dir.File("bg.sock");
  const auto run =
      test::RunProgram(ZUNO_EMULATOR_BIN, {"--socket", socket, "--state", dir.File("bg.state"),
                                           "--background", "--fault", "late 100 always"});
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  // The starting program prints the background process's pid. atoi gives 0 for text that is not a
  // number, which the next check rejects.
  const int pid = std::atoi(run.out.c_str());
  ASSERT_GT(pid, 0) << run.out;
  // No wait, no retry: the socket answers at once.
  cable::CableClient client(socket);
  EXPECT_TRUE(client.EnsureConnected()) << client.lastError();
  // The program that was run has already exited and left the emulator behind, so it must be told
  // to quit over its socket or it would outlive the test.
  const auto quit = test::RunProgram(ZUNO_EMULATOR_BIN, {"control", socket, "quit"});
  EXPECT_EQ(quit.exitStatus, 0) << quit.err;
}

TEST(EmulatorStart, ABackgroundStartThatFailsSaysSo) {
  test::TempDir dir;
  const auto run =
      test::RunProgram(ZUNO_EMULATOR_BIN, {"--socket", dir.File("missing-folder/x.sock"), "--state",
                                           dir.File("s.state"), "--background"});
  // The folder is never created, so the socket cannot be made. The starter must pass on both the
  // failure and its cause, naming the path.
  EXPECT_NE(run.exitStatus, 0);
  EXPECT_NE(run.err.find("stopped before it was ready"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("missing-folder"), std::string::npos)
      << "the reason is shown: " << run.err;
}

}  // namespace
}  // namespace zuno
