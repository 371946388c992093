/*
 * Turns a settings record into twenty text lines and refuses the whole write when any line holds a
 * line-breaking character. The lines go to a temporary file beside the target; replaceWithBackup
 * then puts that file in the target's place and keeps the old one as .bak.
 */
#include "panel/settings_writer.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>

#include "foundation/buffered_file.h"
#include "panel/file_replacement.h"
#include "platform/file.h"

namespace ornix {

namespace {

constexpr const char* kBackupSuffix = ".bak";

// strnlen stops at N, so a field that fills its whole array with no terminator still yields N
// characters and is never read past its end.
template <size_t N>
std::string fieldText(const char (&field)[N]) {
  return std::string(field, strnlen(field, N));
}

std::string decimal(uint32_t value) {
  char text[16];
  // 16 bytes hold the longest 32-bit value (4294967295 in decimal, ffffffff in hex) plus the
  // terminator.
  std::snprintf(text, sizeof text, "%" PRIu32, value);
  return text;
}

std::string hexadecimal(uint32_t value) {
  char text[16];
  // Written in lowercase with no prefix: 255 becomes ff.
  std::snprintf(text, sizeof text, "%" PRIx32, value);
  return text;
}

bool writable(const std::string& text) {
  return text.find_first_of("\r\n\x1c\x1d") == std::string::npos;
}

}  // namespace

void initSettingsRecord(SettingsRecord* record) { setDefaultSettings(record); }

bool isSettingsTextWritable(const char* text) { return text && writable(text); }

int writeSettingsFile(const char* path, const SettingsRecord* record) {
  // A null argument or an empty path answers 1 before anything on disk is touched.
  if (!path || !record || path[0] == 0) return 1;
  const std::string target = path;
  const std::string temp = target + kReplacementTempSuffix;
  const std::string backup = target + kBackupSuffix;
  // Only the temporary name is measured against kFilePathSize.
  if (temp.size() >= static_cast<size_t>(kFilePathSize)) return 1;
  // Renaming over a folder would move the folder aside as the backup.
  uint32_t attributes = plat::getFileAttributes(target);
  if (attributes != plat::kInvalidFileAttributes && (attributes & plat::kFileAttributeDirectory)) return 1;

  const SettingsRecord& r = *record;
  const std::string lines[20] = {
      kSettingsMarker,
      decimal(r.startMode),            // 1
      decimal(r.carriedNumberA),       // 2
      fieldText(r.carriedTextA),       // 3
      "",                              // 4 reserved
      fieldText(r.carriedTextB),       // 5
      "",                              // 6 reserved
      decimal(r.carriedPortA),         // 7
      "",                              // 8 reserved
      decimal(r.carriedSwitch),        // 9
      fieldText(r.carriedAddress),     // 10
      hexadecimal(r.carriedNumberC),   // 11
      "",                              // 12 reserved
      decimal(r.carriedPortB),         // 13
      hexadecimal(r.carriedNumberB),   // 14
      fieldText(r.carriedTextC),       // 15
      fieldText(r.logFolder),          // 16
      decimal(r.logOn),                // 17
      decimal(r.rollOverOn),           // 18
      hexadecimal(r.rollOverSize),     // 19
  };
  // Every line is checked before any file is created, so unwritable text leaves no temporary file
  // behind.
  for (const std::string& line : lines)
    if (!writable(line)) return 1;

  BufferedFile file;
  initBufferedFile(&file, temp.c_str());
  bool ok = openFile(&file, FileModeCreate) == 0 && writeLinesAndClose(&file, lines, std::size(lines));
  releaseBufferedFile(&file);
  // A failed open or write removes the partial temporary file, and the target is never touched.
  if (!ok) {
    plat::deleteFile(temp);
    return 1;
  }

  // replaceWithBackup's result is returned as this function's result.
  return replaceWithBackup(temp, target, backup, false);
}

}  // namespace ornix
