/*
 * Tests BufferedFile, a file record opened by path in read, create or append mode, with a
 * read-ahead line reader, a CR LF line writer, seeks that account for buffered bytes, and
 * roll-over. Roll-over works like this: once writes take currentSize past rollOverSize, the file
 * is rewritten as a notice line plus the whole lines found in at most the last half of the limit,
 * capped at kRollOverKeepMax. The ownerOnly switch keeps files the process makes or owns at 0600.
 * Each test gets a fresh temporary folder, with file_ initialised on path_ in SetUp and released
 * in TearDown. The disk is inspected directly through writeRaw and readRaw.
 */
#include "foundation/buffered_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "temp_folder.h"

namespace ornix {
namespace {

namespace fs = std::filesystem;

// Origin values for seekFile and seekFile64, which take offset and origin in opposite orders.
constexpr int kBegin = 0, kCurrent = 1, kEnd = 2;

class BufferedFileTest : public test::TempFolderTest {
 protected:
  void SetUp() override {
    TempFolderTest::SetUp();
    path_ = (folder_ / "file.txt").string();
    // This only records the path and opens nothing, so ClosedRecordFailsEveryOperation sees a
    // record with no handle.
    initBufferedFile(&file_, path_.c_str());
  }
  void TearDown() override {
    releaseBufferedFile(&file_);
    TempFolderTest::TearDown();
  }

  void writeRaw(const std::string& bytes) {
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  std::string readRaw() {
    std::ifstream in(path_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // A record with no open file holds plat::kInvalidFile.
  bool isOpen() const { return file_.handle != plat::kInvalidFile; }

  std::string path_;
  BufferedFile file_;
};

// Letters cycle, so a cut or shifted piece of text shows up as a wrong letter.
std::string pattern(size_t n) {
  std::string s(n, 0);
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

TEST_F(BufferedFileTest, OpenModes) {
  struct Case {
    const char* name;
    int mode;
    std::optional<std::string> before;  // nullopt: no file
    int result;
    std::optional<std::string> after;   // content right after the open; nullopt: no file
    int appendFlag;
  };
  // Each row removes the file, optionally writes before, then opens and checks the result, handle,
  // appendFlag and content. Modes 0 and 4 lie outside the three modes: they fail and leave the
  // file as it was.
  const Case cases[] = {
      {"read missing", FileModeRead, std::nullopt, -1, std::nullopt, 0},
      {"read existing", FileModeRead, "old", 0, "old", 0},
      {"create missing", FileModeCreate, std::nullopt, 0, "", 0},
      {"create truncates", FileModeCreate, "old", 0, "", 0},
      {"append missing", FileModeAppend, std::nullopt, 0, "", 1},
      {"append keeps", FileModeAppend, "old", 0, "old", 1},
      {"mode 0", 0, "old", -1, "old", 0},
      {"mode 4", 4, "old", -1, "old", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(path_);
    if (c.before) writeRaw(*c.before);
    EXPECT_EQ(openFile(&file_, c.mode), c.result);
    EXPECT_EQ(isOpen(), c.result == 0);
    EXPECT_EQ(file_.appendFlag, c.appendFlag);
    EXPECT_EQ(fs::exists(path_), c.after.has_value());
    if (c.after) {
      EXPECT_EQ(readRaw(), *c.after);
    }
    closeFile(&file_);
  }

  // An empty path fails the open and leaves no handle.
  BufferedFile empty;
  initBufferedFile(&empty, "");
  EXPECT_EQ(openFile(&empty, FileModeCreate), -1);
  EXPECT_EQ(empty.handle, plat::kInvalidFile);
  releaseBufferedFile(&empty);
}

// A second read reports end of file as 0, and both kinds of write return -1 without touching the
// file.
TEST_F(BufferedFileTest, ReadModeRefusesWrites) {
  writeRaw("old");
  ASSERT_EQ(openFile(&file_, FileModeRead), 0);
  char buf[8] = {};
  EXPECT_EQ(readFileBytes(&file_, buf, sizeof buf), 3);
  EXPECT_EQ(readFileBytes(&file_, buf, sizeof buf), 0);
  EXPECT_EQ(writeFileBytes(&file_, "x", 1), -1);
  EXPECT_EQ(writeFileLine(&file_, "x"), -1);
  EXPECT_EQ(readRaw(), "old");
}

// An open with an unknown mode closes the handle left by the earlier open. setFilePath closes it
// too, so the next read open fails on the missing file.
TEST_F(BufferedFileTest, FailedOpenClosesTheOldHandle) {
  writeRaw("old");
  ASSERT_EQ(openFile(&file_, FileModeRead), 0);
  EXPECT_EQ(openFile(&file_, 9), -1);
  EXPECT_FALSE(isOpen());
  ASSERT_EQ(openFile(&file_, FileModeRead), 0);
  EXPECT_EQ(setFilePath(&file_, (folder_ / "missing").c_str()), 0);
  EXPECT_FALSE(isOpen());
  EXPECT_EQ(openFile(&file_, FileModeRead), -1);
}

// On a record never opened, numeric operations report -1, setFileWriteTime reports 0 and
// readFileLine false, and none of them creates the file.
TEST_F(BufferedFileTest, ClosedRecordFailsEveryOperation) {
  char buf[4];
  EXPECT_EQ(readFileBytes(&file_, buf, 4), -1);
  EXPECT_EQ(writeFileBytes(&file_, "x", 1), -1);
  EXPECT_EQ(writeFileLine(&file_, "x"), -1);
  EXPECT_EQ(seekFile(&file_, kBegin, 0), -1);
  EXPECT_EQ(seekFile64(&file_, 0, kBegin), -1);
  EXPECT_EQ(getRemainingBytes(&file_), -1);
  EXPECT_EQ(queryFileSize(&file_), -1);
  EXPECT_EQ(setFileWriteTime(&file_, 0), 0);
  EXPECT_FALSE(readFileLine(&file_, buf, 3));
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(BufferedFileTest, OverlongPathIsRefusedNotCut) {
  // The path cut at 391 characters would name a file in an existing folder.
  fs::path folder = folder_ / std::string(200, 'd') / std::string(150, 'e');
  fs::create_directories(folder);
  std::string cut = (folder / "f").string();
  // cut is kFilePathSize - 1 characters long, the longest path kept whole; longPath adds five
  // more.
  cut += std::string(kFilePathSize - 1 - cut.size(), 'g');
  std::string longPath = cut + "ggggg";
  // A path that is too long is emptied rather than cut, so the open fails and the folder stays
  // empty.
  EXPECT_EQ(setFilePath(&file_, longPath.c_str()), 0);
  EXPECT_EQ(file_.path[0], 0);
  EXPECT_EQ(openFile(&file_, FileModeCreate), -1);
  EXPECT_TRUE(fs::is_empty(folder));

  std::string fits = (folder_ / "f").string();
  fits += std::string(kFilePathSize - 1 - fits.size(), 'g');
  setFilePath(&file_, fits.c_str());
  EXPECT_EQ(std::string(file_.path), fits);
}

// The first write of an append open goes to the end and clears appendFlag; after that, seeks
// decide where writes land. "xy" replaces bytes 0 and 1, then -1 from the end of the 12 bytes
// gives 11, where "Z" replaces "B".
TEST_F(BufferedFileTest, AppendFirstWriteGoesToEndThenSeeksWork) {
  writeRaw("0123456789");
  ASSERT_EQ(openFile(&file_, FileModeAppend), 0);
  EXPECT_EQ(writeFileBytes(&file_, "AB", 2), 2);
  EXPECT_EQ(file_.appendFlag, 0);
  EXPECT_EQ(seekFile(&file_, kBegin, 0), 0);
  EXPECT_EQ(writeFileBytes(&file_, "xy", 2), 2);
  EXPECT_EQ(seekFile64(&file_, -1, kEnd), 11);
  EXPECT_EQ(writeFileBytes(&file_, "Z", 1), 1);
  EXPECT_EQ(readRaw(), "xy23456789AZ");
  EXPECT_EQ(queryFileSize(&file_), 12);
}

TEST_F(BufferedFileTest, WriteFileLineAddsCrLfUnlessTheTextEndsALine) {
  struct Case {
    const char* text;
    std::string written;
    int result;  // the last write's count
  };
  // Text already ending in LF or CR is written alone and its length returned. Otherwise CR LF
  // follows and the result is that second write's 2, empty text included.
  const Case cases[] = {
      {"abc\n", "abc\n", 4},
      {"abc", "abc\r\n", 2},
      {"", "\r\n", 2},
      {"abc\r", "abc\r", 4},
      {"a\r\n", "a\r\n", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_EQ(openFile(&file_, FileModeCreate), 0);
    EXPECT_EQ(writeFileLine(&file_, c.text), c.result);
    EXPECT_EQ(readRaw(), c.written);
    closeFile(&file_);
  }
  ASSERT_EQ(openFile(&file_, FileModeCreate), 0);
  // Null text writes nothing and returns -1.
  EXPECT_EQ(writeFileLine(&file_, nullptr), -1);
  EXPECT_EQ(readRaw(), "");
}

TEST_F(BufferedFileTest, LineReader) {
  struct Case {
    const char* name;
    std::string bytes;
    int limit;
    std::vector<std::string> lines;
  };
  const std::string p400 = pattern(400);
  const std::string a8191(8191, 'a');
  // Unlike the chunk queue, LF followed by CR counts as one line end here, and a line longer than
  // the limit with no end comes out in pieces of the limit.
  const Case cases[] = {
      {"cr cr lf", "a\r\r\nb", 395, {"a", "", "b"}},
      {"lf cr is one end", "a\n\rb", 395, {"a", "b"}},
      {"lf lf", "a\n\nb\n", 395, {"a", "", "b"}},
      {"crlf at end", "a\r\nb\r\n", 395, {"a", "b"}},
      {"empty file", "", 395, {}},
      {"over limit drops one byte", p400 + "\r\nnext", 395, {p400.substr(0, 395), p400.substr(396), "next"}},
      {"no end, longer than limit", pattern(1000), 395,
       {pattern(1000).substr(0, 395), pattern(1000).substr(395, 395), pattern(1000).substr(790)}},
      // A line end as the last byte of a full read-ahead: the look-ahead byte must
      // neither overrun the buffer nor get lost.
      {"cr ends full read-ahead, lf next", a8191 + "\r\nnext", 8191, {a8191, "next"}},
      {"cr ends full read-ahead, other next", a8191 + "\rb\n", 8191, {a8191, "b"}},
      {"lf ends full read-ahead, cr next", a8191 + "\n\rc", 8191, {a8191, "c"}},
      {"cr ends full read-ahead at eof", a8191 + "\r", 8191, {a8191}},
      {"cut line ends full read-ahead", a8191 + "\r\nnext", 8190, {a8191.substr(0, 8190), "", "next"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeRaw(c.bytes);
    ASSERT_EQ(openFile(&file_, FileModeRead), 0);
    std::vector<std::string> got;
    std::vector<char> line(c.limit + 1);  // exactly what the reader may use
    while (readFileLine(&file_, line.data(), c.limit) && got.size() < 10) got.emplace_back(line.data());
    EXPECT_EQ(got, c.lines);
    closeFile(&file_);
  }
}

// The reader has buffered past the first line, yet getRemainingBytes counts from the logical
// position 4: 12 - 4 = 8. A seek drops the read-ahead, so buffered is 0 afterwards. The line from
// 6 is "ef", ending at 10; -1 from there lands on the LF at 9, which reads as an empty line.
TEST_F(BufferedFileTest, PositionAccountsForReadAhead) {
  writeRaw("ab\r\ncdef\r\ngh");
  ASSERT_EQ(openFile(&file_, FileModeRead), 0);
  char line[16];
  ASSERT_TRUE(readFileLine(&file_, line, 15));
  EXPECT_EQ(getRemainingBytes(&file_), 8);
  EXPECT_EQ(seekFile(&file_, kCurrent, 2), 6);  // from the logical position 4
  EXPECT_EQ(file_.buffered, 0);
  ASSERT_TRUE(readFileLine(&file_, line, 15));
  EXPECT_STREQ(line, "ef");
  EXPECT_EQ(seekFile64(&file_, -1, kCurrent), 9);
  ASSERT_TRUE(readFileLine(&file_, line, 15));
  EXPECT_STREQ(line, "");
  ASSERT_TRUE(readFileLine(&file_, line, 15));
  EXPECT_STREQ(line, "gh");
  EXPECT_FALSE(readFileLine(&file_, line, 15));
  EXPECT_EQ(getRemainingBytes(&file_), 0);
  // Seeking before the start fails with -1.
  EXPECT_EQ(seekFile(&file_, kCurrent, -100), -1);
}

TEST_F(BufferedFileTest, WriteTimeIsSet) {
  ASSERT_EQ(openFile(&file_, FileModeCreate), 0);
  // Times are platform file-time values. A nonzero result means success, and the handle then
  // reports exactly that write time.
  const uint64_t t = plat::unixToFileTime(1700000000, 0);
  EXPECT_NE(setFileWriteTime(&file_, t), 0);
  uint64_t creation = 0, lastWrite = 0;
  ASSERT_TRUE(plat::getFileHandleTimes(file_.handle, &creation, &lastWrite));
  EXPECT_EQ(lastWrite, t);
}

const char* const kNotice100 = "Rolled file (rollover size was set to 100 bytes)\r\n";
const char* const kNotice1000 = "Rolled file (rollover size was set to 1000 bytes)\r\n";

// n bytes of numbered ten-byte lines ("00000000\r\n", "00000001\r\n", ...), the
// last one cut when n is not a multiple of ten.
std::string tenByteLines(size_t n) {
  std::string s;
  for (int i = 0; s.size() < n; ++i) {
    char line[16];
    std::snprintf(line, sizeof line, "%08d\r\n", i);
    s += line;
  }
  s.resize(n);
  return s;
}

// A line of n bytes with its CR LF.
std::string lineOf(size_t n) { return std::string(n - 2, 'k') + "\r\n"; }

// Every line of text begins where a line of old began: text is a run of whole lines
// of old (its last one may be unended), so no line was kept cut.
void expectWholeLinesOf(const std::string& text, const std::string& old) {
  // An empty kept part passes without checks.
  if (text.empty()) return;
  ASSERT_GE(old.size(), text.size());
  size_t at = old.size() - text.size();
  EXPECT_EQ(old.compare(at, text.size(), text), 0) << "not the tail of the old content";
  // The byte before the kept part must be a line end, so the part cannot begin in the middle of a
  // line.
  EXPECT_TRUE(at == 0 || old[at - 1] == '\n' || old[at - 1] == '\r') << "kept part starts inside a line: " << text;
}

// A roll happens only when the total written exceeds the limit, counted across writes. Exactly 100
// stays, and 101 rolls whether it comes in one write or three.
TEST_F(BufferedFileTest, RollOverThreshold) {
  struct Case {
    uint32_t limit;
    std::vector<int> writes;
    bool rolls;
  };
  const Case cases[] = {
      {100, {100}, false},
      {100, {101}, true},
      {100, {60, 40}, false},
      {100, {60, 40, 1}, true},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(openFile(&file_, FileModeCreate), 0);
    file_.rollOverSize = c.limit;
    std::string all;
    for (int n : c.writes) {
      // Each part continues the numbering, so all equals one unbroken run of tenByteLines.
      std::string part = tenByteLines(all.size() + n).substr(all.size());
      EXPECT_EQ(writeFileBytes(&file_, part.data(), n), n);
      all += part;
    }
    std::string content = readRaw();
    if (c.rolls) {
      // The last 50 bytes start inside the line at 50; kept from the next line on.
      EXPECT_EQ(content, kNotice100 + all.substr(60));
    } else {
      EXPECT_EQ(content, all);
    }
    // After a roll, currentSize counts the notice plus the kept bytes, and rollOverSize keeps its
    // value.
    EXPECT_EQ(file_.currentSize, content.size());
    EXPECT_EQ(file_.rollOverSize, c.limit);
    closeFile(&file_);
  }
}

TEST_F(BufferedFileTest, RollOverKeepsWholeLinesOfTheTail) {
  // Limit 100 keeps at most the last 50 bytes of 120: the cut lies after the 70 bytes of head.
  struct Case {
    const char* name;
    std::string head;  // 70 bytes
    std::string tail;  // 50 bytes
    std::string kept;
  };
  const std::string rest = lineOf(19) + lineOf(26);
  // A CR at 69 and an LF at 70 form one line end, so the lone LF is not kept. When the tail's
  // first line runs to its end, only the notice remains.
  const Case cases[] = {
      {"cut inside a line", std::string(70, 'h'), "xyz\r\n" + rest, rest},
      {"cut just after a line end", std::string(68, 'h') + "\r\n", lineOf(5) + rest, lineOf(5) + rest},
      {"cut between CR and LF", std::string(69, 'h') + "\r", "\n" + std::string(4, 'k') + rest,
       std::string(4, 'k') + rest},
      {"LF and CR line ends", std::string(70, 'h'), "ab\ncd\r" + std::string(44, 'k'), "cd\r" + std::string(44, 'k')},
      {"last line unended", std::string(70, 'h'), "ab\r\n" + std::string(46, 'k'), std::string(46, 'k')},
      {"one line longer than the kept size", std::string(70, 'h'), std::string(48, 'h') + "\r\n", ""},
      {"one unended line longer than the kept size", std::string(70, 'h'), std::string(50, 'h'), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // 70 + 50 puts the cut at offset 70, the start of tail, in every row.
    ASSERT_EQ(c.head.size() + c.tail.size(), 120u);
    ASSERT_EQ(openFile(&file_, FileModeCreate), 0);
    file_.rollOverSize = 100;
    const std::string old = c.head + c.tail;
    ASSERT_EQ(writeFileBytes(&file_, old.data(), 120), 120);
    const std::string content = readRaw();
    EXPECT_EQ(content, kNotice100 + c.kept);
    expectWholeLinesOf(content.substr(std::strlen(kNotice100)), old);
    EXPECT_EQ(file_.currentSize, content.size());
    closeFile(&file_);
  }
}

TEST_F(BufferedFileTest, RollOverKeepsTheTailAndGoesOn) {
  ASSERT_EQ(openFile(&file_, FileModeCreate), 0);
  file_.rollOverSize = 1000;
  const std::string old = tenByteLines(1001);
  ASSERT_EQ(writeFileBytes(&file_, old.data(), 1001), 1001);
  std::string expected = kNotice1000 + old.substr(510);  // the cut at 501 lies inside the line at 500
  EXPECT_EQ(readRaw(), expected);
  EXPECT_EQ(file_.currentSize, expected.size());
  EXPECT_EQ(static_cast<int64_t>(file_.currentSize), queryFileSize(&file_));

  // Writing continues after the kept bytes, and the next crossing rolls again.
  ASSERT_EQ(writeFileLine(&file_, "more"), 2);
  expected += "more\r\n";
  EXPECT_EQ(readRaw(), expected);
  // The size is chosen so that after this write the file, notice included, ends one byte past the
  // limit, which rolls again.
  const std::string fill = tenByteLines(1000 - expected.size() + 1);
  writeFileBytes(&file_, fill.data(), static_cast<int>(fill.size()));
  expected += fill;
  const std::string content = readRaw();
  ASSERT_EQ(content.compare(0, std::strlen(kNotice1000), kNotice1000), 0);
  const std::string kept = content.substr(std::strlen(kNotice1000));
  // At most half the limit is kept. Since no line in the tail exceeds ten bytes, moving on to the
  // next line start loses fewer than ten.
  EXPECT_LE(kept.size(), 500u);
  EXPECT_GT(kept.size(), 490u);
  expectWholeLinesOf(kept, expected);
}

// The open takes the existing 95 bytes as currentSize, so 95 + 5 reaches exactly 100 with no roll
// and one more byte rolls. The rollOverSize set before the open stays in effect.
TEST_F(BufferedFileTest, AppendOpenTakesTheFileSizeAsCurrentSize) {
  writeRaw(tenByteLines(95));
  file_.rollOverSize = 100;
  ASSERT_EQ(openFile(&file_, FileModeAppend), 0);
  EXPECT_EQ(file_.currentSize, 95u);
  writeFileBytes(&file_, "12345", 5);
  EXPECT_EQ(readRaw(), tenByteLines(95) + "12345");
  writeFileBytes(&file_, "6", 1);
  EXPECT_EQ(readRaw(), kNotice100 + (tenByteLines(95) + "123456").substr(60));
}

// The kept tail is exactly the last kRollOverKeepMax bytes rather than half the limit, and the
// notice prints the limit in decimal.
TEST_F(BufferedFileTest, RollOverKeepsAtMostTheCap) {
  ASSERT_EQ(openFile(&file_, FileModeCreate), 0);
  file_.rollOverSize = 3000000;
  const std::string big = tenByteLines(3000010);
  ASSERT_EQ(writeFileBytes(&file_, big.data(), static_cast<int>(big.size())), 3000010);
  EXPECT_EQ(readRaw(), "Rolled file (rollover size was set to 3000000 bytes)\r\n" + big.substr(big.size() - kRollOverKeepMax));
}

// Sets the umask for a test's lifetime, so a file made with wider modes shows them.
class UmaskGuard {
 public:
  // umask returns the previous mask, which the destructor puts back.
  explicit UmaskGuard(mode_t mask) : saved_(::umask(mask)) {}
  ~UmaskGuard() { ::umask(saved_); }

 private:
  mode_t saved_;
};

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // Only the permission bits are kept; the file type bits are dropped.
  return st.st_mode & 07777;
}

TEST_F(BufferedFileTest, OwnerOnlyFilesAreMadeAndKept0600) {
  UmaskGuard open(0);
  struct Case {
    const char* name;
    bool ownerOnly;
    int mode;
    std::optional<mode_t> before;  // nullopt: no file
    bool otherOwner;               // the existing file belongs to another user
    mode_t after;
  };
  // ownerOnly makes new files 0600 under any open mode and narrows an own file with wider bits to
  // 0600 even on a read open. It leaves an own file that is already narrower, and another user's
  // file, as they are. Without it, the unmasked 0666 shows.
  const Case cases[] = {
      {"created, shared", false, FileModeCreate, std::nullopt, false, 0666},
      {"created", true, FileModeCreate, std::nullopt, false, 0600},
      {"created by an append open", true, FileModeAppend, std::nullopt, false, 0600},
      {"an own 0644 file is narrowed", true, FileModeAppend, 0644, false, 0600},
      {"an own 0666 file is narrowed on a read open", true, FileModeRead, 0666, false, 0600},
      {"an own 0400 file stays", true, FileModeRead, 0400, false, 0400},
      {"a 0644 file stays without ownerOnly", false, FileModeAppend, 0644, false, 0644},
      {"another user's 0644 file stays", true, FileModeAppend, 0644, true, 0644},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(path_);
    if (c.before) {
      writeRaw("old\r\n");
      ASSERT_EQ(::chmod(path_.c_str(), *c.before), 0);
      if (c.otherOwner) {
        if (::geteuid() != 0) continue;  // only root can give a file away
        ASSERT_EQ(::chown(path_.c_str(), 65534, 65534), 0);
      }
    }
    file_.ownerOnly = c.ownerOnly;
    ASSERT_EQ(openFile(&file_, c.mode), 0);
    EXPECT_EQ(modeOf(path_), c.after);
    closeFile(&file_);
  }
}

// The roll-over makes a new 0600 file at path_ holding the notice and the tail of what was just
// written, while the moved file keeps its 0600.
TEST_F(BufferedFileTest, RollOverRecreatesAnOwnerOnlyFile0600) {
  UmaskGuard open(0);
  file_.ownerOnly = true;
  ASSERT_EQ(openFile(&file_, FileModeAppend), 0);
  file_.rollOverSize = 100;
  // Moved aside while open (as a rotation does): the roll-over makes the file anew.
  const std::string moved = (folder_ / "moved.txt").string();
  fs::rename(path_, moved);
  const std::string lines = tenByteLines(101);
  ASSERT_EQ(writeFileBytes(&file_, lines.data(), 101), 101);
  EXPECT_EQ(readRaw(), kNotice100 + lines.substr(60));
  EXPECT_EQ(modeOf(path_), 0600u);
  EXPECT_EQ(modeOf(moved), 0600u);
}

TEST(FormatUnsigned64, Table) {
  struct Case {
    uint64_t value;
    int base;
    const char* text;
  };
  // Bases 2 to 36 use digits, then lowercase letters; bases 1 and 37 give an empty string.
  const Case cases[] = {
      {0, 10, "0"},
      {255, 16, "ff"},
      {UINT64_MAX, 10, "18446744073709551615"},
      {UINT64_MAX, 16, "ffffffffffffffff"},
      {UINT64_MAX, 2, "1111111111111111111111111111111111111111111111111111111111111111"},
      {5, 2, "101"},
      {35, 36, "z"},
      {1234567890, 10, "1234567890"},
      {7, 1, ""},
      {7, 37, ""},
  };
  for (const auto& c : cases) {
    // 65 bytes hold the 64 binary digits of UINT64_MAX plus the NUL, and the '#' fill shows a
    // missing terminator.
    char buf[65];
    std::memset(buf, '#', sizeof buf);
    EXPECT_STREQ(formatUnsigned64(c.value, buf, c.base), c.text) << c.value << " base " << c.base;
  }
}

}  // namespace
}  // namespace ornix
