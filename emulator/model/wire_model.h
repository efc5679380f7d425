// A full-speed USB bulk pipe as the host controller schedules it: 64-byte packets in the
// 19 packet slots of each 1 ms frame, one transfer on the bus at a time. A transfer starts
// on the next free slot of the frame grid and ends with its last packet's slot.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zuno::emu {

using Micros = int64_t;

inline constexpr size_t kFullSpeedPacket = 64;
inline constexpr int64_t kPacketsPerFrame = 19;
inline constexpr Micros kFrameMicros = 1000;

// Packets of a transfer. One that fills its last packet ends with a zero-length packet.
inline int64_t WirePackets(size_t bytes) {
  return static_cast<int64_t>(bytes / kFullSpeedPacket) + 1;
}

// The time a transfer occupies the bus, in microseconds (rounded up).
inline Micros WireTime(size_t bytes) {
  return (WirePackets(bytes) * kFrameMicros + kPacketsPerFrame - 1) / kPacketsPerFrame;
}

// When a transfer that may start at `start` ends.
inline Micros WireCompletion(size_t bytes, Micros start) {
  const int64_t firstSlot = (start * kPacketsPerFrame + kFrameMicros - 1) / kFrameMicros;
  const int64_t endSlot = firstSlot + WirePackets(bytes);
  return (endSlot * kFrameMicros + kPacketsPerFrame - 1) / kPacketsPerFrame;
}

}  // namespace zuno::emu
