// SFTP attributes and folder listings.
#include "server/ssh/sftp_attributes.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "foundation/config_model.h"
#include "foundation/path_permissions.h"
#include "foundation/text_fields.h"
#include "platform/file.h"
#include "server/ftp/ftp_paths.h"

namespace ornix {

namespace {

// Rights are shown from the account's path permission flags: any of these read rights adds owner
// read (and owner execute on a folder), and any of the write rights adds owner write.
constexpr uint32_t kMaskShowRead = PermFileRead | PermFolderList;
constexpr uint32_t kMaskShowWrite = PermFileWrite | PermFileDelete | PermFolderCreate | PermFolderDelete;

// Converts the status's modification time, nanoseconds included, to FILETIME units; tv_nsec stays
// below one billion, so the cast to uint32_t keeps it whole.
uint64_t statWriteTime(const struct stat& st) {
  return plat::unixToFileTime(st.st_mtim.tv_sec, static_cast<uint32_t>(st.st_mtim.tv_nsec));
}

}  // namespace

// Clamps to the 32-bit SFTP time field: a time before 1970 gives 0, and one past 0xFFFFFFFF
// seconds gives 0xFFFFFFFF.
uint32_t fileTimeToUnixTime(uint64_t fileTime) {
  int64_t seconds = plat::fileTimeToUnix(fileTime);
  if (seconds < 0) return 0;
  if (seconds > 0xFFFFFFFFll) return 0xFFFFFFFFu;
  return static_cast<uint32_t>(seconds);
}

uint64_t unixTimeToFileTime(uint32_t seconds) { return plat::unixToFileTime(seconds, 0); }

// Every failure path returns with attributeFlags 0, so putSftpAttributes then writes only the
// flags word.
void clearSftpAttributes(SftpDirEntry* record) {
  record->name[0] = 0;
  record->longName[0] = 0;
  record->attributeFlags = 0;
  record->size = 0;
  record->permissions = 0;
  record->time = 0;
}

namespace {

// The attributes of a file or folder's status, with the rights flags of its path.
void fillSftpAttributes(uint32_t flags, const struct stat& st, SftpDirEntry* record) {
  bool folder = S_ISDIR(st.st_mode);
  uint32_t permissions = folder ? kSftpModeFolder : kSftpModeFile;
  // Example: a folder with only PermFolderList gives 0x4000 | 0x100 | 0x40 = 0x4140; a file with
  // only PermFileWrite gives 0x8000 | 0x80 = 0x8080.
  if (flags & kMaskShowRead) permissions |= folder ? kSftpModeOwnerRead | kSftpModeOwnerExecute : kSftpModeOwnerRead;
  if (flags & kMaskShowWrite) permissions |= kSftpModeOwnerWrite;
  record->permissions = permissions;
  // Folders report size 0 here, while readSftpDirectory reports kSftpFolderEntrySize for
  // sub-folders.
  record->size = folder ? 0 : static_cast<uint64_t>(st.st_size);
  record->time = fileTimeToUnixTime(statWriteTime(st));
  record->attributeFlags = kSftpAttrSent;
}

}  // namespace

int statSftpPath(const Account* account, SftpDirEntry* record, const char* path) {
  clearSftpAttributes(record);
  if (!account || !path) return 1;
  std::string real;
  // real receives the path as resolved with links followed, and flags are the rights of that
  // resolved path.
  uint32_t flags = getRealPathPermissions(account, path, RealPathFollow, &real);
  // The path was checked as a real path: one that resolves elsewhere now has had a
  // link put in since, and what it leads to is not reported.
  struct stat st;
  if (real.empty() || real != path || !statRealPath(real.c_str(), RealPathFollow, account, &st)) return 1;
  fillSftpAttributes(flags, st, record);
  return 0;
}

int statSftpDescriptor(uint32_t flags, int fd, SftpDirEntry* record) {
  clearSftpAttributes(record);
  struct stat st;
  // A negative fd is refused before fstat is called, leaving the record cleared.
  if (fd < 0 || ::fstat(fd, &st) != 0) return 1;
  fillSftpAttributes(flags, st, record);
  return 0;
}

// Folders always show r and x and show w only with a create or delete right; files show r with
// read and w with modify, write or delete. Example: a file with only PermFileRead gives
// "-r--------".
std::string sftpPermissionText(uint32_t folderFlags, bool folder) {
  std::string text = "----------";
  if (folder) {
    text[0] = 'd';
    text[1] = 'r';
    if (folderFlags & (PermFolderCreate | PermFolderDelete)) text[2] = 'w';
    text[3] = 'x';
  } else {
    if (folderFlags & PermFileRead) text[1] = 'r';
    if (folderFlags & (PermFileModify | PermFileWrite | PermFileDelete)) text[2] = 'w';
  }
  return text;
}

std::string sftpLongName(const std::string& permissions, const char* owner, uint64_t size, uint64_t fileTime,
                         int currentYear, const char* name) {
  char digits[65];
  formatUnsigned64(size, digits, 10);
  std::string text = permissions + "   0 " + owner + "    " + owner + "     " + digits + " " +
                     listingDate(fileTime, currentYear) + " " + (name ? name : "");
  // Keeps room for the terminator in the fixed longName field.
  if (text.size() > kSftpLongNameSize - 1) text.resize(kSftpLongNameSize - 1);
  return text;
}

int openSftpDirectory(const Account* account, SftpHandle* handle, plat::DescriptorUse use) {
  if (!account || !handle) return 1;
  std::string real;
  // folderFlags is stored even when the open fails; readSftpDirectory then finds no valid folder
  // and lists nothing.
  handle->folderFlags = getRealPathPermissions(account, handle->path, RealPathFollow, &real);
  // A system account opens the folder with its own rights.
  handle->folder = openRealFolder(real.c_str(), account, use);
  return handle->folder.valid() ? 0 : 1;
}

int readSftpDirectory(const Account* account, SftpHandle* handle, int max, std::vector<SftpDirEntry>* entries) {
  // Without folder list nothing is listed (READDIR answers EOF).
  if (!account || !handle || !entries || !handle->folder.valid() || handle->listed ||
      !(handle->folderFlags & PermFolderList) || max <= 0) {
    return 0;
  }
  // Entries that are gone by the time they are looked at are left out: read on until the
  // reply is full or the folder ends.
  std::vector<RealFolderItem> items;
  // A slice can bring fewer entries than wanted, so reading repeats. Example: with max 100, a
  // slice of 60 leaves 40 wanted. A result of 0 or less marks the folder listed, so every later
  // call returns 0.
  while (items.size() < static_cast<size_t>(max)) {
    const size_t wanted = static_cast<size_t>(max) - items.size();
    if (readRealFolderSlice(handle->folder.get(), account, wanted, &items) <= 0) {
      handle->listed = 1;
      break;
    }
  }

  const uint32_t flags = handle->folderFlags;
  // An account with an empty name is shown with owner "ftp".
  const char* owner = account->name[0] ? account->name : "ftp";
  int currentYear = plat::getLocalTime().year;
  std::string folderText = sftpPermissionText(flags, true);
  std::string fileText = sftpPermissionText(flags, false);
  // Entries always show owner read, since listing needs the list right to get this far; write is
  // added when any write right is held.
  uint32_t shown = kSftpModeOwnerRead | ((flags & kMaskShowWrite) ? kSftpModeOwnerWrite : 0);
  for (const RealFolderItem& item : items) {
    bool isFolder = S_ISDIR(item.st.st_mode);
    // A link to a place the account may not reach: its own status, as ls -l shows it.
    bool isLink = S_ISLNK(item.st.st_mode);
    // The long name shows size 0 for a sub-folder, while entry.size carries 512.
    uint64_t size = isFolder ? 0 : static_cast<uint64_t>(item.st.st_size);
    uint64_t fileTime = statWriteTime(item.st);
    SftpDirEntry& entry = entries->emplace_back();
    copyFixedText(entry.name, sizeof entry.name, item.name);
    // A link is shown as 0xA000 | 0x1FF whatever the account's rights.
    entry.permissions = isLink     ? kSftpModeLink | kSftpModeLinkRights
                        : isFolder ? shown | kSftpModeFolder | kSftpModeOwnerExecute
                                   : shown | kSftpModeFile;
    entry.size = isFolder ? kSftpFolderEntrySize : size;
    entry.time = fileTimeToUnixTime(fileTime);
    entry.attributeFlags = kSftpAttrSent;
    const std::string text = isLink ? kListingLinkText : isFolder ? folderText : fileText;
    copyFixedText(entry.longName, sizeof entry.longName,
                  sftpLongName(text, owner, size, fileTime, currentYear, item.name.c_str()));
  }
  // Each item read becomes one entry, so this is the count appended.
  return static_cast<int>(items.size());
}

void putSftpAttributes(WireBuffer* b, const SftpDirEntry* record) {
  wirePutU32(b, record->attributeFlags);
  if (record->attributeFlags & kSftpAttrSize) wirePutU64(b, record->size);
  if (record->attributeFlags & kSftpAttrPermissions) wirePutU32(b, record->permissions);
  // Both access and modification time are written from the one stored time; with flags 13, this
  // record takes 4 + 8 + 4 + 8 = 24 bytes.
  if (record->attributeFlags & kSftpAttrAcModTime) {
    wirePutU32(b, record->time);
    wirePutU32(b, record->time);
  }
}

}  // namespace ornix
