#include "server/ftp/ftp_paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "foundation/config_model.h"
#include "foundation/path_permissions.h"
#include "foundation/windows_accounts.h"
#include "platform/descriptor_reserve.h"
#include "platform/file.h"
#include "platform/no_follow_path.h"
#include "server/ftp/name_pattern.h"

namespace ornix {

namespace {

constexpr const char* kMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The folder of a real path opened for reading its names, no link followed; an account's
// descriptor for use.
plat::Descriptor openFolderForReading(const std::string& real,
                                      plat::DescriptorUse use = plat::DescriptorUse::Request) {
  return plat::Descriptor(plat::admitDescriptor(plat::openNoFollow(real, O_RDONLY | O_DIRECTORY), use));
}

// Removes the entry a normalised real path names itself: a file or link, or a folder
// only when empty (the kernel refuses one that still holds entries, so nothing inside is
// ever touched). 0 or 1.
int removeEntry(const std::string& path) {
  std::string name;
  plat::Descriptor parent(plat::openParentNoFollow(path, &name));
  struct stat st;
  if (!parent.valid() || ::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return 1;
  return ::unlinkat(parent.get(), name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) == 0 ? 0 : 1;
}

// The names of the open folder (read as the calling thread's user) that match pattern,
// sorted, each with its own status (no link followed; one gone meanwhile is left out).
// 0; 1 when the folder cannot be read; 2 when it holds more than kFtpPatternNamesMax
// names or matching them would take more than kFtpPatternWorkMax (matches stay empty).
int matchFolderNames(int folder, const std::string& pattern, std::vector<FtpPatternMatch>* matches) {
  matches->clear();
  std::vector<std::string> names;
  const int read = plat::readFolderSlice(folder, kFtpPatternNamesMax + 1, &names);
  if (read < 0) return 1;
  if (names.size() > kFtpPatternNamesMax) return 2;
  const NamePattern matcher(pattern);
  uint64_t work = 0;
  for (const std::string& name : names) work += matcher.workFor(name.size());
  if (work > kFtpPatternWorkMax) return 2;
  for (std::string& name : names) {
    if (!matcher.matches(name)) continue;
    FtpPatternMatch match;
    if (::fstatat(folder, name.c_str(), &match.st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    match.name = std::move(name);
    matches->push_back(std::move(match));
  }
  std::sort(matches->begin(), matches->end(),
            [](const FtpPatternMatch& a, const FtpPatternMatch& b) { return a.name < b.name; });
  return 0;
}

// Reads the next kFtpPatternPieceNames names of a pattern listing's folder and keeps those
// that match; true once the folder was read to its end (the names kept are then sorted).
bool readMatchingSlice(FtpListing* listing) {
  std::vector<std::string> slice;
  const int taken = plat::readFolderSlice(listing->folder.get(), kFtpPatternPieceNames, &slice);
  for (std::string& name : slice)
    if (listing->matcher->matches(name)) listing->names.push_back(std::move(name));
  if (taken == static_cast<int>(kFtpPatternPieceNames)) return false;
  if (taken < 0) listing->names.clear();
  std::sort(listing->names.begin(), listing->names.end());
  return true;
}

bool isLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

}  // namespace

void fillFoundEntry(const struct stat& st, FtpFoundEntry* entry) {
  entry->isFolder = S_ISDIR(st.st_mode);
  entry->isLink = S_ISLNK(st.st_mode);
  entry->size = static_cast<uint64_t>(st.st_size);
  entry->lastWriteTime = plat::unixToFileTime(st.st_mtim.tv_sec, static_cast<uint32_t>(st.st_mtim.tv_nsec));
}

// ---- client paths ----------------------------------------------------------------------

std::string clientViewPath(const char* home, const char* path) {
  std::string view = normalized(path);
  std::string root = normalized(home);
  if (!root.empty() && root != "/" && view.compare(0, root.size(), root) == 0 &&
      (view.size() == root.size() || view[root.size()] == '/')) {
    view.erase(0, root.size());
  }
  if (view.empty()) return "/";
  view.push_back('\0');  // the normaliser may add a leading "/"
  normalizeClientPath(view.data());
  view.resize(strlen(view.c_str()));
  return view;
}

int resolveClientPath(const char* home, const char* text, const char* currentFolder, std::string* resolved) {
  resolved->clear();
  const char* start = text ? text : "";
  while (*start == ' ') ++start;
  std::string s = start;
  std::replace(s.begin(), s.end(), '\\', '/');
  if (s.size() >= 3 && s[0] == '/' && s[2] == ':') return 1;  // a drive path has no meaning here
  std::string root = normalized(home);
  if (root.empty()) root.push_back('/');
  std::string current = dropDotComponents(normalized(currentFolder));
  if (current.empty()) current = root;
  // The steps below the top that ".." may take away. The session's folder always lies in
  // the home; should it not, it is the top itself, so ".." can still never leave it.
  std::string top = root;
  std::vector<std::string> steps;
  if (s.empty() || s[0] != '/') {
    if (isWithin(current, root)) {
      splitSteps(current.substr(root == "/" ? 0 : root.size()), &steps);
    } else {
      top = current;
    }
  }
  std::vector<std::string> named;
  splitSteps(s, &named);
  for (std::string& step : named) {
    if (step == ".") continue;
    if (step == "..") {
      if (!steps.empty()) steps.pop_back();  // the top's own ".." is the top, as under chroot
      continue;
    }
    steps.push_back(std::move(step));
  }
  std::string result = top;
  for (const std::string& step : steps) result = joinPath(result, step);
  if (result.size() > kFtpPathMax) return 1;
  *resolved = result;
  return 0;
}

uint32_t getRealPathPermissions(const Account* account, const char* path, int mode, std::string* real) {
  if (resolveRealPath(path, mode, real) != 0 || !account) return 0;
  if (account->logonToken) return getPathPermissions(account, real->c_str());
  // Configured folders are met by their real paths too, so a home configured through
  // root's link still owns what lies in it: the real path is looked up below the
  // configured folder whose real path holds it most closely. A configured folder whose
  // path meets a link that someone else could have put there grants nothing.
  const PathPermissionEntry* closest = nullptr;
  size_t closestLength = 0;
  for (const PathPermissionEntry* entry = account->tree.entries.first; entry; entry = entry->next) {
    // A configured folder that the real path holds by its own text is itself real: every
    // folder above a resolved path is (an entry's own name may still be a link).
    std::string entryReal = normalized(entry->path.c_str());
    const bool realByText = mode == RealPathFollow ? isWithin(*real, entryReal) : isStrictlyBelow(*real, entryReal);
    if (!realByText && resolveConfiguredPath(entryReal, &entryReal) != 0) continue;
    if (isWithin(*real, entryReal) && (!closest || entryReal.size() > closestLength)) {
      closest = entry;
      closestLength = entryReal.size();
    }
  }
  if (!closest) return getPathPermissions(account, real->c_str());
  std::string configured = normalized(closest->path.c_str());
  std::string rest = real->substr(closestLength);
  if (configured == "/" && !rest.empty()) configured.clear();
  if (closestLength == 1 && !rest.empty()) rest = "/" + rest;  // below the root "/"
  std::string lookup = configured + rest;
  return getPathPermissions(account, lookup.empty() ? "/" : lookup.c_str());
}

int checkTreeBelow(const Account* account, const char* path, uint32_t mask) {
  if (!account) return 0;
  std::string top = normalized(path);
  for (const PathPermissionEntry* entry = account->tree.entries.first; entry; entry = entry->next) {
    if (entry->flags & mask) continue;
    std::string configured = normalized(entry->path.c_str());
    std::string entryReal;
    bool realBelow = resolveConfiguredPath(configured, &entryReal) == 0 && isStrictlyBelow(entryReal, top);
    if (isStrictlyBelow(configured, top) || realBelow) return 0;
  }
  return 1;
}

bool copyPathField(char* field, size_t size, const std::string& path) {
  if (!field || size == 0 || path.size() >= size) return false;
  memcpy(field, path.c_str(), path.size() + 1);
  return true;
}

// ---- directory search ---------------------------------------------------------------------

int findPathEntry(const char* path, int mode, FtpFoundEntry* entry, const Account* account) {
  std::string p = normalized(path);
  if (p.empty()) return 1;
  std::string folder, name;
  splitPath(p, &folder, &name);
  struct stat st;
  if (name == "." || name == ".." || !statRealPath(p.c_str(), mode, account, &st)) return 1;
  fillFoundEntry(st, entry);
  entry->name = name.empty() ? p : name;
  return 0;
}

int findPatternMatches(const char* path, const Account* account, std::vector<FtpPatternMatch>* matches) {
  matches->clear();
  std::string folder, name, real;
  splitPath(normalized(path), &folder, &name);
  if (folder.empty() || hasWildcard(folder.c_str()) || resolveRealPath(folder.c_str(), RealPathFollow, &real) != 0)
    return 1;
  FileSystemIdentity identity(account);
  plat::Descriptor dir = openFolderForReading(real);
  return dir.valid() ? matchFolderNames(dir.get(), name, matches) : 1;
}

std::string patternMatchPath(const char* path, const std::string& name) {
  std::string folder, pattern;
  splitPath(normalized(path), &folder, &pattern);
  return joinPath(folder, name);
}

// ---- file operations ---------------------------------------------------------------------------

int renamePath(const char* from, const char* to, const Account* account) {
  if (hasWildcard(from) || hasWildcard(to)) return 1;
  std::string source = normalized(from);
  std::string target = normalized(to);
  if (source.empty() || target.empty() || source == "/" || target == "/") return 1;
  // What the server moves keeps root as its owner: a link of root's moved onto a
  // configured folder's path would carry that folder's rights wherever it leads, and one
  // moved away from it would take them along.
  if (!mayChangeEntry(account, source.c_str()) || !mayChangeEntry(account, target.c_str())) return 1;
  FileSystemIdentity identity(account);
  std::string sourceName, targetName;
  plat::Descriptor sourceFolder(plat::openParentNoFollow(source, &sourceName));
  plat::Descriptor targetFolder(plat::openParentNoFollow(target, &targetName));
  if (!sourceFolder.valid() || !targetFolder.valid()) return 1;
  const int a = sourceFolder.get(), b = targetFolder.get();
  if (::renameat2(a, sourceName.c_str(), b, targetName.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL) return 1;
  // A file system without the no-replace flag: refuse an existing target, then rename.
  struct stat st;
  if (::fstatat(b, targetName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) return 1;
  return ::renameat(a, sourceName.c_str(), b, targetName.c_str()) == 0 ? 0 : 1;
}

int makeFolderPath(const char* path, const Account* account) {
  if (!path || !*path) return 1;
  FileSystemIdentity identity(account);
  // Creating a path counts an existing folder as done; a file of that name is no folder made.
  plat::Descriptor folder(plat::openFolderMaking(normalized(path)));
  return folder.valid() ? 0 : 1;
}

int removeRealEntry(const char* real, const Account* account) {
  std::string p = normalized(real);
  if (p.empty() || p == "/") return 1;
  std::string folder, name;
  splitPath(p, &folder, &name);
  if (folder.empty() || name == "." || name == "..") return 1;
  if (!mayChangeEntry(account, p.c_str())) return 2;
  FileSystemIdentity identity(account);
  return removeEntry(p);
}

int deletePath(const char* path, const Account* account) { return removeRealEntry(path, account) == 0 ? 0 : 1; }

bool statRealPath(const char* real, int mode, const Account* account, struct stat* st) {
  if (!real || !*real) return false;
  FileSystemIdentity identity(account);
  // O_PATH with no link followed opens a link at the end as itself, as lstat sees it.
  plat::Descriptor object(plat::openNoFollow(normalized(real), O_PATH));
  if (!object.valid() || ::fstat(object.get(), st) != 0) return false;
  if (mode == RealPathFollow && S_ISLNK(st->st_mode)) {
    errno = ELOOP;
    return false;
  }
  return true;
}

int openRealFile(const char* real, int flags, const Account* account, plat::DescriptorUse use) {
  if (!real || !*real) {
    errno = ENOENT;
    return -1;
  }
  // A file that could not be kept open is not made either.
  if ((flags & O_CREAT) && !plat::descriptorAvailable(use)) {
    errno = EMFILE;
    return -1;
  }
  FileSystemIdentity identity(account);
  // Non-blocking: a pipe put there opens at once and is refused below.
  plat::Descriptor file(
      plat::admitDescriptor(plat::openNoFollow(normalized(real), (flags & ~O_TRUNC) | O_NONBLOCK, 0666), use));
  struct stat st;
  if (!file.valid() || ::fstat(file.get(), &st) != 0) return -1;
  if (!S_ISREG(st.st_mode)) {
    errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    return -1;
  }
  if ((flags & O_TRUNC) && ::ftruncate(file.get(), 0) != 0) return -1;
  return file.release();
}

bool realParentIsFolder(const char* real, const Account* account) {
  std::string folder, name;
  splitPath(normalized(real), &folder, &name);
  struct stat st;
  return !folder.empty() && statRealPath(folder.c_str(), RealPathFollow, account, &st) && S_ISDIR(st.st_mode);
}

bool setRealPathWriteTime(const char* real, int64_t seconds, const Account* account) {
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(seconds);
  times[1].tv_nsec = 0;
  FileSystemIdentity identity(account);
  std::string name;
  plat::Descriptor folder(plat::openParentNoFollow(normalized(real), &name));
  return folder.valid() && ::utimensat(folder.get(), name.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

namespace {

// Every right an account may hold: any of them lets a link's target be looked at.
constexpr uint32_t kAnyRight = PermFolderDelete | PermFolderCreate | PermFolderList | PermFileDelete | PermFileWrite |
                               PermFileRead | PermFileModify;

// The status a listing shows for the entry name of the open folder, looked at with the
// caller's file-system identity. A link shows its target only when the account has a right
// there (what STAT of it would answer), so clients still walk into root's links to
// configured folders; any other link, a dangling one too, shows its own status and tells
// nothing of where it leads. Only links pay for the check. folderPath keeps the folder's
// path once a link needed it. False when the entry is gone or cannot be looked at.
bool statListedItem(int folder, const char* name, const Account* account, std::string* folderPath, struct stat* st) {
  if (::fstatat(folder, name, st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (!S_ISLNK(st->st_mode) || !account) return true;
  if (folderPath->empty() && !descriptorPath(folder, folderPath)) return true;
  // The target is looked at by the real path checked, never through the link again: a
  // link changed meanwhile shows nothing the check did not cover.
  std::string real;
  struct stat target;
  if ((getRealPathPermissions(account, joinPath(*folderPath, name).c_str(), RealPathFollow, &real) & kAnyRight) &&
      statRealPath(real.c_str(), RealPathFollow, nullptr, &target))
    *st = target;
  return true;
}

}  // namespace

plat::Descriptor openRealFolder(const char* real, const Account* account, plat::DescriptorUse use) {
  FileSystemIdentity identity(account);
  return openFolderForReading(normalized(real), use);
}

int readRealFolderSlice(int folder, const Account* account, size_t max, std::vector<RealFolderItem>* items) {
  std::vector<std::string> names;
  std::string folderPath;
  FileSystemIdentity identity(account);
  const int taken = plat::readFolderSlice(folder, max, &names);
  for (std::string& name : names) {
    RealFolderItem item{std::move(name), {}};
    if (statListedItem(folder, item.name.c_str(), account, &folderPath, &item.st)) items->push_back(std::move(item));
  }
  return taken;
}

// ---- PORT ------------------------------------------------------------------------------------

int parsePortArgument(const char* argument, char address[kPortAddressSize], uint32_t* port) {
  if (address) address[0] = '\0';
  if (port) *port = 0;
  if (!argument || !address || !port) return 1;
  std::string text = argument;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.back())) text.pop_back();
  size_t first = 0;
  while (first < text.size() && blank(text[first])) ++first;
  text.erase(0, first);
  if (text.size() > kPortArgumentMax) return 1;
  unsigned values[6];
  size_t pos = 0;
  for (int i = 0; i < 6; ++i) {
    if (i > 0) {
      if (pos >= text.size() || text[pos] != ',') return 1;
      ++pos;
    }
    size_t digits = 0;
    unsigned value = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && digits < 3) {
      value = value * 10 + static_cast<unsigned>(text[pos] - '0');
      ++pos;
      ++digits;
    }
    if (digits == 0 || value > 255) return 1;
    values[i] = value;
  }
  if (pos != text.size()) return 1;
  uint32_t number = values[4] * 256 + values[5];
  if (number == 0) return 1;
  snprintf(address, kPortAddressSize, "%u.%u.%u.%u", values[0], values[1], values[2], values[3]);
  *port = number;
  return 0;
}

// ---- listings ------------------------------------------------------------------------------------

std::string listingPermissions(uint32_t flags, bool folder) {
  std::string group;
  if (folder) {
    // A folder that may be read may be entered: clients that copy the modes (mirrors,
    // cp -a) would otherwise make folders their own user cannot open.
    group = std::string("r") + ((flags & (PermFolderCreate | PermFolderDelete)) ? "w" : "-") + "x";
  } else {
    group = std::string((flags & PermFileRead) ? "r" : "-") +
            ((flags & (PermFileWrite | PermFileDelete | PermFileModify)) ? "w" : "-") + "-";
  }
  return (folder ? "d" : "-") + group + group + group;
}

namespace {

constexpr uint64_t kFileTimeMinute = 600000000;  // file time ticks (100 ns) in a minute

void appendListingDate(std::string* out, uint64_t fileTime, int currentYear) {
  const plat::UtcTime t = plat::fileTimeToUtc(fileTime);
  // As ls -l lays it out, which clients parse: the day in two places, the time or the
  // year in five.
  char clock[32];
  if (t.year == currentYear) {
    snprintf(clock, sizeof clock, "%02u:%02u", t.hour, t.minute);
  } else {
    snprintf(clock, sizeof clock, "%lld", static_cast<long long>(t.year));
  }
  char text[64];
  const int length = snprintf(text, sizeof text, "%s %2u %5s", kMonthNames[t.month - 1], t.day, clock);
  out->append(text, static_cast<size_t>(std::clamp(length, 0, static_cast<int>(sizeof text) - 1)));
}

void appendListingLine(std::string* out, std::string_view permissions, std::string_view owner, uint64_t size,
                       std::string_view date, std::string_view name) {
  char digits[65];
  formatUnsigned64(size, digits, 10);
  out->append(permissions).append("   1 ").append(owner).append("    ").append(owner).append("     ");
  out->append(digits).append(" ").append(date).append(" ").append(name).append("\r\n");
}

// The date text of a listing's lines, made once per minute of file time: a folder's
// entries mostly share a few.
class ListingDates {
 public:
  explicit ListingDates(int currentYear) : currentYear_(currentYear) {}
  std::string_view of(uint64_t fileTime) {
    const uint64_t minute = fileTime / kFileTimeMinute;
    if (text_.empty() || minute != minute_) {
      text_.clear();
      appendListingDate(&text_, fileTime, currentYear_);
      minute_ = minute;
    }
    return text_;
  }

 private:
  int currentYear_;
  uint64_t minute_ = 0;
  std::string text_;
};

}  // namespace

std::string listingDate(uint64_t fileTime, int currentYear) {
  std::string text;
  appendListingDate(&text, fileTime, currentYear);
  return text;
}

std::string listingLine(const std::string& permissions, const char* owner, uint64_t size,
                        const std::string& date, const char* name) {
  std::string line;
  appendListingLine(&line, permissions, owner, size, date, name ? name : "");
  return line;
}

int prepareFtpListing(const Account* account, const char* path, int namesOnly, FtpListing* listing,
                      const char* shown) {
  if (!account || !listing) return 1;
  std::string real;
  listing->account = account;
  listing->namesOnly = namesOnly;
  listing->currentYear = plat::getLocalTime().year;
  std::string folder, name;
  splitPath(normalized(path), &folder, &name);
  if (hasWildcard(name.c_str())) {
    // A pattern lists what matches it in its folder, with that folder's rights, as
    // classic clients' mget and mdelete ask for the names to fetch or delete.
    if (folder.empty() || hasWildcard(folder.c_str())) return 0;
    listing->flags = getRealPathPermissions(account, folder.c_str(), RealPathFollow, &real);
    if (!(listing->flags & PermFolderList)) return 0;
    listing->matcher = std::make_unique<const NamePattern>(name);
    const std::string text = shown ? shown : "";
    const size_t separator = text.find_last_of("/\\");
    if (separator != std::string::npos) listing->shownFolder = text.substr(0, separator + 1);
    listing->folder = openRealFolder(real.c_str(), account);
    return listing->folder.valid() ? 0 : 1;
  }
  listing->flags = getRealPathPermissions(account, path, RealPathFollow, &real);

  // A path that names one file lists that file, with the rights SIZE and MDTM ask for
  // the same facts.
  FtpFoundEntry file;
  struct stat st;
  bool isFile = false;
  if (!real.empty() && statRealPath(real.c_str(), RealPathFollow, account, &st)) {
    fillFoundEntry(st, &file);
    isFile = !file.isFolder;
  }
  if (isFile) {
    if (!(listing->flags & (PermFileRead | PermFolderList))) return 0;
    const char* owner = account->name[0] ? account->name : "ftp";
    listing->line = namesOnly ? std::string(shown && *shown ? shown : name.c_str()) + "\r\n"
                              : listingLine(listingPermissions(listing->flags, false), owner, file.size,
                                            listingDate(file.lastWriteTime, listing->currentYear), name.c_str());
    return 0;
  }
  if (!(listing->flags & PermFolderList)) return 0;
  // A system account opens the folder with its own rights; what is listed later is
  // what this descriptor holds, whatever is put at the path meanwhile.
  listing->folder = openRealFolder(real.c_str(), account);
  return listing->folder.valid() ? 0 : 1;
}

bool ftpListingPending(const FtpListing& listing) { return !listing.line.empty() || listing.folder.valid(); }

namespace {

// Reads the names of a whole folder's listing, sorted, with which are folder-like; none
// when the folder cannot be read. For NLST also notes what lets a later piece trust them
// without looking at each entry (FtpListing::settled).
void readListedNames(FtpListing* listing) {
  const int folder = listing->folder.get();
  const uint64_t now = plat::getSystemTimeAsFileTime();
  const struct stat& st = listing->readStatus;
  listing->settled = listing->namesOnly && ::fstat(folder, &listing->readStatus) == 0 &&
                     plat::unixToFileTime(st.st_ctim.tv_sec + kFtpSettledFolderSeconds,
                                          static_cast<uint32_t>(st.st_ctim.tv_nsec)) <= now;
  std::vector<std::string> names;
  std::vector<bool> folders;
  if (plat::readFolderSlice(folder, SIZE_MAX, &names, &folders) < 0) {
    listing->settled = false;
    return;
  }
  std::vector<uint32_t> order(names.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&names](uint32_t a, uint32_t b) { return names[a] < names[b]; });
  listing->names.reserve(names.size());
  listing->folderLike.reserve(names.size());
  for (const uint32_t i : order) {
    listing->names.push_back(std::move(names[i]));
    listing->folderLike.push_back(folders[i]);
  }
}

// The folder's status is still the one taken before its names were read: no entry was
// added, removed or renamed since, nor were its rights changed.
bool folderUnchanged(int folder, const struct stat& before) {
  struct stat st;
  return ::fstat(folder, &st) == 0 && st.st_dev == before.st_dev && st.st_ino == before.st_ino &&
         st.st_mode == before.st_mode && st.st_uid == before.st_uid && st.st_gid == before.st_gid &&
         st.st_nlink == before.st_nlink && st.st_size == before.st_size &&
         st.st_mtim.tv_sec == before.st_mtim.tv_sec && st.st_mtim.tv_nsec == before.st_mtim.tv_nsec &&
         st.st_ctim.tv_sec == before.st_ctim.tv_sec && st.st_ctim.tv_nsec == before.st_ctim.tv_nsec;
}

}  // namespace

int nextFtpListingPiece(FtpListing* listing, ChunkQueue* queue, size_t limit) {
  if (!listing || !queue) return 0;
  std::string out;
  out.swap(listing->line);
  if (out.empty() && listing->folder.valid()) {
    FileSystemIdentity identity(listing->account);
    const int folder = listing->folder.get();
    if (!listing->namesRead && listing->matcher) {
      // A pattern's folder is read and matched a slice per piece: a piece that only read
      // makes nothing, the listing still pending.
      listing->namesRead = readMatchingSlice(listing);
      if (!listing->namesRead) return 0;
    } else if (!listing->namesRead) {
      listing->namesRead = true;
      readListedNames(listing);
    }
    const char* owner = listing->account->name[0] ? listing->account->name : "ftp";
    const std::string folderText = listingPermissions(listing->flags, true);
    const std::string fileText = listingPermissions(listing->flags, false);
    ListingDates dates(listing->currentYear);
    std::string folderPath;
    // NLST shows an entry that is still there. In a folder unchanged since its names were
    // read, once one entry of the piece could be looked at (so the folder may be searched)
    // the others are there too; a folder-like entry is still looked at, as a mount point
    // on it may refuse.
    const bool unchanged = listing->settled && folderUnchanged(folder, listing->readStatus);
    bool searched = false;
    out.reserve(std::min(limit, kFtpListingPiece));
    // Bounded in entries too, so a piece of short names takes no longer than one of long lines.
    // Looking on past the bound while nothing was made: a piece whose entries have all
    // gone since their names were read must not read as the listing's end.
    for (size_t looked = 0;
         listing->next < listing->names.size() && (looked < kFtpListingPieceEntries || out.empty());
         ++listing->next, ++looked) {
      const std::string& name = listing->names[listing->next];
      struct stat st;
      // Names alone need no link's target looked at.
      const Account* looking = listing->namesOnly ? nullptr : listing->account;
      if (!(unchanged && searched && !listing->folderLike[listing->next])) {
        if (!statListedItem(folder, name.c_str(), looking, &folderPath, &st)) continue;  // gone since read
        searched = true;
      }
      const size_t mark = out.size();
      if (listing->namesOnly) {
        out.append(listing->shownFolder).append(name).append("\r\n");
      } else {
        // The modification time, the same instant MDTM reports.
        FtpFoundEntry facts;
        fillFoundEntry(st, &facts);
        appendListingLine(&out, facts.isLink ? kListingLinkText : facts.isFolder ? folderText : fileText, owner,
                          facts.size, dates.of(facts.lastWriteTime), name);
      }
      if (mark > 0 && out.size() > limit) {
        out.resize(mark);
        break;
      }
    }
    if (listing->next >= listing->names.size()) {
      listing->folder.reset();
      std::vector<std::string>().swap(listing->names);
      std::vector<bool>().swap(listing->folderLike);
    }
  }
  if (!out.empty()) appendQueueBytes(queue, out.data(), static_cast<int>(out.size()));
  return static_cast<int>(out.size());
}

void releaseFtpListing(FtpListing* listing) { delete listing; }

int writeFtpListing(const Account* account, const char* path, int namesOnly, ChunkQueue* queue, const char* shown) {
  if (!queue) return 1;
  FtpListing listing;
  const int result = prepareFtpListing(account, path, namesOnly, &listing, shown);
  while (ftpListingPending(listing)) nextFtpListingPiece(&listing, queue);
  return result;
}

// ---- MDTM ------------------------------------------------------------------------------------------

int parseMdtmTime(const char* text, uint64_t* fileTime) {
  if (!text || !fileTime || strnlen(text, 14) < 14) return 1;
  int value[14];
  for (int i = 0; i < 14; ++i) {
    if (text[i] < '0' || text[i] > '9') return 1;
    value[i] = text[i] - '0';
  }
  int year = value[0] * 1000 + value[1] * 100 + value[2] * 10 + value[3];
  int month = value[4] * 10 + value[5];
  int day = value[6] * 10 + value[7];
  int hour = value[8] * 10 + value[9];
  int minute = value[10] * 10 + value[11];
  int second = value[12] * 10 + value[13];
  static constexpr int kDaysInMonth[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (year < 1601 || month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 || second > 59) return 1;
  int monthDays = kDaysInMonth[month - 1] + (month == 2 && isLeapYear(year) ? 1 : 0);
  if (day > monthDays) return 1;
  *fileTime = plat::utcToFileTime(year, static_cast<unsigned>(month), static_cast<unsigned>(day),
                                  static_cast<unsigned>(hour), static_cast<unsigned>(minute),
                                  static_cast<unsigned>(second));
  return 0;
}

void formatMdtmTime(uint64_t fileTime, char text[kMdtmTextSize]) {
  const plat::UtcTime t = plat::fileTimeToUtc(fileTime);
  char digits[64];
  snprintf(digits, sizeof digits, "%04lld%02u%02u%02u%02u%02u", static_cast<long long>(t.year % 10000), t.month,
           t.day, t.hour, t.minute, t.second);
  memcpy(text, digits, kMdtmTextSize - 1);
  text[kMdtmTextSize - 1] = '\0';
}

}  // namespace ornix
