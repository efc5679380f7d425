// The emulator's state file: whatever is in it is either a whole state or refused, and a
// state it takes is written back the same.
#include <cstddef>
#include <cstdint>
#include <string>

#include "emulator/model/adapter_state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zuno::emu::AdapterState state;
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (!zuno::emu::ParseState(text, &state)) return 0;
  zuno::emu::AdapterState again;
  if (!zuno::emu::ParseState(zuno::emu::SerializeState(state), &again) || !(again == state))
    __builtin_trap();
  return 0;
}
