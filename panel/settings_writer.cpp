#include "panel/settings_writer.h"

#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "foundation/buffered_file.h"
#include "platform/file.h"

namespace ornix {

namespace {

// Suffix of the temporary file written beside the target.
constexpr const char* kTempSuffix = ".new";
constexpr const char* kBackupSuffix = ".bak";

template <size_t N>
std::string fieldText(const char (&field)[N]) {
  return std::string(field, strnlen(field, N));
}

std::string decimal(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%" PRIu32, value);
  return text;
}

std::string hexadecimal(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%" PRIx32, value);
  return text;
}

bool writable(const std::string& text) {
  return text.find_first_of("\r\n\x1c\x1d") == std::string::npos;
}

// Writes every line to the open file; false at the first failed write, or
// when the data could not be flushed to the disk and the descriptor closed.
bool writeAndClose(BufferedFile* file, const std::string (&lines)[20]) {
  bool ok = true;
  for (const std::string& line : lines) {
    if (writeFileLine(file, line.c_str()) < 0) {
      ok = false;
      break;
    }
  }
  // The buffered file's close does not report errors, so the descriptor is
  // flushed and closed here, where a full disk shows up at the latest.
  if (ok && ::fsync(file->handle) != 0) ok = false;
  if (::close(file->handle) != 0 && errno != EINTR) ok = false;
  file->handle = plat::kInvalidFile;
  return ok;
}

}  // namespace

void initSettingsRecord(SettingsRecord* record) { setDefaultSettings(record); }

bool isSettingsTextWritable(const char* text) { return text && writable(text); }

int writeSettingsFile(const char* path, const SettingsRecord* record) {
  if (!path || !record || path[0] == 0) return 1;
  const std::string target = path;
  const std::string temp = target + kTempSuffix;
  const std::string backup = target + kBackupSuffix;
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
  for (const std::string& line : lines)
    if (!writable(line)) return 1;

  BufferedFile file;
  initBufferedFile(&file, temp.c_str());
  bool ok = openFile(&file, FileModeCreate) == 0 && writeAndClose(&file, lines);
  releaseBufferedFile(&file);
  if (!ok) {
    plat::deleteFile(temp);
    return 1;
  }

  // A missing old file is not an error: there is simply no backup to make.
  bool backedUp = plat::moveFile(target, backup, true);
  if (!plat::moveFile(temp, target, true)) {
    if (backedUp) plat::moveFile(backup, target, true);
    plat::deleteFile(temp);
    return 1;
  }
  return 0;
}

}  // namespace ornix
