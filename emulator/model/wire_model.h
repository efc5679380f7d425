// A full-speed USB bulk pipe as the host controller schedules it: 64-byte packets, at most
// 19 bulk packets in each 1 ms frame, a transfer starting at a frame boundary.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zuno::emu {

using Micros = int64_t;

inline constexpr size_t kFullSpeedPacket = 64;
inline constexpr size_t kPacketsPerFrame = 19;
inline constexpr Micros kFrameMicros = 1000;

// Frames a transfer of `bytes` occupies. A transfer whose length is a multiple of the
// packet size ends with a zero-length packet, so it takes one packet more.
inline Micros WireFrames(size_t bytes) {
  const size_t packets = bytes / kFullSpeedPacket + 1;
  return static_cast<Micros>((packets + kPacketsPerFrame - 1) / kPacketsPerFrame);
}

// When a transfer that may start at `start` ends: the next frame boundary, then its frames.
inline Micros WireCompletion(size_t bytes, Micros start) {
  const Micros frameStart = (start + kFrameMicros - 1) / kFrameMicros * kFrameMicros;
  return frameStart + WireFrames(bytes) * kFrameMicros;
}

}  // namespace zuno::emu
