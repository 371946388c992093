// Small text helpers shared by the readers, writers and parsers: copying text
// into a fixed-size record field, and reading a hexadecimal digit.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>

namespace ornix {

// Copies text into a field of size bytes (size >= 1), cut to size - 1 bytes and
// always terminated.
inline void copyFixedText(char* field, size_t size, std::string_view text) {
  const size_t n = text.size() < size - 1 ? text.size() : size - 1;
  std::memcpy(field, text.data(), n);
  field[n] = '\0';
}
// The same for C text; a null text copies as "".
inline void copyFixedText(char* field, size_t size, const char* text) {
  if (!text) text = "";
  copyFixedText(field, size, std::string_view(text, strnlen(text, size - 1)));
}
template <size_t N>
void copyFixedText(char (&field)[N], const char* text) {
  copyFixedText(field, N, text);
}

// The value 0..15 of a hexadecimal digit of either case, -1 for any other character.
inline int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace ornix
