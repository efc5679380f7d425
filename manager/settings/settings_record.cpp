/*
 * Packs the settings record into its fixed byte layout and back, and checks the CRC that seals it.
 * Encoding always produces a matching CRC, while decoding copies fields without looking at it, so
 * bytes from the adapter go through SettingsRecordValid first.
 */
#include "manager/settings/settings_record.h"

#include <algorithm>

#include "manager/base/byte_order.h"
#include "manager/base/crc32.h"

namespace zuno {
namespace {

// The fields adjoin up to byte 13: five inputs fill 7..11. Bytes 14 and 15 are unused and written
// as zero. Each IR set takes 18 bytes, 16..33 and 34..51, which ends exactly where the CRC begins.
constexpr size_t kOffInputs = 7;
constexpr size_t kOffIrTransmission = 12;
constexpr size_t kOffPowerOffIrCode = 13;
constexpr size_t kOffSet1 = 16;
constexpr size_t kOffSet2 = 34;
constexpr size_t kOffCrc = 52;

}  // namespace

SettingsBytes EncodeSettingsRecord(const SettingsRecord& r) {
  SettingsBytes b{};
  b[0] = r.carModel;
  b[1] = r.cursorSpeed;
  b[2] = r.enterAtStart;
  b[3] = r.powerOffDelay;
  b[4] = r.startInput;
  b[5] = r.rearCamera;
  b[6] = r.videoInputCount;
  std::copy(r.inputAssignment.begin(), r.inputAssignment.end(), b.begin() + kOffInputs);
  b[kOffIrTransmission] = r.irTransmission;
  b[kOffPowerOffIrCode] = r.powerOffIrCode;
  std::copy(r.irCodeSet1.begin(), r.irCodeSet1.end(), b.begin() + kOffSet1);
  std::copy(r.irCodeSet2.begin(), r.irCodeSet2.end(), b.begin() + kOffSet2);
  // Comes after all the fields, since it covers bytes 0..51 as they now stand.
  StoreLe32(b.data() + kOffCrc, Crc32Update(0, b.data(), kRecordCrcSpan));
  return b;
}

SettingsRecord DecodeSettingsRecord(std::span<const uint8_t, kSettingsRecordBytes> b) {
  SettingsRecord r;
  r.carModel = b[0];
  r.cursorSpeed = b[1];
  r.enterAtStart = b[2];
  r.powerOffDelay = b[3];
  r.startInput = b[4];
  r.rearCamera = b[5];
  r.videoInputCount = b[6];
  std::copy_n(b.begin() + kOffInputs, kVideoInputs, r.inputAssignment.begin());
  r.irTransmission = b[kOffIrTransmission];
  r.powerOffIrCode = b[kOffPowerOffIrCode];
  std::copy_n(b.begin() + kOffSet1, kCarControls, r.irCodeSet1.begin());
  std::copy_n(b.begin() + kOffSet2, kCarControls, r.irCodeSet2.begin());
  return r;
}

bool SettingsRecordValid(std::span<const uint8_t, kSettingsRecordBytes> b) {
  return Crc32Update(0, b.data(), kRecordCrcSpan) == LoadLe32(b.data() + kOffCrc);
}

}  // namespace zuno
