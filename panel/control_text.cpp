/*
 * Converts between wx strings and fixed-size UTF-8 char buffers, cutting only on character
 * boundaries and falling back to Latin-1 for bytes that are not UTF-8.
 */
#include "panel/control_text.h"

#include <cstring>

namespace ornix {

wxString fieldToControl(const char* field) {
  if (!field || !*field) return wxString();
  wxString text = wxString::FromUTF8(field);
  // FromUTF8 gives empty text for invalid UTF-8; decoding as Latin-1 then shows every byte as some
  // character.
  if (text.empty()) text = wxString(field, wxConvISO8859_1);
  return text;
}

void controlToField(const wxString& text, char* field, size_t size) {
  if (!field || size == 0) return;
  const wxScopedCharBuffer utf8 = text.utf8_str();
  size_t length = utf8.length();
  // With size 4, "ab€" (5 bytes) is cut to 3; byte 3 is a continuation, so only "ab" is kept.
  if (length > size - 1) {
    length = size - 1;
    // Back off over continuation bytes so no character is split.
    while (length > 0 && (static_cast<unsigned char>(utf8.data()[length]) & 0xC0) == 0x80) --length;
  }
  std::memcpy(field, utf8.data(), length);
  field[length] = 0;
}

void controlToFieldKeeping(const wxString& text, const char* original, char* field, size_t size) {
  if (!field || size == 0) return;
  // Unchanged text keeps the original's exact bytes, so a Latin-1 value is not re-encoded as
  // UTF-8.
  if (!original || text != fieldToControl(original)) {
    controlToField(text, field, size);
    return;
  }
  if (original == field) return;
  const size_t length = strnlen(original, size - 1);
  // memmove allows original and field to overlap.
  std::memmove(field, original, length);
  field[length] = 0;
}

}  // namespace ornix
