// Update images and the RAM loader: the container check, then every section it lets the
// program read, as the upload would read them.
#include <cstddef>
#include <cstdint>
#include <span>

#include "manager/base/crc32.h"
#include "manager/update/image_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> file(data, size);
  for (const bool loaderOnly : {false, true}) {
    zuno::LoadedImage image;
    if (zuno::CheckImage(file, loaderOnly, &image.header) != zuno::kOk) continue;
    image.bytes.assign(file.begin(), file.end());
    const zuno::ImageHeader& h = image.header;
    for (const zuno::SectionDescriptor* d : {&h.loader, &h.bootLoader, &h.firmware, &h.eeprom}) {
      if (!d->present() || (loaderOnly && d != &h.loader)) continue;
      const auto section = image.Section(*d);
      // Every byte of an accepted section is read, as the upload sends it.
      (void)zuno::Crc32Update(0, section.data(), section.size());
    }
  }
  return 0;
}
