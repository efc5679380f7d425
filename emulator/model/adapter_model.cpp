/*
 * Simulates the adapter as a state machine without a clock of its own: callers pass in the time,
 * and Advance first applies a return to the bus that has come due. A bulk request is parsed and
 * recorded by BulkOut, carried out by Handle, turned into bytes by Encode, where scripted faults
 * apply, and kept in pending_ until TakeResponse collects it. What a command does to the bus, such
 * as a reboot, waits until its response has been taken. DropOff is the one way off the bus, and
 * program_ decides which commands are accepted. Control changes or reports all this through text
 * commands.
 */
#include "emulator/model/adapter_model.h"

#include <algorithm>
#include <cstring>
#include <sstream>

#include "emulator/model/device_protocol.h"
#include "emulator/model/device_words.h"
#include "emulator/model/section_marks.h"

namespace zuno::emu {
namespace {

// HidDevices hands these ids out and HidWrite looks devices up by them, so they must stay
// distinct.
constexpr uint32_t kHidAdapterId = 1;
constexpr uint32_t kDecoyKeyboardId = 2;
constexpr uint32_t kDecoyOtherProductId = 3;
// Nine characters plus the terminating zero; HidWrite compares nine bytes, so the zero is not part
// of the report.
constexpr char kBootReport[] = "MBOOTMODE";

std::vector<std::string> Words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

}  // namespace

// Reads a kind, then options in any order. "late" and "status" take a value as the second word, so
// their options start one word later: "late 500 times=2" gives value 500 and two uses. A repeated
// option overrides the earlier one. `error` may be null when the caller does not want the reason.
std::optional<Fault> ParseFault(const std::vector<std::string>& words, std::string* error) {
  auto fail = [error](const std::string& why) -> std::optional<Fault> {
    if (error) *error = why;
    return std::nullopt;
  };
  if (words.empty()) return fail("fault needs a kind");
  Fault f;
  size_t next = 1;
  const std::string& kind = words[0];
  if (kind == "no-answer") {
    f.kind = FaultKind::kNoAnswer;
  } else if (kind == "late" || kind == "status") {
    f.kind = kind == "late" ? FaultKind::kLate : FaultKind::kStatus;
    if (words.size() < 2) return fail(kind + " needs a value");
    const auto v = ParseNumber(words[1]);
    if (!v) return fail("bad value '" + words[1] + "'");
    f.value = *v;
    next = 2;
  } else if (kind == "bad-header-crc") {
    f.kind = FaultKind::kBadHeaderCrc;
  } else if (kind == "bad-data-crc") {
    f.kind = FaultKind::kBadDataCrc;
  } else if (kind == "short") {
    f.kind = FaultKind::kShort;
  } else if (kind == "long") {
    f.kind = FaultKind::kLong;
  } else {
    return fail("unknown fault '" + kind + "'");
  }
  for (; next < words.size(); ++next) {
    const std::string& w = words[next];
    if (w == "times=always" || w == "always") {
      // A negative count is not used up, because Encode counts down only while times is above 0.
      f.times = -1;
    } else if (w.rfind("times=", 0) == 0) {
      const auto v = ParseNumber(w.substr(6));
      // Zero is refused because Encode would treat it like "always" and not as "no times". The
      // upper bound keeps the value within int for the cast.
      if (!v || *v == 0 || *v > 1000000) return fail("bad " + w);
      f.times = static_cast<int>(*v);
    } else if (w.rfind("skip=", 0) == 0) {
      const auto v = ParseNumber(w.substr(5));
      if (!v || *v > 1000000) return fail("bad " + w);
      f.skip = static_cast<int>(*v);
    } else if (w.rfind("command=", 0) == 0) {
      const auto v = ParseNumber(w.substr(8));
      if (!v) return fail("bad " + w);
      f.command = *v;
    } else {
      return fail("unexpected '" + w + "'");
    }
  }
  return f;
}

AdapterModel::AdapterModel(ModelOptions options, AdapterState state)
    : options_(options), state_(std::move(state)) {
  // Only the presence differs in this case; program and mode keep their initial values.
  if (options_.startInBootMode) presence_ = Presence::kBoot;
}

// Completes a planned return once its time has come. Presence, program and mode change together,
// so no caller sees the new device with the old program. Since no timer fires, a public method
// that depends on presence_ has to call this before looking at it.
void AdapterModel::Advance(Micros now) {
  if (return_ && now >= return_->at) {
    presence_ = return_->presence;
    program_ = return_->program;
    mode_ = return_->mode;
    return_.reset();
  }
}

Presence AdapterModel::presence(Micros now) {
  Advance(now);
  return presence_;
}

// Models a loss of power or a re-enumeration: the unread response, a partial or uncommitted upload
// and staged settings are gone, while state_ and the scripted faults stay. The generation goes up
// so that an observer notices even a gap that fell between two of its looks. With nullopt the
// adapter stays away until "plug", and any earlier planned return is cancelled.
void AdapterModel::DropOff(std::optional<Return> comeBack) {
  presence_ = Presence::kAbsent;
  ++generation_;
  pending_.reset();
  uploadActive_ = false;
  upload_.clear();
  stagedSettings_.reset();
  return_ = comeBack;
}

std::vector<HidDeviceInfo> AdapterModel::HidDevices(Micros now) {
  Advance(now);
  std::vector<HidDeviceInfo> devices;
  // The decoys do not depend on presence_: they stay listed while the adapter itself is off the
  // bus or in boot mode. The second shares the adapter's vendor ID and differs in product ID,
  // 0x1234 against 0x1000.
  if (options_.decoyHidDevices) {
    devices.push_back({kDecoyKeyboardId, 0x046D, 0xC31C, false, "virtual/hid/keyboard"});
    devices.push_back({kDecoyOtherProductId, 0x1A92, 0x1234, true, "virtual/hid/zuno-other"});
  }
  if (presence_ == Presence::kHid) {
    devices.push_back({kHidAdapterId, 0x1A92, 0x1000, true, "virtual/hid/zuno"});
  }
  return devices;
}

// Accepted writes are recorded and otherwise have no effect, except the boot report sent to the
// adapter itself. That one takes it off the bus and plans its return as the boot-mode device after
// reenumerateDelay. The same nine bytes sent to a decoy are just recorded.
HidWriteResult AdapterModel::HidWrite(uint32_t id, std::span<const uint8_t> report, Micros now) {
  Advance(now);
  const auto devices = HidDevices(now);
  const auto it = std::find_if(devices.begin(), devices.end(),
                               [id](const HidDeviceInfo& d) { return d.id == id; });
  if (it == devices.end()) return HidWriteResult::kNoDevice;
  if (!it->writable) return HidWriteResult::kAccessDenied;
  Record({now, 'H', id, static_cast<uint32_t>(report.size()), false});
  if (id == kHidAdapterId && report.size() == 9 &&
      std::memcmp(report.data(), kBootReport, 9) == 0) {
    DropOff(Return{now + options_.reenumerateDelay, Presence::kBoot, Program::kBootFirmware,
                   kModeBootFirmware});
  }
  return HidWriteResult::kOk;
}

bool AdapterModel::BootDevicePresent(Micros now) {
  return presence(now) == Presence::kBoot;
}

// False means that there is no boot-mode device to take the transfer. A malformed request is still
// accepted, as on a real bus, and gets a bad-packet status as its answer.
bool AdapterModel::BulkOut(std::span<const uint8_t> request, Micros now) {
  Advance(now);
  if (presence_ != Presence::kBoot) return false;

  const std::optional<DeviceRequest> parsed = ParseDeviceRequest(request);
  // Stands in for the command when the request could not be parsed. It goes into the record, and a
  // fault limited to another command does not match it.
  const uint32_t command = parsed ? parsed->command : 0xFFFFFFFFu;
  // A host is expected to read each response before it sends the next request. If one is still
  // pending, the entry is marked and alternationBroken_ stays set until "record clear".
  const bool interleaved = pending_.has_value() || responseDroppedUnread_;
  responseDroppedUnread_ = false;
  if (interleaved) alternationBroken_ = true;
  Record({now, 'O', command, static_cast<uint32_t>(request.size()), interleaved});

  After after = After::kNothing;
  Reply reply;
  if (!parsed) {
    reply.status = kStatusBadPacket;
  } else {
    reply = Handle(command, parsed->param1, parsed->param2, parsed->param3, parsed->data, &after);
  }

  // Counts requests down to the one that pulls the plug: with "unplug-after 2" the first request
  // makes 2 into 1, the second reaches 0. The unplug replaces what that command would have done to
  // the bus, such as a reboot, but changes Handle has already made to state_ remain. At -1 the
  // counter is off.
  if (unplugAfter_ > 0 && --unplugAfter_ == 0) {
    unplugAfter_ = -1;
    after = After::kUnplug;
  }

  Micros readyAt = now + reply.delay;
  // readyAt goes in by pointer because a "late" fault pushes it back.
  std::vector<uint8_t> bytes = Encode(reply, command, &readyAt);
  if (bytes.empty()) {
    pending_.reset();
    RunAfter(after, now);  // no answer comes, but the adapter still did what it was told
  } else {
    // Overwrites a response the host has not read. `after` is stored with the bytes because
    // running it now would call DropOff, which discards pending_, and the host would not get its
    // answer.
    pending_ = Pending{std::move(bytes), readyAt, after};
  }
  return true;
}

// Builds the response bytes and applies at most one fault; an empty result means no answer at all.
// The command has already been carried out by then, so a fault changes what the host hears, not
// what the adapter did.
std::vector<uint8_t> AdapterModel::Encode(const Reply& reply, uint32_t command, Micros* readyAt) {
  uint32_t status = reply.status;
  std::span<const uint8_t> data = reply.data;
  std::optional<FaultKind> damage;
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (it->command && *it->command != command) continue;
    // A fault that is still skipping ends the search too, so later faults do not get a turn on
    // this response. With "skip=1 times=2" the first matching response is intact, the next two are
    // damaged and then the fault is removed.
    if (it->skip > 0) {
      --it->skip;
      break;
    }
    switch (it->kind) {
      case FaultKind::kNoAnswer: damage = it->kind; break;
      // The value is in milliseconds and Micros in microseconds: 500 adds 500000.
      case FaultKind::kLate: *readyAt += Micros{it->value} * 1000; break;
      case FaultKind::kStatus:
        status = it->value;
        data = {};
        break;
      default: damage = it->kind; break;
    }
    // Erasing invalidates the iterator; the break right after it is what makes this valid inside
    // the loop.
    if (it->times > 0 && --it->times == 0) faults_.erase(it);
    break;  // one fault per response
  }
  if (damage == FaultKind::kNoAnswer) return {};

  std::vector<uint8_t> bytes = BuildDeviceResponse(status, reply.param1, reply.param2, data);
  if (damage == FaultKind::kBadHeaderCrc) {
    BreakHeaderCrc(bytes);
  } else if (damage == FaultKind::kBadDataCrc) {
    BreakDataCrc(bytes);
  } else if (damage == FaultKind::kShort) {
    bytes.resize(40);
  } else if (damage == FaultKind::kLong) {
    bytes.push_back(0x5A);
  }
  return bytes;
}

std::optional<Micros> AdapterModel::ResponseReadyAt() const {
  if (!pending_) return std::nullopt;
  return pending_->readyAt;
}

// Gives the earliest moment at which something will change by itself. Events already due are left
// out: a response ready at 500 is not reported when now is 600, as it can be taken at once. It is
// const and does not call Advance.
std::optional<Micros> AdapterModel::NextEventAt(Micros now) const {
  std::optional<Micros> next;
  if (pending_ && pending_->readyAt > now) next = pending_->readyAt;
  if (return_ && return_->at > now && (!next || return_->at < *next)) next = return_->at;
  return next;
}

// Hands over the response once its time has come, and just once.
std::optional<std::vector<uint8_t>> AdapterModel::TakeResponse(Micros now) {
  Advance(now);
  if (!pending_ || pending_->readyAt > now || presence_ != Presence::kBoot) return std::nullopt;
  // Moved out before RunAfter, whose DropOff may reset pending_ and with it the bytes still to be
  // returned.
  Pending taken = std::move(*pending_);
  pending_.reset();
  const uint32_t status = ResponseStatusOf(taken.bytes).value_or(0xFFFFFFFFu);
  Record({now, 'I', status, static_cast<uint32_t>(taken.bytes.size()), false});
  RunAfter(taken.after, now);
  return std::move(taken.bytes);
}

// Carries out what a command does to the bus, after its response was read or when none will come.
// A reboot leads back to HID mode, a started loader to boot mode, both after restartDelay.
void AdapterModel::RunAfter(After after, Micros now) {
  switch (after) {
    case After::kNothing: return;
    case After::kUnplug: DropOff(std::nullopt); return;
    case After::kReboot:
      DropOff(Return{now + options_.restartDelay, Presence::kHid, Program::kBootFirmware,
                     kModeBootFirmware});
      return;
    case After::kStartLoader: {
      // The mark must be read before DropOff, which clears upload_. Handle lets just the two
      // loader kinds get this far, so whatever is not the RAM loader is the update loader.
      const auto mark = ReadSectionMark(upload_);
      const bool ram = mark && mark->kind == SectionKind::kRamLoader;
      const uint32_t declared = mark ? mark->value : kModeBootFirmware;
      std::optional<Return> comeBack;
      // With "no-return" set, comeBack stays empty and the adapter remains off the bus. Otherwise
      // it reports the mode its loader's mark declares, unless "return-mode" overrides it: a mark
      // with value 5 comes back as mode 5, or as 9 after "return-mode 9".
      if (!noReturn_) {
        comeBack = Return{now + options_.restartDelay, Presence::kBoot,
                          ram ? Program::kRamLoader : Program::kUpdateLoader,
                          returnMode_.value_or(declared)};
      }
      DropOff(comeBack);
      return;
    }
  }
}

// Collects an upload from one first packet of fixed size and then numbered blocks. A first packet
// of the right size discards what was there and starts over at block 0.
AdapterModel::Reply AdapterModel::HandleUpload(uint32_t command, uint32_t p1, uint32_t p2,
                                               std::span<const uint8_t> data) {
  Reply r;
  if (command == kDevUploadFirst) {
    if (data.size() != kDevUploadFirstBytes) return Reply{kStatusBadParameter};
    upload_.assign(data.begin(), data.end());
    uploadActive_ = true;
    nextBlock_ = 0;
    return r;
  }
  // Blocks must come in order without gaps or repeats. A refused block leaves nextBlock_ and the
  // collected data as they were, so the right one can still follow.
  if (!uploadActive_ || p1 != nextBlock_) return Reply{kStatusBadSequence};
  // p2 must be the full block size even when the block holds less data, as the last one may. The
  // total is checked before anything is appended, so upload_ stays within kMaxUploadSize.
  if (p2 != kDevUploadBlockBytes || data.empty() || data.size() > kDevUploadBlockBytes ||
      upload_.size() + data.size() > kMaxUploadSize) {
    return Reply{kStatusBadParameter};
  }
  upload_.insert(upload_.end(), data.begin(), data.end());
  ++nextBlock_;
  return r;
}

// Carries out one parsed request and returns its reply, while `after` tells the caller what should
// happen to the bus later. The first switch holds the commands every program answers; the second
// depends on the program that is running.
AdapterModel::Reply AdapterModel::Handle(uint32_t command, uint32_t p1, uint32_t p2, uint32_t p3,
                                         std::span<const uint8_t> data, After* after) {
  switch (command) {
    case kDevReadVersions: return Reply{0, state_.firmwareVersion, state_.bootLoaderVersion};
    case kDevReadSerialNumber: return Reply{0, state_.serialNumber};
    case kDevReadMode: return Reply{0, mode_};
    case kDevReboot: {
      if (program_ == Program::kUpdateLoader) {
        // The firmware has no commit of its own: what was sent last and not committed is
        // the new firmware, taken at the reboot.
        if (uploadActive_ && !upload_.empty()) {
          // Stored sections are kept as size and checksum, not as bytes. The version changes only
          // if the upload carries a firmware mark; without one the old number stays beside the new
          // contents.
          state_.firmware = StoredSection{static_cast<uint32_t>(upload_.size()), Checksum(upload_)};
          const auto mark = ReadSectionMark(upload_);
          if (mark && mark->kind == SectionKind::kFirmware) state_.firmwareVersion = mark->value;
        }
        // A committed boot loader's version shows up here, at the reboot; until then
        // kDevReadVersions answers with the old one.
        if (newBootLoaderVersion_) state_.bootLoaderVersion = *newBootLoaderVersion_;
        newBootLoaderVersion_.reset();
        dirty_ = true;
      }
      *after = After::kReboot;
      return Reply{};
    }
    default: break;
  }

  const bool update = program_ == Program::kUpdateLoader;
  switch (command) {
    // Every program takes a new loader: a connect after a Disconnect, or an update while
    // connected, reloads an adapter that already runs a loader.
    case kDevUploadFirst:
    case kDevUploadBlock: return HandleUpload(command, p1, p2, data);
    case kDevStartLoader: {
      const auto mark = ReadSectionMark(upload_);
      // Starting needs an upload marked as one of the two loaders. Other contents, or no upload at
      // all, count as commands out of sequence.
      if (!uploadActive_ || !mark ||
          (mark->kind != SectionKind::kRamLoader && mark->kind != SectionKind::kUpdateLoader)) {
        return Reply{kStatusBadSequence};
      }
      *after = After::kStartLoader;
      return Reply{};
    }
    case kDevCommitBootLoader:
      // The RAM loader runs from RAM and cannot rewrite the boot loader.
      if (program_ == Program::kRamLoader) return Reply{kStatusRamboot};
      if (!update) return Reply{kStatusNotInThisMode};
      if (!uploadActive_) return Reply{kStatusBadSequence};
      state_.bootLoader = StoredSection{static_cast<uint32_t>(upload_.size()), Checksum(upload_)};
      if (const auto mark = ReadSectionMark(upload_);
          mark && mark->kind == SectionKind::kBootLoader) {
        newBootLoaderVersion_ = mark->value;
      }
      // The commit uses the upload up. If it stayed active, the following reboot would take the
      // boot loader for new firmware and store it as such.
      uploadActive_ = false;
      upload_.clear();
      dirty_ = true;
      return Reply{};
    case kDevCommitEeprom:
      // The same command means different things in the two loaders: the update loader stores the
      // upload as the EEPROM section, while the RAM loader makes the staged settings permanent.
      if (update) {
        if (!uploadActive_) return Reply{kStatusBadSequence};
        state_.eeprom = StoredSection{static_cast<uint32_t>(upload_.size()), Checksum(upload_)};
        uploadActive_ = false;
        upload_.clear();
        dirty_ = true;
        return Reply{};
      }
      if (program_ == Program::kRamLoader) {
        if (!stagedSettings_) return Reply{kStatusBadSequence};
        std::copy(stagedSettings_->begin(), stagedSettings_->end(), state_.settings.begin());
        stagedSettings_.reset();
        dirty_ = true;
        return Reply{};
      }
      return Reply{kStatusNotInThisMode};
    case kDevReadSettings:
    case kDevWriteSettings:
    case kDevReadMemory:
    case kDevWriteMemory:
    case kDevLearnIr:
    case kDevPlayIr:
      // The boot firmware and the update loader refuse these commands as not available in this
      // mode, so HandleRamLoader may assume that the RAM loader is running.
      if (program_ != Program::kRamLoader) return Reply{kStatusNotInThisMode};
      return HandleRamLoader(command, p1, p2, p3, data);
    default: return Reply{kStatusUnknownCommand};
  }
}

AdapterModel::Reply AdapterModel::HandleRamLoader(uint32_t command, uint32_t p1, uint32_t p2,
                                                  uint32_t p3, std::span<const uint8_t> data) {
  Reply r;
  switch (command) {
    case kDevReadSettings: r.data.assign(state_.settings.begin(), state_.settings.end()); return r;
    case kDevWriteSettings:
      if (p1 != 1 || data.size() != kSettingsSize) return Reply{kStatusBadParameter};
      // Writing settings just stages them. kDevReadSettings keeps returning the old record until
      // kDevCommitEeprom copies the new one, and leaving the bus before that loses it. The size
      // check above lets the commit copy fit the record.
      stagedSettings_.emplace(data.begin(), data.end());
      return r;
    case kDevReadMemory:
    case kDevWriteMemory: {
      // Added in 64 bits so that a large address cannot wrap round: 0xFFFFFFF0 plus 0x20 gives
      // 0x100000010 and is refused, where a 32-bit sum would be 0x10.
      const uint64_t end = uint64_t{p1} + p2;
      if (p1 < kIrMemoryBase || end > kIrMemoryBase + kIrMemorySize || p2 > kDevMemoryStepMax) {
        return Reply{kStatusBadParameter};
      }
      const size_t offset = p1 - kIrMemoryBase;
      if (command == kDevReadMemory) {
        r.data.assign(state_.irMemory.begin() + static_cast<std::ptrdiff_t>(offset),
                      state_.irMemory.begin() + static_cast<std::ptrdiff_t>(offset + p2));
        return r;
      }
      if (data.size() != p2) return Reply{kStatusBadParameter};
      // Unlike settings, memory writes take effect at once and need no commit.
      std::copy(data.begin(), data.end(),
                state_.irMemory.begin() + static_cast<std::ptrdiff_t>(offset));
      dirty_ = true;
      return r;
    }
    case kDevLearnIr: {
      // The adapter waits p1 ms for a button; a press within that time answers with the
      // captured pulse words, otherwise it answers without data when the time is over.
      const Micros wait = Micros{p1} * 1000;
      // A press exactly at the end of the wait still counts. With remoteDelay at 2 s, a wait of
      // 5000 ms answers with pulses after 2 s, and a wait of 1000 ms answers empty after 1 s.
      if (options_.remoteNeverPressed || options_.remoteDelay > wait) {
        r.delay = wait;
        return r;
      }
      r.delay = options_.remoteDelay;
      r.data.resize(size_t{options_.remotePulseWords} * 4);
      for (uint32_t i = 0; i < options_.remotePulseWords; ++i) {
        // Alternates between two base lengths and adds the index, giving 560, 1691, 562, 1693 and
        // so on. Words of the same kind thus differ, and a lost or swapped one shows in the host's
        // copy.
        WriteU32(r.data.data() + 4 * i, (i % 2 == 0 ? 560u : 1690u) + i);
      }
      return r;
    }
    case kDevPlayIr: {
      // Multiplied in 64 bits: a count of 0x40000001 would wrap to 4 in 32 bits and pass with four
      // bytes of data, and the loop below would then read far past their end.
      if (uint64_t{p1} * 4 != data.size()) return Reply{kStatusBadParameter};
      PlayRecord play{p2, p3, {}};
      for (size_t i = 0; i < p1; ++i) play.pulses.push_back(ReadU32(data.data() + 4 * i));
      // Kept for inspection, not forever: a host that plays without end must not grow the
      // emulator without end.
      if (plays_.size() >= kMaxPlaysKept)
        plays_.erase(plays_.begin(), plays_.begin() + kMaxPlaysKept / 2);
      plays_.push_back(std::move(play));
      return r;
    }
    default: return Reply{kStatusUnknownCommand};
  }
}

// Reading clears the flag, so a change is reported once. A caller that keeps the state elsewhere
// has to save it when this returns true.
bool AdapterModel::TakeStateDirty() {
  const bool was = dirty_;
  dirty_ = false;
  return was;
}

std::string AdapterModel::ControlFault(const std::vector<std::string>& words) {
  std::string error;
  // The first word is the verb "fault" itself and is left out. New faults go to the end of the
  // list, so Encode tries older ones first.
  const auto fault = ParseFault(std::vector<std::string>(words.begin() + 1, words.end()), &error);
  if (!fault) return "error: " + error;
  faults_.push_back(*fault);
  return "ok";
}

void AdapterModel::Record(const RecordEntry& entry) {
  // The record is for looking at recent traffic; a host that never stops sending must not
  // make it grow without end, so the older half goes when it is full.
  if (record_.size() >= kMaxRecordEntries)
    record_.erase(record_.begin(), record_.begin() + kMaxRecordEntries / 2);
  record_.push_back(entry);
}

// Runs one command line and answers with text that starts with "ok" or "error:". Time is advanced
// first, so that "status" and "plug" see a return that has come due.
std::string AdapterModel::Control(const std::string& command, Micros now) {
  Advance(now);
  const std::vector<std::string> w = Words(command);
  if (w.empty()) return "error: empty command";
  const std::string& verb = w[0];
  // Gives nullopt both for a missing word and for one that is not a number, so the callers need a
  // single check.
  auto arg = [&w](size_t i) -> std::optional<uint32_t> {
    return i < w.size() ? ParseNumber(w[i]) : std::nullopt;
  };
  std::ostringstream out;
  if (verb == "fault") return ControlFault(w);
  if (verb == "clear-faults") {
    faults_.clear();
    // Besides the fault list this takes back the other scripted troubles: unplug-after, no-return
    // and return-mode.
    unplugAfter_ = -1;
    noReturn_ = false;
    returnMode_.reset();
    return "ok";
  }
  if (verb == "unplug-after") {
    const auto n = arg(1);
    if (!n || *n == 0) return "error: unplug-after needs a count above 0";
    // Capped so that the count fits an int; zero was refused above because BulkOut counts down
    // only from a positive number.
    unplugAfter_ = static_cast<int>(std::min<uint32_t>(*n, 1000000));
    return "ok";
  }
  if (verb == "unplug") {
    DropOff(std::nullopt);
    return "ok";
  }
  if (verb == "plug") {
    // Plugging in powers the adapter up afresh in HID mode.
    if (presence_ == Presence::kAbsent && !return_) {
      presence_ = options_.startInBootMode ? Presence::kBoot : Presence::kHid;
      program_ = Program::kBootFirmware;
      mode_ = kModeBootFirmware;
    }
    return "ok";
  }
  if (verb == "no-return") {
    // Any second word other than "off", or none, switches this on. It affects started loaders; an
    // adapter that reboots comes back regardless.
    noReturn_ = w.size() < 2 || w[1] != "off";
    return "ok";
  }
  if (verb == "return-mode") {
    if (w.size() >= 2 && w[1] == "off") {
      returnMode_.reset();
      return "ok";
    }
    const auto m = arg(1);
    if (!m) return "error: return-mode needs a mode word or off";
    returnMode_ = *m;
    return "ok";
  }
  if (verb == "remote") {
    if (w.size() >= 2 && w[1] == "never") {
      options_.remoteNeverPressed = true;
      return "ok";
    }
    const auto v = arg(2);
    if (w.size() >= 3 && w[1] == "delay" && v) {
      // Setting a delay also ends "never", so the button is pressed again.
      options_.remoteNeverPressed = false;
      options_.remoteDelay = Micros{*v} * 1000;
      return "ok";
    }
    // The limit keeps a learned answer to 2000 words, which is 8000 bytes of data.
    if (w.size() >= 3 && w[1] == "pulses" && v && *v <= 2000) {
      options_.remotePulseWords = *v;
      return "ok";
    }
    return "error: remote never | delay MS | pulses N";
  }
  if (verb == "record") {
    if (w.size() >= 2 && w[1] == "clear") {
      record_.clear();
      alternationBroken_ = false;
      return "ok";
    }
    // The first line gives the count and whether requests and responses alternated; then comes one
    // line per entry with time, direction, code and length.
    out << "ok " << record_.size() << " alternation " << (alternationBroken_ ? "broken" : "clean");
    for (const RecordEntry& e : record_) {
      out << "\n"
          << e.time << " " << e.direction << " " << e.code << " " << e.length
          << (e.alternationBreak ? " interleaved" : "");
    }
    return out.str();
  }
  if (verb == "plays") {
    out << "ok " << plays_.size();
    for (const PlayRecord& p : plays_) {
      out << "\n" << p.frequency << " " << p.useIrLed << " " << p.pulses.size();
      for (uint32_t v : p.pulses) out << " " << v;
    }
    return out.str();
  }
  if (verb == "status") {
    // Indexed by the enum values, so both lists must keep the order in which Presence and Program
    // declare theirs.
    static const char* presences[] = {"hid", "boot", "absent"};
    static const char* programs[] = {"boot-firmware", "update-loader", "ram-loader"};
    out << "ok presence " << presences[static_cast<int>(presence_)] << " program "
        << programs[static_cast<int>(program_)] << " mode " << mode_ << " serial "
        << state_.serialNumber << " bootloader " << state_.bootLoaderVersion << " firmware "
        << state_.firmwareVersion << " generation " << generation_;
    return out.str();
  }
  if (verb == "settings") {
    // The settings record the adapter keeps, as its EEPROM holds it after a commit.
    if (w.size() == 1) return "ok " + HexText(state_.settings.data(), state_.settings.size());
    // Writes straight into the stored record, without the staging and commit a host has to go
    // through.
    if (w.size() != 2 || !ParseHexBytes(w[1], state_.settings.data(), state_.settings.size())) {
      return "error: settings [HEX of 1024 bytes]";
    }
    dirty_ = true;
    return "ok";
  }
  // The number is part of the condition, so "set-serial" without a valid one falls through to the
  // unknown-command error at the end. The two version commands below work the same way.
  if (verb == "set-serial" && arg(1)) {
    state_.serialNumber = *arg(1);
    dirty_ = true;
    return "ok";
  }
  if (verb == "set-bootloader-version" && arg(1)) {
    state_.bootLoaderVersion = *arg(1);
    dirty_ = true;
    return "ok";
  }
  if (verb == "set-firmware-version" && arg(1)) {
    state_.firmwareVersion = *arg(1);
    dirty_ = true;
    return "ok";
  }
  return "error: unknown control command '" + verb + "'";
}

}  // namespace zuno::emu
