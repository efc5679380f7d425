#include "manager/ir/ir_table.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "manager/base/byte_order.h"
#include "manager/base/crc32.h"
#include "manager/ir/code_page_1251.h"

namespace zuno {
namespace {

constexpr size_t kOffFrequency = 16;
constexpr size_t kOffPulseCount = 20;
constexpr size_t kOffPulses = 24;
constexpr size_t kOffPulseCrc = 812;

size_t RecordOffset(size_t index) {
  return kIrHeaderSize + index * kIrRecordSize;
}

uint32_t RecordsCrc(std::span<const uint8_t> image, uint32_t count) {
  return Crc32Update(0, image.data() + kIrHeaderSize, size_t{count} * kIrRecordSize);
}

// True when the image's header and records check out within `available` bytes.
bool Valid(std::span<const uint8_t> image, size_t available, uint32_t* count) {
  available = std::min(available, image.size());
  if (available < kIrHeaderSize) return false;
  const IrTableHeader h = IrTable::DecodeHeader(image);
  if (h.magic != kIrTableMagic) return false;
  // In 64 bits: a huge count cannot wrap around into a small size.
  if (kIrHeaderSize + uint64_t{h.codeCount} * kIrRecordSize > available) return false;
  if (RecordsCrc(image, h.codeCount) != h.tableCrc) return false;
  *count = h.codeCount;
  return true;
}

}  // namespace

IrTableHeader IrTable::DecodeHeader(std::span<const uint8_t> image) {
  IrTableHeader h;
  if (image.size() < kIrHeaderSize) return h;
  h.magic = LoadLe32(image.data());
  h.codeCount = LoadLe32(image.data() + 4);
  h.recordSize = LoadLe32(image.data() + 8);
  h.tableCrc = LoadLe32(image.data() + 12);
  return h;
}

IrCodeRecord IrTable::Record(size_t index) const {
  IrCodeRecord r;
  const uint8_t* p = bytes_.data() + RecordOffset(std::min<size_t>(index, kMaxIrCodes - 1));
  std::memcpy(r.name.data(), p, kIrNameSize);
  r.frequency = LoadLe32(p + kOffFrequency);
  r.pulseCount = LoadLe32(p + kOffPulseCount);
  for (size_t i = 0; i < kMaxPulses; ++i) r.pulses[i] = LoadLe32(p + kOffPulses + 4 * i);
  r.pulseCrc = LoadLe32(p + kOffPulseCrc);
  return r;
}

std::string IrNameToString(const IrCodeRecord& record) {
  const auto end = std::find(record.name.begin(), record.name.end(), uint8_t{0});
  return DecodeCp1251(std::span<const uint8_t>(record.name.begin(), end));
}

uint32_t FillIrNameLists(std::span<const uint8_t> image, size_t available, StringList* names,
                         StringList* powerOff) {
  for (StringList* list : {names, powerOff}) {
    if (list == nullptr) continue;
    list->Clear();
    list->Add(kNoIrCommand);
  }
  uint32_t count = 0;
  if (!Valid(image, available, &count)) return 0;
  for (uint32_t i = 0; i < count; ++i) {
    IrCodeRecord record;
    std::memcpy(record.name.data(), image.data() + RecordOffset(i), kIrNameSize);
    const std::string name = IrNameToString(record);
    if (names != nullptr) names->Add(name);
    if (powerOff != nullptr) powerOff->Add(name);
  }
  return count;
}

size_t FinalizeIrTable(IrTable& table, uint32_t count) {
  count = std::min(count, kMaxIrCodes);  // 40 records fill the table; there is no room for more
  uint8_t* p = table.bytes().data();
  StoreLe32(p, kIrTableMagic);
  StoreLe32(p + 4, count);
  StoreLe32(p + 8, static_cast<uint32_t>(kIrRecordSize));
  StoreLe32(p + 12, RecordsCrc(table.bytes(), count));
  return std::min(kIrHeaderSize + size_t{count} * kIrRecordSize, kIrTableSize);
}

void StoreIrCode(IrTable& table, size_t index, std::span<const uint32_t> pulses, uint8_t pulseCount,
                 const std::string& name, uint32_t frequency) {
  if (index >= kMaxIrCodes) return;
  const uint32_t count =
      std::min<uint32_t>({pulseCount, kMaxPulses, static_cast<uint32_t>(pulses.size())});
  uint8_t* p = table.bytes().data() + RecordOffset(index);
  const std::vector<uint8_t> encoded = EncodeCp1251(name);
  std::memset(p, 0, kIrNameSize);
  std::memcpy(p, encoded.data(), std::min(encoded.size(), kIrNameSize));
  StoreLe32(p + kOffFrequency, frequency);
  StoreLe32(p + kOffPulseCount, count);
  for (size_t i = 0; i < count; ++i) StoreLe32(p + kOffPulses + 4 * i, pulses[i]);
  StoreLe32(p + kOffPulseCrc, Crc32Update(0, p + kOffPulses, size_t{count} * 4));
}

bool LoadIrTable(IrTable& table, std::span<const uint8_t> image, bool merge, IrControls& controls) {
  const size_t size = std::min(image.size(), kIrTableSize);
  image = image.first(size);
  if (merge) {
    uint32_t incoming = 0;
    if (!Valid(image, size, &incoming) || incoming == 0) return false;
    // The header counts what the names list holds before anything is appended, so records
    // of commands learnt since the last load or save are kept, and a table that never had
    // a header gets one.
    FinalizeIrTable(table, IrCommandCount(controls));
    const uint32_t present = table.Header().codeCount;
    const uint32_t added = std::min(kMaxIrCodes - present, incoming);
    std::memmove(table.bytes().data() + RecordOffset(present), image.data() + kIrHeaderSize,
                 size_t{added} * kIrRecordSize);
    FinalizeIrTable(table, present + added);
  } else {
    // A replacing load is checked on a copy first: a file that fails the check leaves the
    // table as it was, matching the lists that still name its commands.
    auto candidate = std::make_unique<IrTable>(table);
    // An empty image may have no data pointer at all: nothing to copy then.
    if (size > 0 && image.data() != table.bytes().data())
      std::memcpy(candidate->bytes().data(), image.data(), size);
    uint32_t count = 0;
    if (!Valid(candidate->bytes(), size, &count) || count == 0) return false;
    table = *candidate;
  }
  if (FillIrNameLists(table.bytes(), merge ? kIrTableSize : size, nullptr, nullptr) == 0)
    return false;
  FillIrNameLists(table.bytes(), merge ? kIrTableSize : size, &controls.names, &controls.powerOff);
  controls.powerOff.Select(0);
  return true;
}

void ResetIrLists(IrControls& controls) {
  controls.names.Clear();
  controls.names.Add(kNoIrCommand);
  controls.powerOff.Clear();
  controls.powerOff.Add(kNoIrCommand);
  ResetAssignments(controls);
}

void ResetAssignments(IrControls& controls) {
  controls.powerOff.Select(0);
  controls.keys.BeginUpdate();
  for (size_t row = 0; row < controls.keys.Rows(); ++row) {
    controls.keys.SetData(row, 0);
    controls.keys.SetText(row, 0, kNoIrCommand);
    controls.keys.SetText(row, 1, kNoIrCommand);
  }
  controls.keys.EndUpdate();
}

}  // namespace zuno
