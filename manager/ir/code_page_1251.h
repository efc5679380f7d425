// IR command names are stored in Windows-1251, the code page the program's Russian
// interface is written for, so that files stay compatible with those written on Russian
// systems. The program itself works in UTF-8.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zuno {

// Each byte to its character; the one byte that Windows-1251 leaves undefined (0x98)
// becomes U+FFFD.
std::string DecodeCp1251(std::span<const uint8_t> bytes);
// Each character to its byte; a character the code page lacks (and broken UTF-8) becomes '?'.
std::vector<uint8_t> EncodeCp1251(std::string_view utf8);
// True when every character of the text has its own byte in the code page, so that
// decoding the encoded bytes gives the text back.
bool FitsCp1251(std::string_view utf8);

}  // namespace zuno
