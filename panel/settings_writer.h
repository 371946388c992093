// Writing the settings file "ornixd.cfg" from the panel's settings record.
#pragma once

#include "foundation/settings_file.h"

namespace ornix {

// Sets every field of record to the defaults both programs share.
void initSettingsRecord(SettingsRecord* record);

// True when text may be stored in a settings line: it holds no CR, LF, 0x1C
// or 0x1D, any of which would split the line and shift every later value.
bool isSettingsTextWritable(const char* text);

// Writes record to path in the settings format: a temporary file beside the
// target is written and closed with every step checked, then the old file
// becomes path + ".bak" (replacing an older backup) and the new one takes its
// place. Returns 0 when the file was written, 1 otherwise: unwritable text in
// record, an empty or over-long path, a folder at path, or any failed write.
// On failure the file at path is left as it was.
int writeSettingsFile(const char* path, const SettingsRecord* record);

}  // namespace ornix
