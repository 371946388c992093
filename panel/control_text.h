// Moving text between the records' char fields (UTF-8) and the toolkit's
// controls (wxString), in one place so no control guesses an encoding.
#pragma once

#include <wx/string.h>

#include <cstddef>

namespace ornix {

// The text of a field for a control. Bytes that are not UTF-8 are shown as
// Latin-1 rather than dropped, so an odd value still appears.
wxString fieldToControl(const char* field);

// Stores text as UTF-8 into a field of size bytes (terminator included): cut
// to size - 1 bytes at the last whole character.
void controlToField(const wxString& text, char* field, size_t size);

template <size_t N>
void controlToField(const wxString& text, char (&field)[N]) {
  controlToField(text, field, N);
}

// As controlToField, but when text is still what fieldToControl(original)
// shows, stores original's own bytes: a value the user did not edit is written
// back byte for byte, even when it is not UTF-8. original may be field itself.
void controlToFieldKeeping(const wxString& text, const char* original, char* field, size_t size);

template <size_t N>
void controlToFieldKeeping(const wxString& text, const char* original, char (&field)[N]) {
  controlToFieldKeeping(text, original, field, N);
}

}  // namespace ornix
