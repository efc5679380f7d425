/*
 * Moves a buffer to or from the adapter's memory in consecutive pieces, each command starting
 * where the last one ended. Reading and writing share one loop and differ only in the step passed
 * to it, so pumping, progress and stopping at the first failure are the same both ways.
 */
#include "manager/settings/memory_transfer.h"

#include <algorithm>

#include "manager/link/command_set.h"

namespace zuno {
namespace {

template <typename Bytes, typename Step>
Result Transfer(MessagePump& pump, Bytes bytes, ProgressBar& bars, Step step) {
  bars.SetMaximum(static_cast<uint32_t>(bytes.size()));
  bars.SetPosition(0);
  uint32_t address = kIrMemoryAddress;
  Result result = kOk;
  // An empty buffer sends no command and returns kOk. 2500 bytes go as 1024, 1024 and 452, at
  // 0x60000, 0x60400 and 0x60800.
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

}  // namespace zuno
