/*
 * Builds, prints and checks image files on disk; no adapter is involved. RunImageCommand picks the
 * action by the first word and hands the remaining words to it. Packing gathers the section files
 * and versions into one ImageSections, from which BuildImage makes the bytes to write. Showing and
 * checking both end with a status that follows the check's result, but showing also prints the
 * header's fields of an image that failed, as long as the header is whole and its magic is right.
 */
#include "frontends/zuno/image_commands.h"

#include <cstdio>
#include <optional>

#include "frontends/zuno/cli_args.h"
#include "manager/base/whole_file.h"
#include "manager/link/command_set.h"
#include "manager/update/image_file.h"

namespace zuno::cli {
namespace {

// Reads one section file for `image pack`; nullopt (with a message) when it cannot be used.
std::optional<std::vector<uint8_t>> ReadSection(const std::string& what, const std::string& path) {
  WholeFile file = ReadWholeFile(path, kMaxImageFileSize, Oversized::kRefuse);
  if (file.size < 0) {
    std::fprintf(stderr, "zuno: cannot read the %s file %s\n", what.c_str(), path.c_str());
    return std::nullopt;
  }
  // Negative sizes have returned above, so the cast cannot turn a read error into a huge size.
  if (static_cast<uint64_t>(file.size) > kMaxImageFileSize) {
    std::fprintf(stderr, "zuno: the %s file %s is larger than any image may be\n", what.c_str(),
                 path.c_str());
    return std::nullopt;
  }
  if (file.bytes.size() < kMinSectionSize) {
    std::fprintf(stderr, "zuno: the %s file %s holds %zu bytes; a section needs at least %zu\n",
                 what.c_str(), path.c_str(), file.bytes.size(), kMinSectionSize);
    return std::nullopt;
  }
  // The move is spelled out because a member of a local is not moved by a plain return.
  return std::move(file.bytes);
}

// All options are taken before Rest, so a word with a dash that is still there is unknown.
// Arguments and versions are checked before any section file is read, and the output is written
// last, so an earlier error leaves no new file.
int Pack(Args args) {
  const auto out = args.Value("-o");
  const auto loader = args.Value("--loader");
  const auto bootLoader = args.Value("--bootloader");
  const auto bootLoaderVersion = args.Value("--bootloader-version");
  const auto firmware = args.Value("--firmware");
  const auto firmwareVersion = args.Value("--firmware-version");
  const auto eeprom = args.Value("--eeprom");
  std::string error;
  const auto rest = args.Rest(&error);
  if (!error.empty()) return UsageError(error);
  if (!rest.empty()) return UsageError("unexpected '" + rest[0] + "'");
  if (!out || !loader) return UsageError("image pack needs -o FILE and --loader FILE");

  ImageSections s;
  // Versions may stand without their section: the adapter's up-to-date test reads them.
  if (bootLoaderVersion) {
    const auto v = ParseVersion(*bootLoaderVersion);
    if (!v) return UsageError("versions are written MAJOR.MINOR");
    s.bootLoaderVersion = *v;
  }
  if (firmwareVersion) {
    const auto v = ParseVersion(*firmwareVersion);
    if (!v) return UsageError("versions are written MAJOR.MINOR");
    s.firmwareVersion = *v;
  }
  const auto loaderBytes = ReadSection("loader", *loader);
  if (!loaderBytes) return kExitFailure;
  s.loader = *loaderBytes;
  // Declared outside the conditions that fill them, so the bytes are still there when BuildImage
  // reads `s`.
  std::optional<std::vector<uint8_t>> bl, fw, ee;
  // The file is read only when its option was given. An omitted option leaves `bl` empty and the
  // section unset, while a failed read, already reported by ReadSection, ends the command.
  if (bootLoader && !(bl = ReadSection("boot loader", *bootLoader))) return kExitFailure;
  if (firmware && !(fw = ReadSection("firmware", *firmware))) return kExitFailure;
  if (eeprom && !(ee = ReadSection("EEPROM", *eeprom))) return kExitFailure;
  if (bl) s.bootLoader = *bl;
  if (fw) s.firmware = *fw;
  if (ee) s.eeprom = *ee;

  const std::vector<uint8_t> image = BuildImage(s);
  // ReadSection holds each section to this limit singly; together they can still pass it, so the
  // finished image is measured again before anything is written.
  if (image.size() > kMaxImageFileSize) {
    std::fprintf(stderr, "zuno: the sections add up to more than any image may hold\n");
    return kExitFailure;
  }
  if (!WriteWholeFile(*out, image)) {
    std::fprintf(stderr, "zuno: cannot write %s\n", out->c_str());
    return kExitFailure;
  }
  std::printf("%s: %zu bytes\n", out->c_str(), image.size());
  return kExitOk;
}

// `third` is printed as a version only for sections that carry one. An absent section still shows
// it, since Pack accepts a version without its section. The column is 12 wide because "boot
// loader:" fills exactly that.
void PrintSectionText(const char* name, const SectionDescriptor& d, bool versioned) {
  if (!d.present()) {
    std::printf("%-12s absent%s\n", name,
                versioned ? (", version " + FormatVersion(d.third)).c_str() : "");
    return;
  }
  std::printf("%-12s offset %u, size %u", name, d.offset, d.size);
  if (versioned) std::printf(", version %s", FormatVersion(d.third).c_str());
  std::printf("\n");
}

// An absent section keeps the same keys, so a reader of the JSON tests "present" instead of
// looking for missing fields.
std::string SectionJson(const SectionDescriptor& d, bool versioned) {
  std::string s = "{\"present\": " + std::string(d.present() ? "true" : "false") +
                  ", \"offset\": " + std::to_string(d.offset) +
                  ", \"size\": " + std::to_string(d.size);
  if (versioned) s += ", \"version\": " + JsonString(FormatVersion(d.third));
  return s + "}";
}

int Show(Args args) {
  const bool json = args.Flag("--json");
  std::string error;
  const auto rest = args.Rest(&error);
  if (!error.empty()) return UsageError(error);
  if (rest.size() != 1) return UsageError("image show takes one FILE");
  const std::string& path = rest[0];

  WholeFile file = ReadWholeFile(path, kMaxImageFileSize, Oversized::kRefuse);
  // An empty file is turned away here together with an unreadable one (negative size) and one over
  // the limit.
  if (file.size <= 0 || static_cast<uint64_t>(file.size) > kMaxImageFileSize) {
    std::fprintf(stderr, "zuno: cannot read %s as an image\n", path.c_str());
    return kExitFailure;
  }
  // The result is kept rather than acted on at once: apart from the case below, a damaged image
  // still has its fields shown, and the result is printed with them.
  const Result check = CheckImage(file.bytes, false, nullptr);
  // A file shorter than a header is reported as bad magic whatever CheckImage said of it, as there
  // is no whole header to decode.
  if (check == kImageBadMagic || file.bytes.size() < kImageHeaderSize) {
    // Nothing of such a file is an image's: no fields to show.
    std::fprintf(stderr, "zuno: %s: %s (%s)\n", path.c_str(),
                 std::string(ResultDescription(kImageBadMagic)).c_str(),
                 FormatResultCode(kImageBadMagic).c_str());
    return kExitFailure;
  }
  std::optional<ImageHeader> h;
  if (file.bytes.size() >= kImageHeaderSize) {
    // A span of fixed extent must cover exactly that many bytes, which the size test ensures.
    h = DecodeImageHeader(
        std::span<const uint8_t, kImageHeaderSize>(file.bytes.data(), kImageHeaderSize));
  }
  if (json) {
    // The object is printed in pieces: this one leaves the brace open, the header's piece starts
    // with its own comma, and the brace is closed after it.
    std::printf("{\"file\": %s, \"size\": %lld, \"valid\": %s, \"result\": %s",
                JsonString(path).c_str(), static_cast<long long>(file.size),
                check == kOk ? "true" : "false", JsonString(FormatResultCode(check)).c_str());
    if (h) {
      std::printf(
          ", \"magic\": %u, \"loader\": %s, \"bootloader\": %s, \"firmware\": %s, \"eeprom\": %s, "
          "\"payload_length\": %u, \"payload_crc\": %u, \"header_crc\": %u",
          h->magic, SectionJson(h->loader, false).c_str(), SectionJson(h->bootLoader, true).c_str(),
          SectionJson(h->firmware, true).c_str(), SectionJson(h->eeprom, false).c_str(),
          h->payloadLength, h->payloadCrc, h->headerCrc);
    }
    std::printf("}\n");
  } else {
    std::printf("file:        %s (%lld bytes)\n", path.c_str(), static_cast<long long>(file.size));
    if (h) {
      std::printf("magic:       0x%08X\n", h->magic);
      PrintSectionText("loader:", h->loader, false);
      PrintSectionText("boot loader:", h->bootLoader, true);
      PrintSectionText("firmware:", h->firmware, true);
      PrintSectionText("EEPROM:", h->eeprom, false);
      std::printf("payload:     %u bytes, CRC 0x%08X\n", h->payloadLength, h->payloadCrc);
      std::printf("header CRC:  0x%08X\n", h->headerCrc);
    }
    const auto name = ResultName(check);
    std::printf("check:       %s (%s)\n", FormatResultCode(check).c_str(),
                check == kOk ? "valid" : std::string(name).c_str());
  }
  // Printing the fields does not make it a success: a script can go by the status alone, in either
  // output format.
  return check == kOk ? kExitOk : kExitFailure;
}

// The result code is the last line on stdout for a good file and a bad one alike; the name and
// description come before it only on failure.
int Check(Args args) {
  std::string error;
  const auto rest = args.Rest(&error);
  if (!error.empty()) return UsageError(error);
  if (rest.size() != 1) return UsageError("image check takes one FILE");
  LoadedImage image;
  const Result result = LoadImageFile(rest[0], false, &image);
  if (result != kOk) {
    std::printf("%s: %s: %s\n", rest[0].c_str(), std::string(ResultName(result)).c_str(),
                std::string(ResultDescription(result)).c_str());
  }
  std::printf("%s\n", FormatResultCode(result).c_str());
  return result == kOk ? kExitOk : kExitFailure;
}

}  // namespace

int RunImageCommand(const std::vector<std::string>& args) {
  // Must come first: on an empty list, begin() + 1 below would step past the end.
  if (args.empty()) return UsageError("image needs pack, show or check");
  // The action word is left out, so "show a.img" hands on just "a.img" and Rest counts one
  // argument.
  Args rest(std::vector<std::string>(args.begin() + 1, args.end()));
  if (args[0] == "pack") return Pack(rest);
  if (args[0] == "show") return Show(rest);
  if (args[0] == "check") return Check(rest);
  return UsageError("unknown image command '" + args[0] + "'");
}

}  // namespace zuno::cli
