/*
 * Parses command words by using them up: Value and Flag remove what they find, and Rest returns
 * what is left. Rest must therefore come last, since it treats a remaining option as unknown. The
 * file also quotes text for JSON and prints usage errors.
 */
#include "tools/zuno/cli_args.h"

#include <cstdio>

namespace zuno::cli {

std::optional<std::string> Args::Value(const std::string& name) {
  for (size_t i = 0; i < words_.size(); ++i) {
    if (words_[i] != name) continue;
    if (i + 1 >= words_.size()) {
      // Remembered here and reported by Rest, because the caller sees the same nullopt as for an
      // absent option.
      missingValue_ = true;
      words_.erase(words_.begin() + static_cast<std::ptrdiff_t>(i));
      return std::nullopt;
    }
    std::string value = words_[i + 1];
    words_.erase(words_.begin() + static_cast<std::ptrdiff_t>(i),
                 words_.begin() + static_cast<std::ptrdiff_t>(i + 2));
    return value;
  }
  return std::nullopt;
}

bool Args::Flag(const std::string& name) {
  for (size_t i = 0; i < words_.size(); ++i) {
    if (words_[i] == name) {
      // Only the first match is removed, so a flag given twice ends in Rest's error.
      words_.erase(words_.begin() + static_cast<std::ptrdiff_t>(i));
      return true;
    }
  }
  return false;
}

std::vector<std::string> Args::Rest(std::string* error) const {
  if (missingValue_) {
    *error = "an option is missing its value";
    return {};
  }
  for (const std::string& w : words_) {
    // A lone "-" passes as a plain argument.
    if (w.size() > 1 && w[0] == '-') {
      *error = "unknown option '" + w + "'";
      return {};
    }
  }
  return words_;
}

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (const char ch : text) {
    // Unsigned, so that UTF-8 bytes from 0x80 up do not look like negative control characters.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  return out + "\"";
}

int UsageError(const std::string& message) {
  std::fprintf(stderr, "zuno: %s (see zuno --help)\n", message.c_str());
  return kExitUsage;
}

}  // namespace zuno::cli
