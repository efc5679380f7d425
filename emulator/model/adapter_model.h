// The adapter and its firmware, as the emulator plays them: HID mode, the boot-mode
// firmware, the update loader and the RAM loader, with faults on demand. Pure logic over a
// clock the caller passes in, so that tests can drive it in-process and the daemon over
// the virtual cable.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "emulator/model/adapter_state.h"
#include "emulator/model/wire_model.h"

namespace zuno::emu {

// Mode words the programs report to command 2.
inline constexpr uint32_t kModeBootFirmware = 1;
inline constexpr uint32_t kModeUpdateLoader = 2;
inline constexpr uint32_t kModeRamLoader = 4;

// Statuses the emulated adapter reports besides 0.
inline constexpr uint32_t kStatusRamboot = 2;  // the RAM loader cannot commit a boot loader
inline constexpr uint32_t kStatusUnknownCommand = 0x0100;
inline constexpr uint32_t kStatusNotInThisMode = 0x0101;
inline constexpr uint32_t kStatusBadParameter = 0x0102;
inline constexpr uint32_t kStatusBadSequence = 0x0103;
inline constexpr uint32_t kStatusBadPacket = 0x0104;

inline constexpr size_t kMaxUploadSize = 16u * 1024 * 1024;

struct ModelOptions {
  Micros reenumerateDelay = 150'000;  // from the boot-mode report to the boot-mode device
  Micros restartDelay = 250'000;      // from a loader start or a reboot to the device's return
  bool startInBootMode = false;
  bool decoyHidDevices = false;
  Micros remoteDelay = 1'000'000;  // when the simulated remote's button is pressed
  bool remoteNeverPressed = false;
  uint32_t remotePulseWords = 67;
};

enum class Presence { kHid, kBoot, kAbsent };
enum class Program { kBootFirmware, kUpdateLoader, kRamLoader };

struct HidDeviceInfo {
  uint32_t id = 0;
  uint16_t vendorId = 0;
  uint16_t productId = 0;
  bool writable = false;
  std::string path;
};

enum class HidWriteResult { kOk, kNoDevice, kAccessDenied };

struct RecordEntry {
  Micros time = 0;
  char direction = 'O';  // 'O' request written, 'I' response read, 'H' HID report
  uint32_t code = 0;     // command, status, or HID device id
  uint32_t length = 0;
  bool alternationBreak = false;
};

struct PlayRecord {
  uint32_t frequency = 0;
  uint32_t useIrLed = 0;
  std::vector<uint32_t> pulses;
};

enum class FaultKind { kNoAnswer, kLate, kBadHeaderCrc, kBadDataCrc, kShort, kLong, kStatus };

struct Fault {
  FaultKind kind = FaultKind::kNoAnswer;
  uint32_t value = 0;               // delay in ms for kLate, the status for kStatus
  int times = 1;                    // responses it still applies to; -1: all
  int skip = 0;                     // matching responses that pass untouched before it applies
  std::optional<uint32_t> command;  // only responses to this command
};

inline constexpr size_t kMaxRecordEntries = 200000;
inline constexpr size_t kMaxPlaysKept = 1000;

class AdapterModel {
 public:
  AdapterModel(ModelOptions options, AdapterState state);

  // HID side: the devices on the cable and one output report written to one of them.
  std::vector<HidDeviceInfo> HidDevices(Micros now);
  HidWriteResult HidWrite(uint32_t id, std::span<const uint8_t> report, Micros now);

  // Boot-mode side. generation() changes whenever the device drops off the cable, so a
  // handle opened before is stale from then on.
  bool BootDevicePresent(Micros now);
  uint64_t generation() const { return generation_; }

  // A request written to endpoint 2. False when the device is not on the cable.
  bool BulkOut(std::span<const uint8_t> request, Micros now);
  // The host had the last response taken by an IN it kept pending, and dropped it without
  // the program reading it: the next request counts as written over an unread response.
  void ResponseDroppedUnread() { responseDroppedUnread_ = true; }
  // When the response to the last request can be read; nullopt when none will come.
  std::optional<Micros> ResponseReadyAt() const;
  // The response, if it is ready by `now`.
  std::optional<std::vector<uint8_t>> TakeResponse(Micros now);
  // The next moment after `now` at which something scheduled happens (a response becomes
  // ready, the device comes back).
  std::optional<Micros> NextEventAt(Micros now) const;

  // A control command ("fault late 3000 times=2", "record", "unplug" ...); the reply
  // starts with "ok" or "error".
  std::string Control(const std::string& command, Micros now);
  void AddFault(const Fault& fault) { faults_.push_back(fault); }

  Presence presence(Micros now);
  Program program() const { return program_; }
  uint32_t mode() const { return mode_; }
  const AdapterState& state() const { return state_; }
  // True once after each change of what the adapter keeps; the owner then saves it.
  bool TakeStateDirty();
  // The packets since the start or the last "record clear"; the oldest half goes once
  // kMaxRecordEntries are kept.
  const std::vector<RecordEntry>& record() const { return record_; }
  bool alternationBroken() const { return alternationBroken_; }
  const std::vector<PlayRecord>& plays() const { return plays_; }

 private:
  struct Reply {
    uint32_t status = 0;
    uint32_t param1 = 0;
    uint32_t param2 = 0;
    std::vector<uint8_t> data;
    Micros delay = 0;
  };
  enum class After { kNothing, kStartLoader, kReboot, kUnplug };
  struct Pending {
    std::vector<uint8_t> bytes;
    Micros readyAt = 0;
    After after = After::kNothing;
  };
  struct Return {
    Micros at = 0;
    Presence presence = Presence::kHid;
    Program program = Program::kBootFirmware;
    uint32_t mode = kModeBootFirmware;
  };

  void Advance(Micros now);
  void DropOff(std::optional<Return> comeBack);
  Reply Handle(uint32_t command, uint32_t p1, uint32_t p2, uint32_t p3,
               std::span<const uint8_t> data, After* after);
  Reply HandleUpload(uint32_t command, uint32_t p1, uint32_t p2, std::span<const uint8_t> data);
  Reply HandleRamLoader(uint32_t command, uint32_t p1, uint32_t p2, uint32_t p3,
                        std::span<const uint8_t> data);
  void RunAfter(After after, Micros now);
  std::vector<uint8_t> Encode(const Reply& reply, uint32_t command, Micros* readyAt);
  std::string ControlFault(const std::vector<std::string>& words);
  void Record(const RecordEntry& entry);

  ModelOptions options_;
  AdapterState state_;
  bool dirty_ = false;

  Presence presence_ = Presence::kHid;
  Program program_ = Program::kBootFirmware;
  uint32_t mode_ = kModeBootFirmware;
  uint64_t generation_ = 1;
  std::optional<Return> return_;

  std::optional<Pending> pending_;
  std::vector<Fault> faults_;
  int unplugAfter_ = -1;  // commands until the cable is pulled; -1: never
  bool noReturn_ = false;
  std::optional<uint32_t> returnMode_;

  std::vector<uint8_t> upload_;
  bool uploadActive_ = false;
  uint32_t nextBlock_ = 0;
  std::optional<uint32_t> newBootLoaderVersion_;
  std::optional<std::vector<uint8_t>> stagedSettings_;

  std::vector<RecordEntry> record_;
  bool alternationBroken_ = false;
  bool responseDroppedUnread_ = false;
  std::vector<PlayRecord> plays_;
};

// Parses a fault as the control command and the command line write it:
// "KIND [VALUE] [times=N|always] [skip=N] [command=CODE]".
std::optional<Fault> ParseFault(const std::vector<std::string>& words, std::string* error);

}  // namespace zuno::emu
