// Files and folders with Windows semantics: open modes, 64-bit positions,
// FILETIME times, moves, attributes.
#include "platform/file.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>

namespace plat {
namespace {

// A fresh folder per test, removed with everything in it afterwards.
class FileTest : public ::testing::Test {
 protected:
  // mkdtemp rewrites the XXXXXX in the string's own buffer and creates a folder whose name no
  // other run can share. The trailing slash lets path() join names by plain concatenation. If the
  // folder cannot be made, the ASSERT stops the test before any case runs.
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "ornix_file_test_XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern + "/";
  }
  // Write rights are put back before removing anything, because FoldersAndAttributes leaves "ro"
  // at 0444 and "rodir" at 0555, and remove_all cannot unlink entries inside a folder that lacks
  // write permission. Every step takes an error_code, so a failure here never throws.
  void TearDown() override {
    std::error_code ignored;
    // The top folder is fixed first so the recursive walk below can read and enter every level.
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all, ignored);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_, ignored))
      std::filesystem::permissions(entry.path(), std::filesystem::perms::owner_all, ignored);
    std::filesystem::remove_all(dir_, ignored);
  }

  // Names are appended as given, so they may hold subfolders or backslashes, which
  // BackslashesAreReadAsSlashes relies on.
  std::string path(const std::string& name) const { return dir_ + name; }

  // CreateAlways truncates, so calling this again on the same name replaces the old content. An
  // ASSERT failing here returns only from this helper; the calling test records the failure and
  // goes on.
  void writeFile(const std::string& name, const std::string& content) {
    FileHandle f = openFileHandle(path(name), FileOpen::CreateAlways);
    ASSERT_NE(f, kInvalidFile);
    ASSERT_EQ(writeFileHandle(f, content.data(), content.size()), static_cast<int64_t>(content.size()));
    closeFileHandle(f);
  }

  // Returns the "<missing>" marker when the open fails, and MoveWithAndWithoutReplace compares
  // against that marker. The loop reads 100-byte chunks until readFileHandle returns 0 at end of
  // file, or a negative value on error; on error it keeps whatever was read before.
  std::string readFile(const std::string& name) {
    FileHandle f = openFileHandle(path(name), FileOpen::ReadExisting);
    if (f == kInvalidFile) return "<missing>";
    std::string content;
    char buffer[100];
    int64_t n;
    while ((n = readFileHandle(f, buffer, sizeof buffer)) > 0) content.append(buffer, static_cast<size_t>(n));
    closeFileHandle(f);
    return content;
  }

  std::string dir_;
};

TEST_F(FileTest, OpenModesReadWriteAndSeek) {
  // The failed open must leave errno set to ENOENT, so callers can tell why it failed.
  EXPECT_EQ(openFileHandle(path("missing"), FileOpen::ReadExisting), kInvalidFile);
  EXPECT_EQ(errno, ENOENT);

  writeFile("a.txt", "hello");
  // Open-always neither truncates nor appends by itself: it starts at 0.
  FileHandle f = openFileHandle(path("a.txt"), FileOpen::OpenAlways);
  ASSERT_NE(f, kInvalidFile);
  EXPECT_EQ(fileHandleSize(f), 5);
  EXPECT_EQ(seekFileHandle(f, 0, SeekOrigin::Current), 0);
  EXPECT_EQ(seekFileHandle(f, 0, SeekOrigin::End), 5);
  EXPECT_EQ(writeFileHandle(f, " world", 6), 6);
  EXPECT_EQ(seekFileHandle(f, 1, SeekOrigin::Begin), 1);
  EXPECT_EQ(writeFileHandle(f, "E", 1), 1);  // seeks work for writes too
  // The file is now 11 bytes ("hEllo world"), so -5 from the end lands at position 11 - 5 = 6,
  // where "world" starts. The zeroed 16-byte buffer keeps the 5 bytes read terminated for
  // std::string.
  EXPECT_EQ(seekFileHandle(f, -5, SeekOrigin::End), 6);
  char buffer[16] = {};
  EXPECT_EQ(readFileHandle(f, buffer, sizeof buffer), 5);
  EXPECT_EQ(std::string(buffer), "world");
  EXPECT_EQ(readFileHandle(f, buffer, sizeof buffer), 0);  // end of file
  // A position before the start is refused with -1 and is not clamped to 0.
  EXPECT_EQ(seekFileHandle(f, -1, SeekOrigin::Begin), -1);
  closeFileHandle(f);
  EXPECT_EQ(readFile("a.txt"), "hEllo world");

  // Open-always creates a missing file; create-always truncates.
  f = openFileHandle(path("new.txt"), FileOpen::OpenAlways);
  ASSERT_NE(f, kInvalidFile);
  EXPECT_EQ(fileHandleSize(f), 0);
  closeFileHandle(f);
  // CreateAlways on the existing 11-byte file brings it back to size 0.
  f = openFileHandle(path("a.txt"), FileOpen::CreateAlways);
  ASSERT_NE(f, kInvalidFile);
  EXPECT_EQ(fileHandleSize(f), 0);
  // Descriptors never leak into started programs.
  EXPECT_TRUE(::fcntl(f, F_GETFD) & FD_CLOEXEC);
  closeFileHandle(f);

  // Read-only handles refuse writes; folders are not files.
  f = openFileHandle(path("a.txt"), FileOpen::ReadExisting);
  ASSERT_NE(f, kInvalidFile);
  EXPECT_EQ(writeFileHandle(f, "x", 1), -1);
  closeFileHandle(f);
  // Opening a folder as a file fails, and errno tells why.
  EXPECT_EQ(openFileHandle(dir_, FileOpen::ReadExisting), kInvalidFile);
  EXPECT_EQ(errno, EISDIR);
  // Calls on kInvalidFile report -1 instead of acting on a descriptor.
  EXPECT_EQ(seekFileHandle(kInvalidFile, 0, SeekOrigin::Begin), -1);
  EXPECT_EQ(fileHandleSize(kInvalidFile), -1);
}

TEST_F(FileTest, BackslashesAreReadAsSlashes) {
  // Only separators change; every other character passes through untouched.
  EXPECT_EQ(toNativePath("logs\\sub\\ornixd.log"), "logs/sub/ornixd.log");
  ASSERT_TRUE(createDirectory(path("logs")));
  writeFile("logs/x.txt", "x");
  std::string windowsStyle = dir_ + "logs\\x.txt";
  EXPECT_TRUE(fileExists(windowsStyle));
  EXPECT_EQ(readFile("logs\\x.txt"), "x");
  EXPECT_TRUE(moveFile(windowsStyle, dir_ + "logs\\y.txt", false));
  EXPECT_TRUE(deleteFile(dir_ + "logs\\y.txt"));
  // The trailing backslash becomes a trailing slash, which removal still accepts.
  EXPECT_TRUE(removeDirectory(dir_ + "logs\\"));
}

TEST_F(FileTest, PositionsAndSizesBeyondFourGigabytes) {
  // A sparse file: only the last byte is written.
  const int64_t far = (int64_t{5} << 30) + 123;
  FileHandle f = openFileHandle(path("big"), FileOpen::CreateAlways);
  ASSERT_NE(f, kInvalidFile);
  EXPECT_EQ(seekFileHandle(f, far, SeekOrigin::Begin), far);
  ASSERT_EQ(writeFileHandle(f, "z", 1), 1);
  EXPECT_EQ(fileHandleSize(f), far + 1);
  EXPECT_EQ(seekFileHandle(f, 0, SeekOrigin::Current), far + 1);
  EXPECT_EQ(seekFileHandle(f, -1, SeekOrigin::Current), far);
  char c = 0;
  EXPECT_EQ(readFileHandle(f, &c, 1), 1);
  EXPECT_EQ(c, 'z');
  // Going back far + 1 bytes from an end at far + 1 lands exactly at 0.
  EXPECT_EQ(seekFileHandle(f, -(far + 1), SeekOrigin::End), 0);
  closeFileHandle(f);
}

TEST_F(FileTest, WriteTimeRoundTripInFileTimeUnits) {
  writeFile("t", "data");
  FileHandle f = openFileHandle(path("t"), FileOpen::OpenAlways);
  ASSERT_NE(f, kInvalidFile);
  struct stat before;
  ASSERT_EQ(::fstat(f, &before), 0);

  // 2001-02-03 04:05:06.7890123 UTC, to the 100 ns.
  const uint64_t stamp = unixToFileTime(981173106, 789012300);
  ASSERT_TRUE(setFileHandleWriteTime(f, stamp));
  uint64_t creation = 0, lastWrite = 0;
  ASSERT_TRUE(getFileHandleTimes(f, &creation, &lastWrite));
  EXPECT_EQ(lastWrite, stamp);
  EXPECT_NE(creation, 0u);
  // Both outputs may be null; the call still succeeds on a valid handle.
  EXPECT_TRUE(getFileHandleTimes(f, nullptr, nullptr));

  // The access time is left alone.
  struct stat after;
  ASSERT_EQ(::fstat(f, &after), 0);
  EXPECT_EQ(after.st_atim.tv_sec, before.st_atim.tv_sec);
  EXPECT_EQ(after.st_atim.tv_nsec, before.st_atim.tv_nsec);
  closeFileHandle(f);
  EXPECT_FALSE(setFileHandleWriteTime(kInvalidFile, stamp));
  EXPECT_FALSE(getFileHandleTimes(kInvalidFile, &creation, &lastWrite));
}

TEST(FileTimeTest, Conversions) {
  struct Case {
    int64_t seconds;
    uint32_t nanoseconds;
    uint64_t fileTime;
  };
  const Case cases[] = {
      {0, 0, 116444736000000000ull},                    // 1970-01-01
      {-11644473600, 0, 0},                             // 1601-01-01
      {981173106, 789012300, 126256467067890123ull},    // 2001-02-03 04:05:06.7890123
      {4102444800, 100, 157469184000000001ull},         // 2100-01-01, one tick
  };
  for (const Case& c : cases) {
    EXPECT_EQ(unixToFileTime(c.seconds, c.nanoseconds), c.fileTime) << c.seconds;
    // ns starts at 1, so the check proves fileTimeToUnix writes it, even when the expected value
    // is 0.
    uint32_t ns = 1;
    EXPECT_EQ(fileTimeToUnix(c.fileTime, &ns), c.seconds);
    EXPECT_EQ(ns, c.nanoseconds);
  }
  EXPECT_EQ(unixToFileTime(-11644473601, 0), 0u);  // before 1601: clamped

  const uint64_t now = getSystemTimeAsFileTime();
  // This overload takes no nanoseconds output. Two seconds of slack covers a second boundary
  // between the two clock reads.
  const int64_t unixNow = fileTimeToUnix(now);
  EXPECT_LE(std::abs(unixNow - static_cast<int64_t>(::time(nullptr))), 2);
}

TEST(LocalTimeTest, MatchesTheCLibrary) {
  // The precise clock, not time(): that one reads a coarse clock that may trail by a tick.
  const auto realNow = [] {
    timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    return now.tv_sec;
  };
  // Bracketing the call between two reads of the clock means that, when both reads agree,
  // getLocalTime must have seen that same second.
  time_t before = realNow();
  LocalTime t = getLocalTime();
  time_t after = realNow();
  struct tm expected;
  ::localtime_r(&before, &expected);
  // The skip comes after localtime_r but before any check, so a boundary that falls mid-test never
  // reports a false failure.
  if (before != after) GTEST_SKIP() << "the second changed during the test";
  EXPECT_EQ(t.year, expected.tm_year + 1900);
  EXPECT_EQ(t.month, expected.tm_mon + 1);
  EXPECT_EQ(t.day, expected.tm_mday);
  EXPECT_EQ(t.dayOfWeek, expected.tm_wday);
  EXPECT_EQ(t.hour, expected.tm_hour);
  EXPECT_EQ(t.minute, expected.tm_min);
  EXPECT_EQ(t.second, expected.tm_sec);
  EXPECT_GE(t.milliseconds, 0);
  EXPECT_LT(t.milliseconds, 1000);
}

TEST_F(FileTest, MoveWithAndWithoutReplace) {
  struct Case {
    bool targetExists;
    bool replace;
    bool moved;
  };
  const Case cases[] = {
      {false, false, true},
      {false, true, true},
      {true, false, false},
      {true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "target exists " << c.targetExists << ", replace " << c.replace);
    // Each case rebuilds its starting state. The source is rewritten, any target is deleted (the
    // result is ignored when there is none), and the target is made only when the case asks for
    // it.
    writeFile("from", "new");
    deleteFile(path("to"));
    if (c.targetExists) writeFile("to", "old");
    EXPECT_EQ(moveFile(path("from"), path("to"), c.replace), c.moved);
    // A refused move must leave an existing target as "old". With no target and no move, the file
    // is reported as "<missing>".
    EXPECT_EQ(readFile("to"), c.moved ? "new" : c.targetExists ? "old" : "<missing>");
    EXPECT_EQ(fileExists(path("from")), !c.moved);  // a refused move loses nothing
  }
  EXPECT_FALSE(moveFile(path("missing"), path("to"), true));
}

TEST_F(FileTest, FoldersAndAttributes) {
  EXPECT_EQ(getFileAttributes(path("missing")), kInvalidFileAttributes);
  EXPECT_FALSE(fileExists(path("missing")));

  ASSERT_TRUE(createDirectory(path("d")));
  EXPECT_FALSE(createDirectory(path("d")));          // exists
  // Only the last level is made; a missing parent fails the call.
  EXPECT_FALSE(createDirectory(path("x/y")));        // one level only
  writeFile("d/f", "x");
  writeFile("ro", "x");
  // Permission bits alone drive the attributes: 0444 reads as read-only, and a 0555 folder carries
  // both the directory and read-only flags. TearDown has to undo these modes.
  ASSERT_EQ(::chmod(path("ro").c_str(), 0444), 0);
  ASSERT_TRUE(createDirectory(path("rodir")));
  ASSERT_EQ(::chmod(path("rodir").c_str(), 0555), 0);

  struct Case {
    const char* name;
    uint32_t attributes;
  };
  const Case cases[] = {
      {"d", kFileAttributeDirectory},
      {"d/f", kFileAttributeNormal},
      {"ro", kFileAttributeReadOnly},
      {"rodir", kFileAttributeDirectory | kFileAttributeReadOnly},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(getFileAttributes(path(c.name)), c.attributes) << c.name;
    EXPECT_TRUE(fileExists(path(c.name))) << c.name;
  }

  EXPECT_FALSE(removeDirectory(path("d")));  // not empty
  EXPECT_FALSE(deleteFile(path("d")));       // a folder is not a file
  EXPECT_TRUE(deleteFile(path("d/f")));
  // A second delete fails because the file is already gone.
  EXPECT_FALSE(deleteFile(path("d/f")));
  EXPECT_TRUE(removeDirectory(path("d")));
  EXPECT_FALSE(fileExists(path("d")));
}

}  // namespace
}  // namespace plat
