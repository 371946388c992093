// SFTP file attributes and folder listings. The rights shown to a client come
// from the account's path permission flags, not from the file system's modes; a
// folder shown readable is shown enterable too, so clients that copy the modes
// make folders their own user can open.
// Results: 0 = done / found, 1 = not found / nothing, unless noted.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/descriptor_reserve.h"
#include "server/engine/session.h"
#include "ssh/wire_buffer.h"

namespace ornix {

struct Account;

constexpr uint32_t kSftpAttrSize = 0x1;
constexpr uint32_t kSftpAttrUidGid = 0x2;
constexpr uint32_t kSftpAttrPermissions = 0x4;
constexpr uint32_t kSftpAttrAcModTime = 0x8;
constexpr uint32_t kSftpAttrExtended = 0x80000000u;
constexpr uint32_t kSftpAttrSent = kSftpAttrSize | kSftpAttrPermissions | kSftpAttrAcModTime;  // 13
constexpr uint32_t kSftpModeFolder = 0x4000;
constexpr uint32_t kSftpModeFile = 0x8000;
constexpr uint32_t kSftpModeLink = 0xA000;
constexpr uint32_t kSftpModeLinkRights = 0x1FF;  // a link's own mode bits (always full on Linux)
constexpr uint32_t kSftpModeOwnerRead = 0x100;
constexpr uint32_t kSftpModeOwnerWrite = 0x80;
constexpr uint32_t kSftpModeOwnerExecute = 0x40;  // folders that may be read may be entered
constexpr uint64_t kSftpFolderEntrySize = 512;  // size a listing reports for a sub-folder

// The attributes of path (a real path, as resolveRealPath gives it): 0 with record
// filled (flags 13, permissions from the account's flags), 1 when it cannot be found
// or no longer is a real path (a link put in since it was checked).
int statSftpPath(const Account* account, SftpDirEntry* record, const char* path);
// The attributes of the open file or folder fd, shown with flags (the rights of the path
// it was opened at): 0 with record filled, 1 when fd cannot be looked at.
int statSftpDescriptor(uint32_t flags, int fd, SftpDirEntry* record);
// Opens handle's folder (a real path) with no link followed, a descriptor for use held
// until the handle is closed: READDIR lists exactly the folder checked (only with the
// list right), FSTAT and FSETSTAT act on it. 0, or 1 when it cannot be opened (errno
// EMFILE when no descriptor for use is left; otherwise the listing is empty, as
// without the right).
int openSftpDirectory(const Account* account, SftpHandle* handle, plat::DescriptorUse use);
// Appends up to max entries of handle's folder (a link shows its target where the
// account has a right, else its own status with the link type), from where the last
// call left it, so only the entries of one reply are held at a time. The count appended;
// 0 at the end, and for good after it.
int readSftpDirectory(const Account* account, SftpHandle* handle, int max, std::vector<SftpDirEntry>* entries);

// The "ls"-like permission text of a listing entry from its folder's flags.
std::string sftpPermissionText(uint32_t folderFlags, bool folder);
// The long name of one entry, cut to fit kSftpLongNameSize - 1 characters.
std::string sftpLongName(const std::string& permissions, const char* owner, uint64_t size,
                         uint64_t fileTime, int currentYear, const char* name);

// FILETIME units <-> seconds since 1970-01-01 UTC; times before 1970 give 0 and
// times past the 32-bit range give 0xFFFFFFFF.
uint32_t fileTimeToUnixTime(uint64_t fileTime);
uint64_t unixTimeToFileTime(uint32_t seconds);

// Writes flags, then size, permissions and the time twice for the flags present.
void putSftpAttributes(WireBuffer* b, const SftpDirEntry* record);

void clearSftpAttributes(SftpDirEntry* record);

}  // namespace ornix
