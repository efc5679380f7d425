#include "manager/ir/ir_memory.h"

#include <algorithm>
#include <array>
#include <memory>

#include "manager/link/command_set.h"

namespace zuno {
namespace {

template <typename Bytes, typename Step>
Result Transfer(MessagePump& pump, Bytes bytes, ProgressBar& bars, Step step) {
  bars.SetMaximum(static_cast<uint32_t>(bytes.size()));
  bars.SetPosition(0);
  uint32_t address = kIrMemoryAddress;
  Result result = kOk;
  while (!bytes.empty() && result == kOk) {
    pump.BetweenSteps();
    const size_t n = std::min<size_t>(bytes.size(), kMemoryStepMax);
    result = step(address, bytes.first(n));
    if (result == kOk) {
      // The position moves by what was asked for, whatever a reply carried.
      address += static_cast<uint32_t>(n);
      bytes = bytes.subspan(n);
      bars.SetPosition(bars.Position() + static_cast<uint32_t>(n));
    }
  }
  return result;
}

}  // namespace

Result ReadMemory(CommandLink& link, MessagePump& pump, std::span<uint8_t> buffer,
                  ProgressBar& bars) {
  return Transfer(pump, buffer, bars, [&link](uint32_t address, std::span<uint8_t> part) {
    return ReadMemoryStep(link, address, part);
  });
}

Result WriteMemory(CommandLink& link, MessagePump& pump, std::span<const uint8_t> data,
                   ProgressBar& bars) {
  return Transfer(pump, data, bars, [&link](uint32_t address, std::span<const uint8_t> part) {
    return WriteMemoryStep(link, address, part);
  });
}

IrTableRead ReadIrTableFromAdapter(AdapterSession& session, IrCommands& ir, ProgressBar& bars) {
  EventLog& log = session.log();
  IrTableRead outcome;
  log.LogLine("Вычитка ИК-кодов...");
  // Read into a buffer of its own: a read that fails, or brings no valid table, leaves the
  // program's table as it was, matching the lists that still name its commands.
  auto read = std::make_unique<std::array<uint8_t, kIrTableSize>>();
  if (ReadMemory(*session.link(), session.pump(), *read, bars) != kOk) return outcome;
  outcome.read = true;
  outcome.listsReplaced = LoadIrTable(ir.table, *read, false, ir.lists);
  log.LogAppend(outcome.listsReplaced ? "OK" : "ИК-коды отсутсвуют");
  ir.known = true;
  return outcome;
}

bool WriteIrTableToAdapter(AdapterSession& session, IrCommands& ir, ProgressBar& bars) {
  // The header's count is one byte on the adapter's side.
  FinalizeIrTable(ir.table, static_cast<uint8_t>(ir.Count()));
  session.log().LogLine("Сохранение ИК-кодов...");
  if (WriteMemory(*session.link(), session.pump(), ir.table.bytes(), bars) != kOk) return false;
  session.log().LogAppend("OK");
  return true;
}

}  // namespace zuno
