// Files and folders with the Windows semantics the server relies on.
//
// Handles are plain descriptors (kInvalidFile when closed), opened close-on-exec.
// Positions and sizes are 64-bit. Times are FILETIME units: 100 ns since 1601-01-01 UTC.
// Results: true/false unless noted; failures leave errno set.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace plat {

using FileHandle = int;
constexpr FileHandle kInvalidFile = -1;

enum class FileOpen {
  ReadExisting,        // read only; the file must exist
  CreateAlways,        // read and write; created, or truncated when it exists
  OpenAlways,          // read and write; opened, or created when missing (no O_APPEND: seeks work)
};

enum class SeekOrigin { Begin, Current, End };

// Permission bits a file gets when an open creates it (the umask still applies).
constexpr unsigned kFileModeShared = 0666;
constexpr unsigned kFileModeOwnerOnly = 0600;

FileHandle openFileHandle(const std::string& path, FileOpen how,
                          unsigned createMode = kFileModeShared);  // kInvalidFile on failure
// Takes the group and other permissions off an open file owned by this process's
// user, so a file made before with wider modes is closed to others; a file of
// another owner is left as it is. True when no group or other bit remains.
bool restrictFileHandleToOwner(FileHandle file);
void closeFileHandle(FileHandle file);
// Reads up to count bytes; the number read (0 at end of file) or -1.
int64_t readFileHandle(FileHandle file, void* buffer, size_t count);
// Writes every byte (retrying short writes); the number written or -1.
int64_t writeFileHandle(FileHandle file, const void* data, size_t count);
// Moves the position; the new position or -1.
int64_t seekFileHandle(FileHandle file, int64_t distance, SeekOrigin origin);
int64_t fileHandleSize(FileHandle file);  // -1 on failure
bool setFileHandleWriteTime(FileHandle file, uint64_t fileTime);  // leaves the access time alone
bool getFileHandleTimes(FileHandle file, uint64_t* creation, uint64_t* lastWrite);

// Paths. A path's "\" is read as "/" by every function here.
constexpr uint32_t kInvalidFileAttributes = 0xFFFFFFFFu;
constexpr uint32_t kFileAttributeReadOnly = 0x01;
constexpr uint32_t kFileAttributeHidden = 0x02;
constexpr uint32_t kFileAttributeDirectory = 0x10;
constexpr uint32_t kFileAttributeNormal = 0x80;
uint32_t getFileAttributes(const std::string& path);  // kInvalidFileAttributes when missing
bool fileExists(const std::string& path);
bool createDirectory(const std::string& path);         // one level; false when it exists
bool removeDirectory(const std::string& path);         // empty folders only
bool deleteFile(const std::string& path);
// Renames; replaces an existing target when replace is true, fails when false and it exists.
bool moveFile(const std::string& from, const std::string& to, bool replace);
std::string toNativePath(std::string path);            // "\" -> "/"

// Folders read a slice at a time. Appends up to max names of the open folder (a
// descriptor opened for reading) from its position on, "." and ".." left out, and
// leaves the position just past the last name taken, so the next call goes on from
// there and nothing is held between calls. The count taken (0 at the end), or -1
// when the folder cannot be read. folders, when given, gets for each name whether its
// entry is a folder or of a type the file system does not tell without a look.
int readFolderSlice(FileHandle folder, size_t max, std::vector<std::string>* names,
                    std::vector<bool>* folders = nullptr);

// Time.
struct LocalTime {
  int year, month, day, dayOfWeek, hour, minute, second, milliseconds;
};
LocalTime getLocalTime();
uint64_t getSystemTimeAsFileTime();
uint64_t unixToFileTime(int64_t seconds, uint32_t nanoseconds);
int64_t fileTimeToUnix(uint64_t fileTime, uint32_t* nanoseconds = nullptr);
// A file time as a UTC calendar date and time (proleptic Gregorian calendar).
struct UtcTime {
  int64_t year;
  unsigned month, day, hour, minute, second;
};
UtcTime fileTimeToUtc(uint64_t fileTime);
// The file time of a valid UTC date and time from 1601 on.
uint64_t utcToFileTime(int64_t year, unsigned month, unsigned day, unsigned hour, unsigned minute, unsigned second);

}  // namespace plat
