/*
 * Turns text into 32-bit numbers and answers nullopt for the input it refuses. ParseUnsigned leans
 * on stoull and its exceptions, while ParseVersion checks both parts before converting them.
 */
#include "manager/app/number_text.h"

#include <cstdio>

namespace zuno {

std::optional<uint32_t> ParseUnsigned(const std::string& text) {
  if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ') return std::nullopt;
  try {
    size_t used = 0;
    const unsigned long long v = std::stoull(text, &used, 0);
    // stoull stops at the first character it cannot use: "12x" leaves used at 2 of 3 and is
    // refused.
    if (used != text.size() || v > 0xFFFFFFFFull) return std::nullopt;
    return static_cast<uint32_t>(v);
  } catch (...) {
    // stoull throws when it finds no digits or the value passes its own range.
    return std::nullopt;
  }
}

std::optional<uint32_t> ParseVersion(const std::string& text) {
  const size_t dot = text.find('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == text.size()) return std::nullopt;
  const std::string major = text.substr(0, dot), minor = text.substr(dot + 1);
  for (const std::string* part : {&major, &minor}) {
    if (part->find_first_not_of("0123456789") != std::string::npos || part->size() > 5) return std::nullopt;
  }
  const unsigned long hi = std::stoul(major), lo = std::stoul(minor);
  if (hi > 0xFFFF || lo > 0xFFFF) return std::nullopt;
  return static_cast<uint32_t>((hi << 16) | lo);
}

}  // namespace zuno
