// Replacing a file without ever losing the old one: the new content goes to a
// temporary file beside it, and only a fully written, flushed and closed file
// takes the old one's place, which is kept as the backup.
#pragma once

#include <cstddef>
#include <string>

#include "foundation/buffered_file.h"

namespace ornix {

constexpr const char* kReplacementTempSuffix = ".new";

// Writes each line with writeFileLine to the open file, flushes it to the disk
// and closes it; false at the first failure (the file is closed either way).
bool writeLinesAndClose(BufferedFile* file, const std::string* lines, size_t count);

// Moves an existing target to backup (owner-only when ownerOnly), then the
// written temporary file to target: 0. On failure the old file is put back,
// the temporary file removed, and 1 returned.
int replaceWithBackup(const std::string& temp, const std::string& target, const std::string& backup,
                      bool ownerOnly);

}  // namespace ornix
