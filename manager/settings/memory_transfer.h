// Moving the IR table between the program and the adapter's memory at 0x60000, in
// commands of at most 1024 bytes, with both progress bars.
#pragma once

#include <span>

#include "manager/base/seams.h"
#include "manager/link/command_link.h"

namespace zuno {

inline constexpr uint32_t kIrMemoryAddress = 0x60000;

// Both return 0 or the code of the first command that failed; nothing is retried. The
// window is pumped before each command and the bars (0 to the length) move after each.
Result ReadMemory(CommandLink& link, MessagePump& pump, std::span<uint8_t> buffer,
                  ProgressBar& bars);
Result WriteMemory(CommandLink& link, MessagePump& pump, std::span<const uint8_t> data,
                   ProgressBar& bars);

}  // namespace zuno
