/*
 * Converts between UTF-8 and one-byte Windows-1251 text through a single table, read by index when
 * decoding and searched when encoding. EncodeCp1251 walks the text with NextUtf8, which moves on
 * by at least one byte even on failure, so broken input still comes to an end. FitsCp1251 runs
 * both directions and compares the result with the input.
 */
#include "manager/ir/code_page_1251.h"

#include <array>

namespace zuno {
namespace {

// Characters of bytes 0x80 to 0xFF; 0x00 to 0x7F are ASCII.
constexpr std::array<char32_t, 128> kHighHalf = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021, 0x20AC, 0x2030, 0x0409, 0x2039,
    0x040A, 0x040C, 0x040B, 0x040F, 0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0xFFFD, 0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F, 0x00A0, 0x040E, 0x045E, 0x0408,
    0x00A4, 0x0490, 0x00A6, 0x00A7, 0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407,
    0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6, 0x00B7, 0x0451, 0x2116, 0x0454, 0x00BB,
    0x0458, 0x0405, 0x0455, 0x0457, 0x0410, 0x0411, 0x0412, 0x0413, 0x0414, 0x0415, 0x0416, 0x0417,
    0x0418, 0x0419, 0x041A, 0x041B, 0x041C, 0x041D, 0x041E, 0x041F, 0x0420, 0x0421, 0x0422, 0x0423,
    0x0424, 0x0425, 0x0426, 0x0427, 0x0428, 0x0429, 0x042A, 0x042B, 0x042C, 0x042D, 0x042E, 0x042F,
    0x0430, 0x0431, 0x0432, 0x0433, 0x0434, 0x0435, 0x0436, 0x0437, 0x0438, 0x0439, 0x043A, 0x043B,
    0x043C, 0x043D, 0x043E, 0x043F, 0x0440, 0x0441, 0x0442, 0x0443, 0x0444, 0x0445, 0x0446, 0x0447,
    0x0448, 0x0449, 0x044A, 0x044B, 0x044C, 0x044D, 0x044E, 0x044F,
};

// Three bytes are enough: the characters passed in are ASCII or table entries, all below 0x10000.
// For example, 0x0410 becomes 0xD0 0x90 and 0x2116 becomes 0xE2 0x84 0x96.
void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// The next character of UTF-8 text, or nothing for a broken sequence (one byte is skipped).
bool NextUtf8(std::string_view text, size_t* pos, char32_t* c) {
  const auto b0 = static_cast<uint8_t>(text[*pos]);
  size_t length = b0 < 0x80           ? 1
                  : (b0 >> 5) == 0x6  ? 2
                  : (b0 >> 4) == 0xE  ? 3
                  : (b0 >> 3) == 0x1E ? 4
                                      : 0;
  // Length 0 means a byte that cannot begin a character. The size test comes before the loop
  // below, which would otherwise read past the end of a cut-off sequence.
  if (length == 0 || *pos + length > text.size()) {
    *pos += 1;
    return false;
  }
  char32_t value = length == 1   ? b0
                   : length == 2 ? (b0 & 0x1F)
                   : length == 3 ? (b0 & 0x0F)
                                 : (b0 & 0x07);
  for (size_t i = 1; i < length; ++i) {
    const auto b = static_cast<uint8_t>(text[*pos + i]);
    if ((b & 0xC0) != 0x80) {
      *pos += 1;
      return false;
    }
    value = (value << 6) | (b & 0x3F);
  }
  *pos += length;
  *c = value;
  return true;
}

}  // namespace

std::string DecodeCp1251(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const uint8_t b : bytes) AppendUtf8(out, b < 0x80 ? char32_t{b} : kHighHalf[b - 0x80u]);
  return out;
}

bool FitsCp1251(std::string_view utf8) {
  const std::vector<uint8_t> bytes = EncodeCp1251(utf8);
  // An overlong sequence fails here too: 0xC1 0x81 encodes as 'A', which decodes to one byte, not
  // two.
  return DecodeCp1251(bytes) == utf8;
}

std::vector<uint8_t> EncodeCp1251(std::string_view utf8) {
  std::vector<uint8_t> out;
  out.reserve(utf8.size());
  for (size_t pos = 0; pos < utf8.size();) {
    char32_t c = 0;
    if (!NextUtf8(utf8, &pos, &c)) {
      // One '?' for each skipped byte, so a cut-off 0xE2 0x84 gives two.
      out.push_back('?');
      continue;
    }
    if (c < 0x80) {
      out.push_back(static_cast<uint8_t>(c));
      continue;
    }
    uint8_t byte = '?';
    for (size_t i = 0; i < kHighHalf.size(); ++i) {
      // 0xFFFD only fills the place of an undefined byte, so that character in the text must not
      // match it.
      if (kHighHalf[i] == c && c != 0xFFFD) {
        // For example, 0x0410 stands at index 64 and gives 0xC0.
        byte = static_cast<uint8_t>(0x80 + i);
        break;
      }
    }
    out.push_back(byte);
  }
  return out;
}

}  // namespace zuno
