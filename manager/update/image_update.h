// Moving code from an image file into the adapter: one section at a time in command
// packets, and the whole procedure of an image (checks, version test, loader, restart,
// mode check, boot loader, EEPROM, firmware, reboot).
#pragma once

#include <span>
#include <string>

#include "manager/base/seams.h"
#include "manager/session/adapter_connection.h"
#include "manager/session/adapter_session.h"
#include "manager/update/image_file.h"

namespace zuno {

inline constexpr uint32_t kPauseAfterDisconnectMs = 1000;
inline constexpr uint32_t kModeRamLoader = 4;
inline constexpr uint32_t kModeUpdateLoader = 2;

// Sends one section (at least 128 bytes): command 32 with its first 128 bytes, then
// command 33 blocks of at most 4096 bytes numbered from 0, pumping the window before each
// block. The bar runs from 0 to the section size and goes back to 0 at the end.
Result UploadImage(CommandLink& link, MessagePump& pump, std::span<const uint8_t> section,
                   ProgressBar& bar);

struct ImageRun {
  std::string fileName;
  bool loaderOnly = false;
  uint32_t expectedMode = 0;   // only its low 8 bits count
  bool skipIfNotNewer = true;  // the Update tab's "Не обновлять при совпадении версии прошивки"
};

// Step 1 of the procedure: reads and checks the file, logging the file error. Sends nothing.
Result CheckImageFile(AdapterSession& session, const ImageRun& run, LoadedImage* image);

// Steps 1 and 2 of the procedure: reads and checks the file (logging the file error), and
// for a full update logs the image's versions and decides whether it is newer than what
// the adapter runs (kImageNotNewer, with its two lines). Sends nothing.
Result PrepareImage(AdapterSession& session, const ImageRun& run, LoadedImage* image);

// What the result code leaves out: the closing reboot's outcome is shown in the log but,
// as the procedure says, does not change the result.
struct UpdateOutcome {
  bool rebootConfirmed = false;  // the adapter took the reboot command after a full update
};

// Logged after a reboot the adapter did not confirm: the update went through, but whether
// the adapter now runs it is not known.
inline constexpr const char* kRebootNotConfirmedLine =
    "Перезагрузка не подтверждена: переподключите ZUNO и проверьте версии загрузчика и прошивки";

// The whole procedure for one image. Returns 0, an image code, kAdapterNotBack,
// kAdapterWrongMode or the failed command's code. The image buffer is freed on every path.
Result ApplyImageFile(AdapterSession& session, const ImageRun& run, ProgressBar& bar,
                      UpdateOutcome* outcome = nullptr);

// The update start: raises the busy flag, clears the log, opens the adapter and, when it
// opened, applies the image in full expecting mode 2; lowers the flag whatever happened.
// `hooks.deviceOpened` runs as soon as the device is open.
Result UpdateAdapter(AdapterSession& session, const std::string& fileName, bool skipIfNotNewer,
                     ProgressBar& bar, const OpenAdapterHooks& hooks = {},
                     UpdateOutcome* outcome = nullptr);

}  // namespace zuno
