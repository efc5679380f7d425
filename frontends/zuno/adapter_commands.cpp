/*
 * Carries out the subcommands that talk to the adapter, plus a helper that connects and reads its
 * IR table. Arguments are checked before OpenSession is called, so a usage error never reaches a
 * device. The work then goes through the session, and a Result from connecting or updating becomes
 * an exit status at the end. An update checks its file first, because opening the adapter may
 * switch it into boot mode; the dry run opens it all the same and has to bring it back.
 */
#include "frontends/zuno/adapter_commands.h"

#include <array>
#include <cstdio>
#include <memory>

#include "frontends/zuno/cli_args.h"
#include "frontends/zuno/terminal.h"
#include "manager/app/connect_adapter.h"
#include "manager/ir/memory_ir_controls.h"
#include "manager/link/boot_mode.h"
#include "manager/link/command_set.h"
#include "manager/session/adapter_connection.h"
#include "manager/settings/settings_mapping.h"
#include "manager/update/image_update.h"
#include "platform/program_folder.h"

namespace zuno::cli {
namespace {

// An image that is not newer gets a status of its own, so that a script can tell "nothing to do"
// (3) from a real failure (1).
int ExitStatusOf(Result result) {
  if (result == kOk) return kExitOk;
  return result == kImageNotNewer ? kExitNotNewer : kExitFailure;
}

}  // namespace

// The table is read only after Connect returned kOk; from then on the read's own flag decides the
// answer.
bool ConnectAndReadTable(Session& session) {
  if (session.Connect() != kOk) return false;
  return ReadIrTableFromAdapter(session.session, session.ir, session.bar).read;
}

int RunList(const std::vector<std::string>& args) {
  Args parsed(args);
  std::string error;
  const auto rest = parsed.Rest(&error);
  if (!error.empty()) return UsageError(error);
  if (!rest.empty()) return UsageError("list takes no arguments");
  auto session = OpenSession();
  if (!session) return kExitFailure;
  AdapterSession& m = session->session;
  int found = 0;
  // Devices of the adapter's vendor on the HID side: opened, asked for their IDs, closed.
  ForEachHidDevice(*m.hid(), [&](const std::string& path, void* device) {
    ZunoHidAttributes attributes{};
    attributes.size = 10;
    if (m.hid()->GetAttributes(device, &attributes) && attributes.vendorId == kAdapterVendorId) {
      // A matching vendor is enough to be printed, but only the HID mode product counts as found.
      // With nothing but another product of that vendor plugged in, the list shows it and still
      // ends in kExitFailure.
      const bool adapter = attributes.productId == kHidModeProductId;
      std::printf("%s  %04x:%04x  %s\n", path.c_str(), attributes.vendorId, attributes.productId,
                  adapter ? "HID mode (normal: the car's controls work)"
                          : "another product of the adapter's maker");
      found += adapter ? 1 : 0;
    }
    return true;
  });
  // The boot-mode device: opened and closed again; nothing is sent to it.
  if (const AccessResult opened = m.usb()->Connect(kAdapterVendorId, kBootModeProductId);
      opened.ok()) {
    std::printf("USB  %04x:%04x  boot mode (waiting for the program or a loader)\n",
                kAdapterVendorId, kBootModeProductId);
    ++found;
    static_cast<void>(m.usb()->Disconnect());
  } else if (opened.status != AccessStatus::kNoDevice || !opened.detail.empty()) {
    // No device and no detail is the ordinary case of nothing in boot mode, and stays silent. Any
    // other answer is reported, yet the exit status still depends on `found` alone: an adapter
    // seen in HID mode gives kExitOk.
    std::fprintf(stderr, "zuno: USB: %s\n", AccessReason(opened).c_str());
  }
  if (found == 0) {
    std::fprintf(stderr, "zuno: no ZUNO adapter found\n");
    return kExitFailure;
  }
  return kExitOk;
}

int RunConnect(const std::vector<std::string>& args) {
  Args parsed(args);
  std::string error;
  const auto rest = parsed.Rest(&error);
  if (!error.empty()) return UsageError(error);
  if (!rest.empty()) return UsageError("connect takes no arguments");

  auto session = OpenSession();
  if (!session) return kExitFailure;
  const Result result = session->Connect();
  session->lines.EndLine();
  return ExitStatusOf(result);
}

int RunUpdate(const std::vector<std::string>& args) {
  Args parsed(args);
  // Flags are taken out before Rest is called, which would refuse them as unknown options.
  const bool force = parsed.Flag("--force");
  const bool dryRun = parsed.Flag("--dry-run");
  std::string error;
  const auto rest = parsed.Rest(&error);
  if (!error.empty()) return UsageError(error);
  if (rest.size() != 1) return UsageError("update takes one IMAGE file");

  auto session = OpenSession();
  if (!session) return kExitFailure;
  AdapterSession& m = session->session;
  const ImageRun run{rest[0], false, kModeUpdateLoader, !force};
  // A missing or damaged image must never leave the car's adapter switched into boot mode,
  // where its controls are dead.
  {
    // This image serves the check only and is dropped with the block; the dry run below fills a
    // LoadedImage of its own.
    LoadedImage image;
    if (const Result check = CheckImageFile(m, run, &image); check != kOk) {
      session->lines.EndLine();
      std::fprintf(stderr, "zuno: %s: %s (%s); the adapter was not touched\n", rest[0].c_str(),
                   std::string(ResultDescription(check)).c_str(), FormatResultCode(check).c_str());
      return kExitFailure;
    }
  }
  Result result;
  if (dryRun) {
    // Opens the adapter and decides, then restarts it in normal mode: the boot firmware
    // takes the reboot without writing anything.
    m.busy.Raise();
    m.log().LogClear();
    result = OpenAdapter(m, session->Hooks());
    if (result == kOk) {
      LoadedImage image;
      // Whatever PrepareImage answers, the restart below still runs, since the adapter is open by
      // now and must not be left in boot mode.
      result = PrepareImage(m, run, &image);
      m.log().LogLine("Перезагрузка...");
      const bool back = RebootAdapter(*m.link()) == kOk;
      m.log().LogAppend(back ? "OK" : "Ошибка");
      m.usb()->Disconnect();
      session->lines.EndLine();
      if (!back) {
        std::fprintf(
            stderr,
            "zuno: the adapter did not take the restart: it stays in boot mode until it is "
            "unplugged or the car is switched off and on\n");
        // A failed restart outranks a good or "not newer" answer: what would have ended with
        // status 0 or 3 now ends with 1. An earlier error is kept, as it tells what went wrong
        // first.
        if (result == kOk || result == kImageNotNewer) result = kAdapterNotBack;
      }
      if (result == kOk) std::printf("dry run: the image would be applied\n");
    }
    // Pairs with the Raise above. No return stands between the two, so a failed open comes through
    // here as well.
    m.busy.Lower();
  } else {
    UpdateOutcome outcome;
    result = UpdateAdapter(m, rest[0], !force, session->bar, session->WriteHooks(), &outcome);
    // The image is already written here, so this is neither a plain success nor a failure and
    // leaves with its own status, bypassing ExitStatusOf.
    if (result == kOk && !outcome.rebootConfirmed) {
      session->lines.EndLine();
      std::fprintf(
          stderr,
          "zuno: the update was written but the adapter did not confirm its reboot: reconnect "
          "it and check its versions (zuno connect)\n");
      return kExitRebootNotConfirmed;
    }
  }
  session->lines.EndLine();
  return ExitStatusOf(result);
}

}  // namespace zuno::cli
