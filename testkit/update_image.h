// The benchmarks' update image: an update loader, a boot loader, a 1 MiB firmware and an
// EEPROM section, each marked for the emulator, written to a file in `dir`.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "emulator/model/section_marks.h"
#include "manager/update/image_file.h"
#include "testkit/temp_dir.h"

namespace zuno::test {

inline std::string WriteUpdateImageWith1MibFirmware(const TempDir& dir) {
  using emu::MakeMarkedSection;
  using emu::SectionKind;
  const std::vector<uint8_t> image =
      BuildImage({MakeMarkedSection({SectionKind::kUpdateLoader, 2}, 6144),
                  MakeMarkedSection({SectionKind::kBootLoader, 0x00020000}, 16384), 0x00020000,
                  MakeMarkedSection({SectionKind::kFirmware, 0x00020000}, 1u << 20), 0x00020000,
                  MakeMarkedSection({SectionKind::kEeprom, 0}, 2048)});
  const std::string path = dir.File("update-1mib.bin");
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(image.data()),
             static_cast<std::streamsize>(image.size()));
  return path;
}

}  // namespace zuno::test
