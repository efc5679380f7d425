// One adapter command: a request written to the bulk OUT endpoint, one response read from
// the bulk IN endpoint, both checked. The link keeps no state between commands and relies
// on strict alternation of request and response.
#pragma once

#include <cstdint>
#include <span>

#include "manager/base/event_log.h"
#include "manager/base/result_codes.h"
#include "manager/link/command_packet.h"
#include "manager/link/usb_access.h"

namespace zuno {

inline constexpr uint32_t kDefaultCommandTimeoutMs = 2000;

struct CommandRequest {
  uint32_t command = 0;
  uint32_t param1 = 0;
  uint32_t param2 = 0;
  uint32_t param3 = 0;
  std::span<const uint8_t> data;  // empty: the request carries no data
};

// Where a response goes; each place may be absent. On entry *count is the capacity of
// `data`; on success it is the number of data bytes delivered.
struct ResponsePlaces {
  CommandHeader* header = nullptr;
  uint8_t* data = nullptr;
  uint32_t* count = nullptr;
};

class CommandLink {
 public:
  CommandLink(UsbAccess& usb, EventLog& log) : usb_(usb), log_(log) {}

  // Returns 0, LinkOutOfMemory or LinkWriteFailed.
  Result SendCommand(const CommandRequest& request, uint32_t timeoutMs);
  // Returns 0, a link code or the adapter's non-zero status. After a non-zero result the
  // places and the count hold nothing the caller may rely on.
  Result ReceiveResponse(ResponsePlaces places, uint32_t timeoutMs);
  // Send then receive with one timeout; a failure leaves its two lines in the event log.
  Result ExecuteCommand(const CommandRequest& request, ResponsePlaces places,
                        uint32_t timeoutMs = kDefaultCommandTimeoutMs);

  UsbAccess& usb() { return usb_; }
  EventLog& log() { return log_; }
  // What the most recent transfer came to when it failed; done after one that succeeded.
  const AccessResult& lastFailure() const { return lastFailure_; }

 private:
  void LogFailure(Result result);

  UsbAccess& usb_;
  EventLog& log_;
  AccessResult lastFailure_;
};

}  // namespace zuno
