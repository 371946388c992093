// Files and folders with the Windows semantics the server relies on, over
// POSIX descriptors and paths.
#include "platform/file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>

namespace plat {

namespace {

// The buffer size caps how many bytes one getdents64 call can return, not how many names a slice
// takes.
constexpr size_t kFolderReadBytes = 16384;              // folder entries read from the kernel at a time
constexpr uint64_t kTicksPerSecond = 10000000;          // FILETIME units in a second
constexpr int64_t kSecondsFrom1601To1970 = 11644473600;  // 369 years with 89 leap days

// statx timestamps carry seconds and nanoseconds just as timespec does, so both go straight to
// unixToFileTime.
uint64_t fileTimeOf(const struct statx_timestamp& t) {
  return unixToFileTime(t.tv_sec, t.tv_nsec);
}

// Days since 1970-01-01 of a civil date, and back (proleptic Gregorian calendar).
int64_t daysFromCivil(int64_t year, unsigned month, unsigned day) {
  // Years are counted from March, so the leap day falls at the end of a year. January and February
  // belong to the previous year: 1970-01-01 is worked out as year 1969.
  year -= month <= 2;
  // Floor division into 400-year eras, so negative years also land in the era below them.
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(year - era * 400);
  // Day of the year counted from March 1. January has month index 10, so January 1 gives (1530 +
  // 2) / 5 + 0 = 306.
  const unsigned doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // Tracing 1970-01-01: era 4, yoe 369, doy 306, doe 135080. Then 4 * 146097 + 135080 - 719468 =
  // 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civilFromDays(int64_t days, int64_t* year, unsigned* month, unsigned* day) {
  // This reverses daysFromCivil. For days 0: doe 135080, yoe 369, doy 306 and mp 10, which give
  // day 1, month 1 and year 369 + 1600 + 1 = 1970.
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *day = doy - (153 * mp + 2) / 5 + 1;
  *month = mp < 10 ? mp + 3 : mp - 9;
  *year = static_cast<int64_t>(yoe) + era * 400 + (*month <= 2);
}

}  // namespace

std::string toNativePath(std::string path) {
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

FileHandle openFileHandle(const std::string& path, FileOpen how, unsigned createMode) {
  // O_CLOEXEC is set for every mode, so handles never pass to child processes.
  int flags = O_CLOEXEC;
  switch (how) {
    case FileOpen::ReadExisting: flags |= O_RDONLY; break;
    case FileOpen::CreateAlways: flags |= O_RDWR | O_CREAT | O_TRUNC; break;
    case FileOpen::OpenAlways: flags |= O_RDWR | O_CREAT; break;
  }
  int fd;
  do {
    // createMode matters only when the mode includes O_CREAT. Opens interrupted by a signal are
    // retried.
    fd = ::open(toNativePath(path).c_str(), flags, static_cast<mode_t>(createMode));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return kInvalidFile;
  // Folders open for reading on Linux but are not files to the callers.
  struct stat st;
  // The errno is saved before close, which may change it. A folder counts as failure EISDIR.
  int failure = ::fstat(fd, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : 0;
  if (failure != 0) {
    ::close(fd);
    errno = failure;
    return kInvalidFile;
  }
  return fd;
}

bool restrictFileHandleToOwner(FileHandle file) {
  struct stat st;
  if (::fstat(file, &st) != 0) return false;
  constexpr mode_t kGroupAndOther = S_IRWXG | S_IRWXO;
  if ((st.st_mode & kGroupAndOther) == 0) return true;
  // A file owned by another user is left untouched and reported as still open to others.
  if (st.st_uid != ::geteuid()) return false;
  // Only the owner bits are kept, so setuid, setgid and sticky bits go too.
  return ::fchmod(file, st.st_mode & S_IRWXU) == 0;
}

void closeFileHandle(FileHandle file) {
  if (file != kInvalidFile) ::close(file);
}

int64_t readFileHandle(FileHandle file, void* buffer, size_t count) {
  // Like a read of a Windows file: the whole count unless the end comes first.
  size_t done = 0;
  while (done < count) {
    ssize_t n = ::read(file, static_cast<char*>(buffer) + done, count - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Bytes already read are returned rather than the error, and that error is then lost to the
      // caller.
      return done > 0 ? static_cast<int64_t>(done) : -1;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<int64_t>(done);
}

int64_t writeFileHandle(FileHandle file, const void* data, size_t count) {
  size_t done = 0;
  while (done < count) {
    ssize_t n = ::write(file, static_cast<const char*>(data) + done, count - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) {  // no progress and no error: treat as a full disk
      errno = ENOSPC;
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  return static_cast<int64_t>(done);
}

int64_t seekFileHandle(FileHandle file, int64_t distance, SeekOrigin origin) {
  int whence = origin == SeekOrigin::Begin ? SEEK_SET : origin == SeekOrigin::Current ? SEEK_CUR : SEEK_END;
  off_t pos = ::lseek(file, static_cast<off_t>(distance), whence);
  // lseek reports failure as -1 with errno set, and that is passed through as -1.
  return pos < 0 ? -1 : static_cast<int64_t>(pos);
}

int64_t fileHandleSize(FileHandle file) {
  struct stat st;
  if (::fstat(file, &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

bool setFileHandleWriteTime(FileHandle file, uint64_t fileTime) {
  struct timespec times[2];
  times[0].tv_sec = 0;
  // UTIME_OMIT leaves the access time as it is; only times[1], the modification time, is set.
  times[0].tv_nsec = UTIME_OMIT;
  uint32_t ns = 0;
  // Times before 1970 give negative seconds, which futimens accepts.
  times[1].tv_sec = static_cast<time_t>(fileTimeToUnix(fileTime, &ns));
  times[1].tv_nsec = static_cast<long>(ns);
  return ::futimens(file, times) == 0;
}

bool getFileHandleTimes(FileHandle file, uint64_t* creation, uint64_t* lastWrite) {
  struct statx sx;
  // An empty path with AT_EMPTY_PATH makes statx describe the descriptor itself.
  if (::statx(file, "", AT_EMPTY_PATH, STATX_MTIME | STATX_BTIME, &sx) == 0) {
    if (lastWrite) *lastWrite = fileTimeOf(sx.stx_mtime);
    // Not every file system keeps a birth time; the last write stands in.
    if (creation) *creation = fileTimeOf((sx.stx_mask & STATX_BTIME) ? sx.stx_btime : sx.stx_mtime);
    return true;
  }
  // When statx fails, fstat has no birth time, so both results take the modification time.
  struct stat st;
  if (::fstat(file, &st) != 0) return false;
  uint64_t mtime = unixToFileTime(st.st_mtim.tv_sec, static_cast<uint32_t>(st.st_mtim.tv_nsec));
  if (lastWrite) *lastWrite = mtime;
  if (creation) *creation = mtime;
  return true;
}

uint32_t getFileAttributes(const std::string& path) {
  struct stat st;
  if (::stat(toNativePath(path).c_str(), &st) != 0) return kInvalidFileAttributes;
  uint32_t attributes = 0;
  if (S_ISDIR(st.st_mode)) attributes |= kFileAttributeDirectory;
  // Read-only means the owner has no write bit, whoever this process runs as.
  if ((st.st_mode & S_IWUSR) == 0) attributes |= kFileAttributeReadOnly;
  // Normal is reported only when no other attribute applies, as Windows does.
  return attributes == 0 ? kFileAttributeNormal : attributes;
}

bool fileExists(const std::string& path) { return getFileAttributes(path) != kInvalidFileAttributes; }

// The 0777 mode is still narrowed by the umask.
bool createDirectory(const std::string& path) { return ::mkdir(toNativePath(path).c_str(), 0777) == 0; }

bool removeDirectory(const std::string& path) { return ::rmdir(toNativePath(path).c_str()) == 0; }

bool deleteFile(const std::string& path) { return ::unlink(toNativePath(path).c_str()) == 0; }

int readFolderSlice(FileHandle folder, size_t max, std::vector<std::string>* names, std::vector<bool>* folders) {
  alignas(dirent64) char buffer[kFolderReadBytes];
  size_t taken = 0;
  while (taken < max) {
    const ssize_t n = ::getdents64(folder, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // Names already appended are kept and counted, so an error after some progress looks like a
    // shorter slice.
    if (n < 0) return taken > 0 ? static_cast<int>(taken) : -1;
    if (n == 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
      at += entry->d_reclen;
      if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
      names->emplace_back(entry->d_name);
      // DT_UNKNOWN counts as a folder, because telling the two apart would need a stat of the
      // entry.
      if (folders) folders->push_back(entry->d_type == DT_DIR || entry->d_type == DT_UNKNOWN);
      // Full: the folder is set back to the entry after this one (an entry's offset is
      // the position of the next), so the names read past it come again next time.
      if (++taken == max) {
        // When at equals n, every entry in the buffer was taken and the kernel position is already
        // past them, so no seek is needed. For example, with max 2 and five entries read, the seek
        // goes to the second entry's d_off, and the third comes first next time.
        if (at < n) ::lseek(folder, static_cast<off_t>(entry->d_off), SEEK_SET);
        break;
      }
    }
  }
  return static_cast<int>(taken);
}

bool moveFile(const std::string& from, const std::string& to, bool replace) {
  std::string source = toNativePath(from);
  std::string target = toNativePath(to);
  // rename replaces an existing target in one step.
  if (replace) return ::rename(source.c_str(), target.c_str()) == 0;
  if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return true;
  // EINVAL or ENOSYS means the kernel or file system lacks RENAME_NOREPLACE. Any other errno is a
  // real failure.
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without no-replace renames: check, then rename.
  struct stat st;
  // lstat is used so that a symbolic link at the target also counts as existing.
  if (::lstat(target.c_str(), &st) == 0) {
    errno = EEXIST;
    return false;
  }
  return ::rename(source.c_str(), target.c_str()) == 0;
}

LocalTime getLocalTime() {
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  struct tm parts;
  ::localtime_r(&now.tv_sec, &parts);
  // struct tm counts years from 1900 and months from 0. Milliseconds come from the clock's
  // nanoseconds, not from the tm fields.
  return LocalTime{parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_wday,
                   parts.tm_hour,        parts.tm_min,     parts.tm_sec,  static_cast<int>(now.tv_nsec / 1000000)};
}

uint64_t getSystemTimeAsFileTime() {
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  return unixToFileTime(now.tv_sec, static_cast<uint32_t>(now.tv_nsec));
}

uint64_t unixToFileTime(int64_t seconds, uint32_t nanoseconds) {
  // Clamped to what FILETIME can hold: 1601 up to about year 60056.
  if (seconds < -kSecondsFrom1601To1970) return 0;
  uint64_t since1601 = static_cast<uint64_t>(seconds + kSecondsFrom1601To1970);
  // The bound leaves room for the multiply and for adding up to one second of ticks, so larger
  // times clamp to UINT64_MAX.
  if (since1601 > (UINT64_MAX - kTicksPerSecond) / kTicksPerSecond) return UINT64_MAX;
  // Nanoseconds beyond a second are reduced first, then truncated to 100 ns ticks. For example, 1
  // s and 250 ns give 11644473601 * 10000000 + 2.
  return since1601 * kTicksPerSecond + (nanoseconds % 1000000000u) / 100;
}

int64_t fileTimeToUnix(uint64_t fileTime, uint32_t* nanoseconds) {
  // The sub-second ticks times 100 give nanoseconds. Tick 0 is -11644473600 seconds.
  if (nanoseconds) *nanoseconds = static_cast<uint32_t>(fileTime % kTicksPerSecond) * 100;
  return static_cast<int64_t>(fileTime / kTicksPerSecond) - kSecondsFrom1601To1970;
}

UtcTime fileTimeToUtc(uint64_t fileTime) {
  const int64_t seconds = fileTimeToUnix(fileTime);
  // Floor division for times before 1970. For example, -1 s gives day -1 with inDay 86399, which
  // is 1969-12-31 23:59:59.
  const int64_t days = seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400);
  const int64_t inDay = seconds - days * 86400;
  UtcTime t{};
  civilFromDays(days, &t.year, &t.month, &t.day);
  t.hour = static_cast<unsigned>(inDay / 3600);
  t.minute = static_cast<unsigned>(inDay / 60 % 60);
  t.second = static_cast<unsigned>(inDay % 60);
  return t;
}

uint64_t utcToFileTime(int64_t year, unsigned month, unsigned day, unsigned hour, unsigned minute, unsigned second) {
  // Fields are not range-checked, so an hour of 24 or a minute of 60 carries into the next day or
  // hour.
  const int64_t seconds = daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
  return unixToFileTime(seconds, 0);
}

}  // namespace plat
