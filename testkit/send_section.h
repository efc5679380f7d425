// Sends one section the way the update procedure does, for tests that drive the adapter
// below the procedure.
#pragma once

#include <span>

#include "manager/update/image_update.h"

namespace zuno::test {

inline Result SendSection(CommandLink& link, std::span<const uint8_t> section) {
  struct : MessagePump {
    void BetweenSteps() override {}
    void WaitForEvents(uint32_t) override {}
  } pump;
  struct : ProgressBar {
    void SetMaximum(uint32_t) override {}
    void SetPosition(uint32_t p) override { position = p; }
    uint32_t Position() const override { return position; }
    uint32_t position = 0;
  } bar;
  return UploadImage(link, pump, section, bar);
}

}  // namespace zuno::test
