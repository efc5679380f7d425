// Small helpers shared by the zuno subcommands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "manager/base/number_text.h"

namespace zuno::cli {

// Exit statuses of the tool.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitNotNewer = 3;  // the image is not newer than the adapter's
// An update went through; its reboot was not confirmed.
inline constexpr int kExitRebootNotConfirmed = 4;
// Ctrl-C stopped the run (128 + SIGINT, as shells report it).
inline constexpr int kExitInterrupted = 130;

// The arguments after the subcommand, with flags taken out as they are asked for.
class Args {
 public:
  explicit Args(std::vector<std::string> words) : words_(std::move(words)) {}
  // "--name VALUE": the value, removed from the list; nullopt when absent.
  std::optional<std::string> Value(const std::string& name);
  // "--name": true when present (removed).
  bool Flag(const std::string& name);
  // What is left: positional arguments. An unknown "--flag" left over is an error.
  std::vector<std::string> Rest(std::string* error) const;
  bool missingValue() const { return missingValue_; }

 private:
  std::vector<std::string> words_;
  bool missingValue_ = false;
};

using zuno::ParseUnsigned;
using zuno::ParseVersion;

// A JSON string literal with the necessary escapes; bytes that are no UTF-8 become U+FFFD.
std::string JsonString(const std::string& text);
// Text from a file as a terminal may show it: control characters written as \xHH.
std::string TerminalText(const std::string& text);

int UsageError(const std::string& message);

// Characters on a terminal line (UTF-8 code points), and the text padded with spaces to a
// width in characters: Cyrillic letters take two bytes but one column.
size_t TextColumns(std::string_view utf8);
std::string PadColumns(std::string_view utf8, size_t width);

}  // namespace zuno::cli
