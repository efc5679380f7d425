// The IR tab's lists as the core sees them: the names list (LbIrCodesNames), the
// power-off list (CbIrCmdPowerOff) and the control assignment list (LwKeys). The core owns
// them (IrCatalogue, which the windows show), the tool and the tests hold them over plain
// vectors (MemoryIrControls).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zuno {

inline constexpr const char* kNoIrCommand = "Нет";

// The car's controls that carry IR assignments: one row each, in the settings record's order.
inline constexpr size_t kCarControls = 18;

class StringList {
 public:
  virtual ~StringList() = default;
  virtual size_t Count() const = 0;
  virtual std::string At(size_t index) const = 0;
  virtual void Clear() = 0;
  virtual void Add(std::string_view text) = 0;
  virtual void Delete(size_t index) = 0;
  // -1 when nothing is selected.
  virtual int Selected() const = 0;
  virtual void Select(int index) = 0;
};

// The rows of the car's controls. Each row keeps its two IR command numbers in its data
// (low 16 bits set #1, high 16 bits set #2) and shows a text for each set.
class AssignmentList {
 public:
  virtual ~AssignmentList() = default;
  virtual size_t Rows() const = 0;
  virtual std::string Caption(size_t row) const = 0;
  virtual uint32_t Data(size_t row) const = 0;
  virtual void SetData(size_t row, uint32_t data) = 0;
  // set 0: column "ИК-команды #1"; set 1: column "ИК-команды #2".
  virtual std::string Text(size_t row, int set) const = 0;
  virtual void SetText(size_t row, int set, std::string_view text) = 0;
  // Changes between the two calls are shown at once at the end.
  virtual void BeginUpdate() {}
  virtual void EndUpdate() {}
};

struct IrControls {
  StringList& names;     // "Нет", then one name per IR command in table order
  StringList& powerOff;  // the same entries
  AssignmentList& keys;
};

// How many commands the table holds: one per entry of the names list after "Нет" (the
// table and the list are kept in step by every operation on them).
inline uint32_t IrCommandCount(const IrControls& controls) {
  const size_t entries = controls.names.Count();
  return entries > 0 ? static_cast<uint32_t>(entries - 1) : 0;
}

inline uint32_t Set1Of(uint32_t data) {
  return data & 0xFFFFu;
}
inline uint32_t Set2Of(uint32_t data) {
  return data >> 16;
}
inline uint32_t AssignmentData(uint32_t set1, uint32_t set2) {
  return (set2 << 16) | (set1 & 0xFFFFu);
}

}  // namespace zuno
