#include "panel/file_replacement.h"

#include <unistd.h>

#include <cerrno>

#include "foundation/config_file.h"
#include "platform/file.h"

namespace ornix {

bool writeLinesAndClose(BufferedFile* file, const std::string* lines, size_t count) {
  bool ok = true;
  for (size_t i = 0; i < count && ok; ++i) ok = writeFileLine(file, lines[i].c_str()) >= 0;
  // The buffered file's close reports nothing, so the descriptor is flushed and
  // closed here, where a full disk shows up at the latest.
  if (ok && ::fsync(file->handle) != 0) ok = false;
  if (::close(file->handle) != 0 && errno != EINTR) ok = false;
  file->handle = plat::kInvalidFile;
  return ok;
}

int replaceWithBackup(const std::string& temp, const std::string& target, const std::string& backup,
                      bool ownerOnly) {
  // No old file simply means no backup.
  const bool hadOld = plat::fileExists(target);
  if (hadOld) {
    if (ownerOnly)
      moveConfigFile(target.c_str(), backup.c_str());
    else
      plat::moveFile(target, backup, true);
  }
  const bool backedUp = hadOld && !plat::fileExists(target);
  if (!plat::moveFile(temp, target, true)) {
    if (backedUp) plat::moveFile(backup, target, true);
    plat::deleteFile(temp);
    return 1;
  }
  return 0;
}

}  // namespace ornix
