// What an FTP or SFTP client names, turned into server paths and back; the file
// operations behind RNFR/RNTO, DELE, RMD and MKD; the PORT argument; LIST and NLST
// listings; MDTM times.
//
// Server paths are absolute native paths ("/" separators). A client's path is
// relative to the account's home folder: "/x" is the home's x, "\" reads as "/",
// "." steps are dropped, ".." takes away the step before it and never leaves the
// home ("/.." is "/", as under chroot), and the "/C:/" drive form is refused.
// Permissions and file operations work on the real path (symbolic links resolved),
// so a link grants only what its target's folder grants and a link to a folder
// outside every configured folder grants nothing. A real path holds no link, so the
// file operations open it with none followed: a link or another path put in after
// the check makes them fail as a missing path instead of acting elsewhere.
// Results: 0 = done / found / parsed, 1 = refused or failed, unless noted.
// Times are FILETIME units (100 ns since 1601-01-01 UTC).
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/chunk_queue.h"
#include "platform/descriptor_reserve.h"
#include "platform/no_follow_path.h"
#include "server/ftp/name_pattern.h"
#include "server/paths/configured_paths.h"
#include "server/paths/real_paths.h"

namespace ornix {

struct Account;

constexpr size_t kFtpPathMax = kRealPathMax;  // characters of a resolved path (a session folder field)
constexpr size_t kPortArgumentMax = 25;       // "255,255,255,255,255,255" and some slack
constexpr int kPortAddressSize = 65;
constexpr int kMdtmTextSize = 15;             // YYYYMMDDHHMMSS and the terminator

// ---- client paths ----------------------------------------------------------------

// The client's view of a server path: the home prefix (matched only whole, at a
// separator) removed, "/" separators, exactly one leading "/", no trailing one.
// The home itself is "/"; a path outside the home keeps its full text.
std::string clientViewPath(const char* home, const char* path);
// The server path of text (the client's argument, leading blanks skipped) against
// the home and the current folder, resolved step by step; a name that only holds two
// dots ("a..b") is an ordinary name. 1 for the "/C:/" form and for a result longer
// than kFtpPathMax (resolved is then empty).
int resolveClientPath(const char* home, const char* text, const char* currentFolder, std::string* resolved);

// hasWildcard, RealPathMode and resolveRealPath: server/paths/real_paths.h.
// The account's permission flags of the real path of path; real receives that path
// (the one to operate on). 0 flags and an empty real path when it cannot be resolved.
// A configured folder grants its rights to the folder its path names: a link on that
// path is followed only when root owns it and only root may change every folder that
// holds it (root's own, and not writable by others unless sticky); a configured folder
// whose path meets any other link grants nothing.
uint32_t getRealPathPermissions(const Account* account, const char* path, int mode, std::string* real);
// 1 when every configured permission entry strictly below path (a real path) carries
// at least one flag of mask, else 0. For operations that act on a whole tree
// (renames, which move a folder with its content): a sub-folder configured with fewer
// rights makes them fail.
int checkTreeBelow(const Account* account, const char* path, uint32_t mask);

// setConfiguredPathRoot and mayChangeEntry, which renamePath and the deletes check:
// server/paths/configured_paths.h.

// Copies path into a fixed field when it fits (size includes the terminator).
bool copyPathField(char* field, size_t size, const std::string& path);

// ---- directory search ----------------------------------------------------------------

struct FtpFoundEntry {
  std::string name;             // the entry's own name
  bool isFolder = false;
  bool isLink = false;          // RealPathEntry found a symbolic link
  uint64_t size = 0;            // full 64-bit size
  uint64_t lastWriteTime = 0;
};
// Fills entry's facts (all but its name) from a status.
void fillFoundEntry(const struct stat& st, FtpFoundEntry* entry);
// The entry that path (a real path) names, "*" and "?" taken as part of its names ("."
// and ".." never found); patterns are matched by findPatternMatches. In RealPathEntry mode
// a link is reported as the link; in RealPathFollow mode, where a real path names no link,
// a link found (one put in after the check) is not found. 0 found, 1 not.
int findPathEntry(const char* path, int mode, FtpFoundEntry* entry, const Account* account = nullptr);

// Bounds of one SIZE, MDTM or DELE pattern, which is matched at once: the names of its
// folder looked at, and the matching work (NamePattern::workFor) over them.
constexpr size_t kFtpPatternNamesMax = 4096;
constexpr uint64_t kFtpPatternWorkMax = uint64_t{1} << 21;

struct FtpPatternMatch {
  std::string name;
  struct stat st;  // the entry itself: a link is a link
};
// The entries that the last step of path (a server path, a pattern) matches in its folder
// (links on the way resolved, read as the account's user), sorted by name. 0; 1 when the
// folder cannot be read or a step before the last holds a wildcard; 2 when the folder
// holds more than kFtpPatternNamesMax names or matching them passes kFtpPatternWorkMax
// (nothing matched then).
int findPatternMatches(const char* path, const Account* account, std::vector<FtpPatternMatch>* matches);
// The server path that names the match name of path's pattern: the pattern's folder and name.
std::string patternMatchPath(const char* path, const std::string& name);

// ---- file operations (real paths; run as the account's user when it has a logon token) ----

// The status of real as findPathEntry takes it (mode as there); false when not found.
bool statRealPath(const char* real, int mode, const Account* account, struct stat* st);
// Opens the plain file real with flags (O_RDONLY, O_WRONLY or O_RDWR, with O_CREAT,
// O_EXCL and O_TRUNC as wanted; O_TRUNC empties only a plain file): the descriptor, or
// -1 with errno set (EISDIR or EINVAL for anything but a plain file; EMFILE when no
// descriptor for use is left to accounts, and then nothing is made or emptied). Never
// blocks on a pipe or device put there.
int openRealFile(const char* real, int flags, const Account* account,
                 plat::DescriptorUse use = plat::DescriptorUse::Request);
// True when the folder that holds real's last component is a folder (no link followed).
bool realParentIsFolder(const char* real, const Account* account);
// Sets the last-write time of real (the entry itself, never through a link), other
// times kept; true when set.
bool setRealPathWriteTime(const char* real, int64_t seconds, const Account* account);
// One entry of a folder: its name and status. A link reports its target when the account
// has a right there, else itself (S_ISLNK), so a listing tells nothing of a place the
// account may not reach.
struct RealFolderItem {
  std::string name;
  struct stat st;
};
// The folder real opened for reading its entries, no link followed, as the account's
// user, a descriptor for use; invalid when it cannot be opened (errno EMFILE when no
// descriptor for use is left to accounts).
plat::Descriptor openRealFolder(const char* real, const Account* account,
                                plat::DescriptorUse use = plat::DescriptorUse::Request);
// Appends up to max entries of the open folder (openRealFolder) from where the last call
// left it, in the folder's own order, "." and ".." left out, with their status, as the
// account's user; entries that cannot be looked at are left out. The names taken (0 at
// the end), or -1 when the folder cannot be read.
int readRealFolderSlice(int folder, const Account* account, size_t max, std::vector<RealFolderItem>* items);

// Renames from to to; never replaces an existing target. Wildcards are refused, and so is
// a name the account may not change (mayChangeEntry), on either side: nothing is put in
// place of, or moved off, a path the administrator configured.
int renamePath(const char* from, const char* to, const Account* account = nullptr);
// Creates every missing folder of path; an existing folder counts as made. 0 when path
// is a folder afterwards; 1 when it names anything but a folder (then nothing is made)
// or a folder cannot be made.
int makeFolderPath(const char* path, const Account* account = nullptr);
// Deletes the entry path (a real path) names, "*" and "?" taken as part of its name: a
// file or link, or a folder that is empty (one that holds anything stays), when the
// account may change it (mayChangeEntry). 1 when it was not removed.
int deletePath(const char* path, const Account* account = nullptr);
// Deletes as deletePath does. 0 removed; 1 not; 2 a name the account may not change
// (mayChangeEntry), nothing tried.
int removeRealEntry(const char* real, const Account* account);

// ---- PORT --------------------------------------------------------------------------------

// Parses "h1,h2,h3,h4,p1,p2" (six decimal numbers 0..255, blanks around the text
// ignored) into the dotted address and port. 1 for anything else, for a text longer
// than kPortArgumentMax and for port 0.
int parsePortArgument(const char* argument, char address[kPortAddressSize], uint32_t* port);

// ---- listings -------------------------------------------------------------------------------

constexpr size_t kFtpListingPiece = 65536;       // bytes of listing lines made at a time, at most
constexpr size_t kFtpListingPieceEntries = 1024;  // entries looked at for one piece, at most
constexpr size_t kFtpPatternPieceNames = 256;     // names a pattern's piece reads and matches, at most
// How long a folder's status time must lie before its names are read for NLST to trust
// it: any later change then shows as a new status time, whatever the file system's time
// granularity (FAT keeps two seconds).
constexpr int64_t kFtpSettledFolderSeconds = 3;

// A LIST or NLST listing, made a piece at a time as its data connection drains, so a
// session holds at most one piece of it. prepareFtpListing checks the path and keeps
// what is to be listed: the one line of a file, or the folder opened with no link
// followed, so exactly the folder checked is listed. Its names are read (and sorted)
// with the first piece, a pattern's a slice per piece, each slice matched as it comes;
// each piece looks at and formats only its own entries.
struct FtpListing {
  const Account* account = nullptr;
  int namesOnly = 0;
  uint32_t flags = 0;                  // the listed folder's rights, shown on each entry
  int currentYear = 0;
  std::string line;                    // the line of a file listed alone, until made
  plat::Descriptor folder;             // the folder to list; closed once listed
  std::unique_ptr<const NamePattern> matcher;  // when set, only the names that match it are listed
  std::string shownFolder;             // NLST of a pattern: the folder as the client named it, before each name
  bool namesRead = false;
  std::vector<std::string> names;      // the folder's names, sorted
  size_t next = 0;                     // the first name not yet listed
  // NLST of a whole folder: settled when the folder's status (readStatus, taken just before
  // its names were read) had not changed for kFtpSettledFolderSeconds then; while it stays
  // the same, every name read is still there. folderLike: for each name, whether its entry
  // is a folder or of a type the folder does not tell (a mount point on it may refuse a look).
  bool settled = false;
  struct stat readStatus = {};
  std::vector<bool> folderLike;
};
// Prepares the LIST (namesOnly 0) or NLST (1) listing of path (a server path; links are
// resolved): a folder's entries, or the one file path names (NLST shows it as shown when
// given, the way the client named it). A wildcard in the last step lists the entries of
// that folder that match it (NLST puts the folder part of shown before each name); one
// in an earlier step lists nothing. Nothing is read yet but what the check needs. A
// folder without PermFolderList, or a file without PermFileRead or PermFolderList, lists
// nothing (0); a folder that cannot be opened gives 1 and lists nothing (errno EMFILE
// when no descriptor is left to accounts' requests).
int prepareFtpListing(const Account* account, const char* path, int namesOnly, FtpListing* listing,
                      const char* shown = nullptr);
// True while the listing may still make lines.
bool ftpListingPending(const FtpListing& listing);
// Appends the listing's next lines to queue: at most limit bytes and kFtpListingPieceEntries
// entries, and at least one line, unless the piece read and matched kFtpPatternPieceNames
// names of a pattern's folder instead. The bytes appended; 0 also for such a piece, so the
// listing is done only once ftpListingPending says so (its folder closed, its names freed).
int nextFtpListingPiece(FtpListing* listing, ChunkQueue* queue, size_t limit = kFtpListingPiece);
// Frees a listing made with new (the release a Session holds it with).
void releaseFtpListing(FtpListing* listing);
// Appends the whole listing of path to queue at once; the result as prepareFtpListing's.
int writeFtpListing(const Account* account, const char* path, int namesOnly, ChunkQueue* queue,
                    const char* shown = nullptr);
// "drwxrwxrwx" / "-rw-rw-rw-" and their narrower forms from a folder's flags.
std::string listingPermissions(uint32_t flags, bool folder);
// A link listed as itself: its own mode as ls shows it (always full on Linux).
constexpr const char* kListingLinkText = "lrwxrwxrwx";
// As ls -l: "Mar  5 09:07" for a time in currentYear, else "Mar  5  2003" (the time
// taken as UTC).
std::string listingDate(uint64_t fileTime, int currentYear);
// One LIST line with CR LF.
std::string listingLine(const std::string& permissions, const char* owner, uint64_t size,
                        const std::string& date, const char* name);

// ---- MDTM ---------------------------------------------------------------------------------------

// The first 14 characters YYYYMMDDHHMMSS (all digits, a valid UTC date and time) into
// fileTime; later characters are ignored.
int parseMdtmTime(const char* text, uint64_t* fileTime);
// Writes YYYYMMDDHHMMSS (UTC) into text.
void formatMdtmTime(uint64_t fileTime, char text[kMdtmTextSize]);

}  // namespace ornix
