/*
 * Takes the words of a command line apart and makes text fit for JSON or a terminal. Args works by
 * removal: Value and Flag take out what they find, and Rest judges what remains, so a command asks
 * for all its options first and calls Rest last. An option without its value is only noted in
 * missingValue_; Rest turns that into the error. The text helpers work on UTF-8 bytes.
 */
#include "frontends/zuno/cli_args.h"

#include <cstdio>

namespace zuno::cli {

// Only the first occurrence is taken. With "-o a -o b" the answer is "a", and the second "-o"
// stays behind for Rest to report as unknown.
std::optional<std::string> Args::Value(const std::string& name) {
  for (size_t i = 0; i < words_.size(); ++i) {
    if (words_[i] != name) continue;
    if (i + 1 >= words_.size()) {
      missingValue_ = true;
      words_.erase(words_.begin() + static_cast<std::ptrdiff_t>(i));
      return std::nullopt;
    }
    // Copied out before the erase, which removes both the name and this word.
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
    // A lone "-" is one character long and passes as a positional argument.
    if (w.size() > 1 && w[0] == '-') {
      *error = "unknown option '" + w + "'";
      return {};
    }
  }
  return words_;
}

namespace {

// The length of the well-formed UTF-8 sequence at `at`, or 0.
size_t Utf8SequenceAt(const std::string& text, size_t at) {
  // The lead byte gives the length and the first bits, each later byte six more. For C3 A9, C3 >>
  // 5 is 6, so the length is 2; the value is 3 << 6 | 0x29 = 0xE9.
  const auto b0 = static_cast<unsigned char>(text[at]);
  const size_t length = b0 < 0x80           ? 1
                        : (b0 >> 5) == 0x6  ? 2
                        : (b0 >> 4) == 0xE  ? 3
                        : (b0 >> 3) == 0x1E ? 4
                                            : 0;
  if (length == 0 || at + length > text.size()) return 0;
  uint32_t value = length == 1   ? b0
                   : length == 2 ? (b0 & 0x1Fu)
                   : length == 3 ? (b0 & 0x0Fu)
                                 : (b0 & 0x07u);
  for (size_t i = 1; i < length; ++i) {
    const auto b = static_cast<unsigned char>(text[at + i]);
    if ((b & 0xC0) != 0x80) return 0;
    value = (value << 6) | (b & 0x3Fu);
  }
  // Overlong forms, surrogates and values past U+10FFFF are no characters.
  static constexpr uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  // kSmallest is indexed by length: C0 80 decodes to 0, below the 0x80 that two bytes must reach,
  // and is refused.
  if (value < kSmallest[length] || (value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF)
    return 0;
  return length;
}

}  // namespace

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (size_t at = 0; at < text.size();) {
    const size_t length = Utf8SequenceAt(text, at);
    if (length == 0) {
      // JSON is UTF-8 text: a byte that is no part of a character (a file name from a
      // system in another encoding) stands as the replacement character.
      out += "\\ufffd";
      ++at;
      continue;
    }
    if (length > 1) {
      out.append(text, at, length);
      at += length;
      continue;
    }
    const auto c = static_cast<unsigned char>(text[at++]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string TerminalText(const std::string& text) {
  std::string out;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // Bytes from 0x80 up pass unchanged, so Cyrillic text stays readable.
    if (c < 0x20 || c == 0x7F) {
      // Control characters from a file must not reach the terminal, where they could move
      // the cursor, change colours or rewrite what was printed.
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += ch;
    }
  }
  return out;
}

int UsageError(const std::string& message) {
  std::fprintf(stderr, "zuno: %s (see zuno --help)\n", message.c_str());
  return kExitUsage;
}

size_t TextColumns(std::string_view utf8) {
  size_t n = 0;
  // Continuation bytes (10xxxxxx) are not counted: "Нет" is six bytes and counts as 3.
  for (const char c : utf8) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

std::string PadColumns(std::string_view utf8, size_t width) {
  std::string out(utf8);
  // Text already at or past the width is returned whole, never cut.
  for (size_t n = TextColumns(utf8); n < width; ++n) out.push_back(' ');
  return out;
}

}  // namespace zuno::cli
