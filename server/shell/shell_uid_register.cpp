// The machine's register of shell uids: its safety checks, lock, record form
// and atomic rewrite.
#include "server/shell/shell_uid_register.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <set>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/no_follow_path.h"
#include "platform/system.h"
#include "server/shell/shell_identity.h"

namespace ornix {

namespace {

constexpr int kRecordFields = 5;
constexpr size_t kUidDigits = 10;       // enough for any 32-bit uid
constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;
constexpr mode_t kReadableMode = 0644;  // the most a rewrite keeps of the register's mode

std::string errorText(int error) { return std::strerror(error); }

std::string escapeField(std::string_view field) {
  std::string out;
  for (char c : field) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      default: out += c;
    }
  }
  return out;
}

// False for a lone backslash at the end or one before any other character.
bool unescapeField(std::string_view field, std::string* out) {
  out->clear();
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] != '\\') {
      *out += field[i];
      continue;
    }
    if (++i == field.size()) return false;
    switch (field[i]) {
      case '\\': *out += '\\'; break;
      case 't': *out += '\t'; break;
      case 'r': *out += '\r'; break;
      case 'n': *out += '\n'; break;
      default: return false;
    }
  }
  return true;
}

// The number of 1 to kUidDigits digits at the start of text, past any '#' and blanks; -1 when none.
int64_t leadingNumber(std::string_view text) {
  size_t i = text.find_first_not_of("# \t");
  if (i == std::string_view::npos) return -1;
  int64_t value = 0;
  size_t digits = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
    if (digits == kUidDigits) return -1;
    value = value * 10 + (text[i] - '0');
  }
  return digits ? value : -1;
}

bool inShellRange(int64_t uid) {
  return uid >= static_cast<int64_t>(kShellUidBase) &&
         uid < static_cast<int64_t>(kShellUidBase) + static_cast<int64_t>(kShellUidSpan);
}

// One line as a record: true with *uid and *owner filled when it is one whose uid
// lies in the shells' range (so a hand-made record can never hand out root or a user's uid).
bool parseRecord(std::string_view line, uid_t* uid, ShellUidOwner* owner) {
  std::vector<std::string_view> fields;
  for (size_t start = 0;;) {
    const size_t tab = line.find('\t', start);
    fields.push_back(line.substr(start, tab == std::string_view::npos ? tab : tab - start));
    if (tab == std::string_view::npos) break;
    start = tab + 1;
  }
  if (fields.size() != kRecordFields) return false;
  if (fields[0].empty() || fields[0].find_first_not_of("0123456789") != std::string_view::npos) return false;
  const int64_t number = leadingNumber(fields[0]);
  if (fields[0][0] == '0' || !inShellRange(number)) return false;
  if (!unescapeField(fields[1], &owner->install) || owner->install.empty() ||
      !unescapeField(fields[2], &owner->domain) || !unescapeField(fields[3], &owner->kind) ||
      !unescapeField(fields[4], &owner->name))
    return false;
  if (owner->kind != kShellUidAccountKind && !(owner->kind == kShellUidAnonymousKind && owner->name.empty()))
    return false;
  *uid = static_cast<uid_t>(number);
  return true;
}

std::string formatRecord(uid_t uid, const ShellUidOwner& owner) {
  return std::to_string(uid) + "\t" + escapeField(owner.install) + "\t" + escapeField(owner.domain) + "\t" +
         escapeField(owner.kind) + "\t" + escapeField(owner.name);
}

bool sameOwner(const ShellUidOwner& a, const ShellUidOwner& b) {
  return a.install == b.install && a.domain == b.domain && a.kind == b.kind && a.name == b.name;
}

// What an object of the register is, for its checks.
enum class RegisterObject { Folder, File, Lock };

// Why an object of the register may not be trusted, or empty when it may: only
// root may own or change it, and only root may hold the lock (anyone who could
// open the lock file could hold it and stall every shell's start).
std::string untrusted(const struct stat& st, RegisterObject object) {
  if (object == RegisterObject::Folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode))
    return object == RegisterObject::Folder ? "not a folder" : "not a regular file";
  if (st.st_uid != 0) return "not owned by root";
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return "writable by others than root";
  if (object == RegisterObject::Lock && (st.st_mode & (S_IRGRP | S_IROTH))) return "readable by others than root";
  return "";
}

std::string refused(const std::string& path, const std::string& why) {
  return "uid register " + path + " refused: " + why;
}

// Opens (making it when missing) the register's folder as *fd; false with *failure set.
bool openFolder(const std::string& path, plat::Descriptor* fd, std::string* failure) {
  if (::mkdir(path.c_str(), kFolderMode) != 0 && errno != EEXIST) {
    *failure = "uid register " + path + ": cannot create it: " + errorText(errno);
    return false;
  }
  struct stat named {};
  if (::lstat(path.c_str(), &named) != 0) {
    *failure = "uid register " + path + ": " + errorText(errno);
    return false;
  }
  if (S_ISLNK(named.st_mode)) {
    *failure = refused(path, "a symlink");
    return false;
  }
  fd->reset(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat opened {};
  if (!fd->valid() || ::fstat(fd->get(), &opened) != 0) {
    *failure = errno == ENOTDIR ? refused(path, "not a folder") : "uid register " + path + ": " + errorText(errno);
    return false;
  }
  std::string why = untrusted(opened, RegisterObject::Folder);
  if (why.empty() && (opened.st_dev != named.st_dev || opened.st_ino != named.st_ino)) why = "replaced while opened";
  if (!why.empty()) {
    *failure = refused(path, why);
    return false;
  }
  return true;
}

// Opens name in the folder without following a symlink and checks it; *fd is invalid
// (and the result true) when it is missing and flags do not create it. The open
// never waits: a FIFO or device in the file's place is refused at once.
bool openInFolder(int folder, const std::string& path, const char* name, int flags, RegisterObject object,
                  plat::Descriptor* fd, struct stat* st, std::string* failure) {
  fd->reset(::openat(folder, name, flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, kFileMode));
  if (!fd->valid()) {
    if (errno == ENOENT && !(flags & O_CREAT)) return true;
    *failure = errno == ELOOP ? refused(path, "a symlink") : "uid register " + path + ": " + errorText(errno);
    return false;
  }
  const std::string why = ::fstat(fd->get(), st) != 0 ? errorText(errno) : untrusted(*st, object);
  if (!why.empty()) {
    *failure = refused(path, why);
    return false;
  }
  return true;
}

// Takes the register's lock, waiting at most kShellUidLockWaitMs.
bool lockRegister(int lock, const std::string& path, std::string* failure) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kShellUidLockWaitMs);
  while (::flock(lock, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) {
      *failure = "uid register " + path + ": cannot lock it: " + errorText(errno);
      return false;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      *failure = "uid register " + path + ": still locked after " + std::to_string(kShellUidLockWaitMs) + " ms";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kShellUidLockPollMs));
  }
  return true;
}

bool readAll(int fd, const std::string& path, std::string* text, std::string* failure) {
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *failure = "uid register " + path + ": " + errorText(errno);
      return false;
    }
    if (n == 0) return true;
    text->append(buffer, static_cast<size_t>(n));
    if (text->size() > kShellUidRegisterLimit) {
      *failure = refused(path, "larger than " + std::to_string(kShellUidRegisterLimit) + " bytes");
      return false;
    }
  }
}

bool writeAll(int fd, const std::string& text) {
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// Replaces the register with text: a new file, synced, renamed over it, the folder synced.
bool replaceRegister(int folder, const std::string& folderPath, mode_t mode, const std::string& text,
                     std::string* failure) {
  const std::string path = folderPath + "/" + kShellUidNewFile;
  if (::unlinkat(folder, kShellUidNewFile, 0) != 0 && errno != ENOENT) {
    *failure = "uid register " + path + ": " + errorText(errno);
    return false;
  }
  int error = 0;
  const int file = ::openat(folder, kShellUidNewFile, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode);
  if (file < 0) {
    error = errno;
  } else {
    if (::fchmod(file, mode) != 0 || !writeAll(file, text) || ::fsync(file) != 0) error = errno;
    if (::close(file) != 0 && !error) error = errno;
  }
  if (!error && ::renameat(folder, kShellUidNewFile, folder, kShellUidRegisterFile) != 0) error = errno;
  if (error) {
    *failure = "uid register " + path + ": cannot write it: " + errorText(error);
    ::unlinkat(folder, kShellUidNewFile, 0);
    return false;
  }
  ::fsync(folder);
  return true;
}

}  // namespace

std::string shellUidRegisterFolder() {
  return plat::environmentSetting(kShellUidRegisterVariable, kShellUidRegisterFolder);
}

uid_t registeredShellUid(const std::string& folderPath, const ShellUidOwner& owner, const std::string& probeKey,
                         const std::function<bool(uid_t)>& machineUses, std::string* failure) {
  plat::Descriptor folder, lock, current;
  if (!openFolder(folderPath, &folder, failure)) return kNoShellUid;
  const std::string lockPath = folderPath + "/" + kShellUidLockFile;
  const std::string path = folderPath + "/" + kShellUidRegisterFile;
  struct stat lockStat {}, st {};
  if (!openInFolder(folder.get(), lockPath, kShellUidLockFile, O_RDWR | O_CREAT, RegisterObject::Lock, &lock,
                    &lockStat, failure) ||
      !lockRegister(lock.get(), lockPath, failure))
    return kNoShellUid;
  if (!openInFolder(folder.get(), path, kShellUidRegisterFile, O_RDONLY, RegisterObject::File, &current, &st,
                    failure))
    return kNoShellUid;
  std::string text;
  if (current.valid() && !readAll(current.get(), path, &text, failure)) return kNoShellUid;

  std::set<uid_t> held;
  std::vector<std::pair<uid_t, ShellUidOwner>> records;
  std::string kept;  // every line but empty ones, as it stands (less an editor's CR)
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);  // a line end from an editor; ours escape CR
    if (line.empty()) continue;
    kept.append(line).append("\n");
    uid_t uid = 0;
    ShellUidOwner recorded;
    if (parseRecord(line, &uid, &recorded)) {
      held.insert(uid);
      records.emplace_back(uid, std::move(recorded));
    } else if (const int64_t number = leadingNumber(line); number >= 0 && number <= UINT32_MAX) {
      held.insert(static_cast<uid_t>(number));
    }
  }
  const auto recordOf = [&](const auto& record) { return sameOwner(record.second, owner); };
  if (const auto own = std::find_if(records.begin(), records.end(), recordOf); own != records.end()) {
    // A hand edit that gave one uid to two accounts: it is neither's, since either could reach the other's files.
    const auto other = [&](const auto& record) { return record.first == own->first && !recordOf(record); };
    if (std::any_of(records.begin(), records.end(), other)) {
      *failure = "uid register " + path + ": uid " + std::to_string(own->first) +
                 " stands on the records of more than one account; none of them gets it";
      return kNoShellUid;
    }
    return own->first;
  }
  const uid_t uid = probeShellUid(probeKey, [&](uid_t id) { return held.count(id) || machineUses(id); });
  if (uid == kNoShellUid) {
    *failure = "no free uid in the shells' range";
    return kNoShellUid;
  }
  const mode_t mode = current.valid() ? (st.st_mode & kReadableMode) | kFileMode : kFileMode;
  if (!replaceRegister(folder.get(), folderPath, mode, kept + formatRecord(uid, owner) + "\n", failure))
    return kNoShellUid;
  return uid;
}

}  // namespace ornix
