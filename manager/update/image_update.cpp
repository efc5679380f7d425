#include "manager/update/image_update.h"

#include "manager/link/boot_mode.h"
#include "manager/link/command_set.h"

namespace zuno {
namespace {

// Waits out a pause while the window keeps handling its events.
void PauseLive(Clock& clock, MessagePump& pump, uint32_t ms) {
  const uint32_t start = clock.TickCount();
  for (uint32_t elapsed = 0; elapsed < ms; elapsed = clock.TickCount() - start) {
    pump.WaitForEvents(ms - elapsed);
  }
}

}  // namespace

Result UploadImage(CommandLink& link, MessagePump& pump, std::span<const uint8_t> section,
                   ProgressBar& bar) {
  bar.SetPosition(0);
  bar.SetMaximum(static_cast<uint32_t>(section.size()));
  // Checked images never get here with a shorter section; nothing is read past it.
  if (section.size() < kUploadFirstSize) return kImageBadLength;

  Result result = UploadFirstPacket(link, section.first<kUploadFirstSize>());
  if (result == kOk) {
    section = section.subspan(kUploadFirstSize);
    bar.SetPosition(bar.Position() + static_cast<uint32_t>(kUploadFirstSize));
  }
  for (uint32_t block = 0; result == kOk && !section.empty(); ++block) {
    pump.BetweenSteps();
    const std::span<const uint8_t> piece =
        section.first(std::min<size_t>(section.size(), kUploadBlockSize));
    result = UploadBlock(link, block, piece);
    if (result == kOk) {
      bar.SetPosition(bar.Position() + static_cast<uint32_t>(piece.size()));
      section = section.subspan(piece.size());
    }
  }
  bar.SetPosition(0);
  return result;
}

Result CheckImageFile(AdapterSession& session, const ImageRun& run, LoadedImage* image) {
  EventLog& log = session.log();
  const Result check = LoadImageFile(run.fileName, run.loaderOnly, image);
  if (check == kImageCannotOpen) {
    log.LogLine("Невозможно открыть файл: " + run.fileName);
  } else if (check != kOk) {
    log.LogLine("Ошибка файла: " + FormatResultCode(check));
  }
  return check;
}

Result PrepareImage(AdapterSession& session, const ImageRun& run, LoadedImage* image) {
  EventLog& log = session.log();
  const Result check = CheckImageFile(session, run, image);
  if (check != kOk || run.loaderOnly) return check;

  const ImageHeader& h = image->header;
  if (h.bootLoader.present())
    log.LogLine("Версия нового загрузчика: " + FormatVersion(h.bootLoaderVersion()));
  if (h.firmware.present())
    log.LogLine("Версия новой прошивки: " + FormatVersion(h.firmwareVersion()));
  // Both version words take part, also when their section is absent.
  if (run.skipIfNotNewer && h.bootLoaderVersion() <= session.adapter.bootLoaderVersion &&
      h.firmwareVersion() <= session.adapter.firmwareVersion) {
    log.LogLine("В устройстве актуальная прошивка");
    log.LogLine("Обновление не требуется");
    return kImageNotNewer;
  }
  return kOk;
}

Result ApplyImageFile(AdapterSession& session, const ImageRun& run, ProgressBar& bar,
                      UpdateOutcome* outcome) {
  LoadedImage image;  // owns the file's bytes; freed when this returns, whatever the path
  Result result = PrepareImage(session, run, &image);
  if (result != kOk) return result;

  EventLog& log = session.log();
  CommandLink& link = *session.link();
  MessagePump& pump = session.pump();
  const ImageHeader& h = image.header;

  log.LogLine("Посылка загрузчика...");
  result = UploadImage(link, pump, image.Section(h.loader), bar);
  if (result != kOk) return result;
  result = StartLoader(link);
  if (result != kOk) return result;
  log.LogAppend("OK");

  log.LogLine("Поиск устройства...");
  session.usb()->Disconnect();
  PauseLive(session.clock(), pump, kPauseAfterDisconnectMs);
  if (const AccessResult back = WaitForDevice(*session.usb(), session.clock(), pump, session.busy,
                                              kWaitAfterLoaderStartMs);
      !back.ok()) {
    result = kAdapterNotBack;
    log.LogAppend("Ошибка");
    // The adapter that is back but cannot be had (another program took it) says so.
    if (back.status != AccessStatus::kNoDevice) log.LogLine("Причина: " + AccessReason(back));
  } else {
    uint32_t mode = 0;
    result = ReadMode(link, &mode);
    if (result == kOk && mode != (run.expectedMode & 0xFFu)) result = kAdapterWrongMode;
    log.LogAppend(result == kOk ? "OK" : "Ошибка");
  }
  if (run.loaderOnly || result != kOk) return result;

  struct Step {
    const SectionDescriptor& section;
    const char* line;
    Result (*commit)(CommandLink&);
  };
  // Fixed order; the firmware has no commit of its own.
  const Step steps[] = {{h.bootLoader, "Обновление загрузчика...", CommitBootLoader},
                        {h.eeprom, "Обновление EEPROM-а..", CommitEeprom},
                        {h.firmware, "Обновление прошивки...", nullptr}};
  for (const Step& step : steps) {
    if (!step.section.present()) continue;
    log.LogLine(step.line);
    result = UploadImage(link, pump, image.Section(step.section), bar);
    if (result != kOk) {
      // A failed boot loader or EEPROM upload is marked; a failed firmware upload is not.
      if (step.commit != nullptr) log.LogAppend("Ошибка");
      return result;
    }
    if (step.commit != nullptr) {
      result = step.commit(link);
      if (result != kOk) return result;  // the commit's own lines stand
    }
    log.LogAppend("OK");
  }

  log.LogLine("Обновление прошло успешно");
  log.LogLine("Перезагрузка...");
  // The reboot's outcome is shown but does not change the result; a reboot that was not
  // confirmed must not pass for a plain success, though: the adapter may still run the old
  // firmware.
  const bool rebooted = RebootAdapter(link) == kOk;
  log.LogAppend(rebooted ? "OK" : "Ошибка");
  if (!rebooted) log.LogLine(kRebootNotConfirmedLine);
  if (outcome != nullptr) outcome->rebootConfirmed = rebooted;
  return kOk;
}

Result UpdateAdapter(AdapterSession& session, const std::string& fileName, bool skipIfNotNewer,
                     ProgressBar& bar, const OpenAdapterHooks& hooks, UpdateOutcome* outcome) {
  session.busy.Raise();
  session.log().LogClear();
  Result result = OpenAdapter(session, hooks);
  if (result == kOk) {
    result = ApplyImageFile(session, ImageRun{fileName, false, kModeUpdateLoader, skipIfNotNewer},
                            bar, outcome);
  }
  session.busy.Lower();
  return result;
}

}  // namespace zuno
