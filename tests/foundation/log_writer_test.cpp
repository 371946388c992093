/*
 * Tests the log writer. Each line gets a local-time stamp and a level tag, and control characters
 * are escaped so one message cannot produce several lines. Lines from many threads stay whole,
 * nothing is written outside beginLogging and endLogging, and a file past its rollover size is cut
 * to whole lines after a notice. The fixture opens ornixd.log in append mode in a temporary folder
 * and makes it the active log. logged() returns what a single call added, after matching its stamp
 * against the clock.
 */
#include "foundation/log_writer.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "temp_folder.h"

namespace ornix {
namespace {

namespace fs = std::filesystem;

// Month/day/year hour:minute:second without leading zeros, then a space. Each alternation bounds
// its field, for example month 1 to 12 and hour 0 to 23.
const std::string kStamp =
    R"(([1-9]|1[0-2])/([1-9]|[12][0-9]|3[01])/[0-9]{4} ([0-9]|1[0-9]|2[0-3]):([0-9]|[1-5][0-9]):([0-9]|[1-5][0-9]) )";

std::string stampAt(std::time_t now) {
  std::tm t;
  localtime_r(&now, &t);
  char s[64];
  // Formats with %d so the result has no leading zeros and compares exactly with a written stamp.
  // For example, 7 March at 21:05:07 gives "3/7/<year> 21:5:7 ".
  std::snprintf(s, sizeof s, "%d/%d/%d %d:%d:%d ", t.tm_mon + 1, t.tm_mday, t.tm_year + 1900, t.tm_hour, t.tm_min,
                t.tm_sec);
  return s;
}

class LogWriterTest : public test::TempFolderTest {
 protected:
  void SetUp() override {
    TempFolderTest::SetUp();
    path_ = (folder_ / "ornixd.log").string();
    initBufferedFile(&file_, path_.c_str());
    ASSERT_EQ(openFile(&file_, FileModeAppend), 0);
    beginLogging(&file_);
  }
  void TearDown() override {
    // Logging ends before the file is released, so no later message reaches freed memory.
    endLogging();
    releaseBufferedFile(&file_);
    TempFolderTest::TearDown();
  }
  std::string content() {
    std::ifstream in(path_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Logs one line and returns what it added to the file, with its stamp checked.
  std::string logged(const char* text, int level) {
    // The size before the call marks where the new line starts.
    size_t before = content().size();
    const std::time_t early = std::time(nullptr);
    logMessage(text, level, 0, 0);
    const std::time_t late = std::time(nullptr);
    std::string line = content().substr(before);
    std::smatch m;
    EXPECT_TRUE(std::regex_search(line, m, std::regex("^" + kStamp))) << line;
    std::string stamp = m.str(0);
    // Any second the call spanned (a loaded machine can stretch it over several);
    // time() reads a coarse clock that may trail the writer's by a tick.
    bool inWindow = false;
    for (std::time_t t = early; t <= late + 1 && !inWindow; ++t) inWindow = stamp == stampAt(t);
    EXPECT_TRUE(inWindow) << stamp << " vs " << stampAt(early);
    // Returns the tag, text and line end without the stamp.
    return line.substr(stamp.size());
  }

  std::string path_;
  BufferedFile file_;
};

TEST_F(LogWriterTest, LevelTags) {
  const std::pair<int, const char*> cases[] = {
      {LogLevelNote, "NOTE: "}, {LogLevelWarn, "WARN: "}, {LogLevelError, "ERROR:"},
      {103, "ERROR:"},          {7, "ERROR:"},          {101, "ERROR:"},
  };
  // Levels 1 and 2 give NOTE and WARN. LogLevelError and any other value give "ERROR:", which like
  // the others is six characters wide.
  for (const auto& [level, tag] : cases)
    EXPECT_EQ(logged("FTP server stopped", level), std::string(tag) + "FTP server stopped\r\n") << level;
}

TEST_F(LogWriterTest, LineEndings) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "NOTE: \r\n"},
      {"text\n", "NOTE: text\n"},
      {"text\r", "NOTE: text\r"},
      {"text\r\n", "NOTE: text\r\n"},
  };
  // A text without a line end gets CRLF. A single trailing LF, CR or CRLF is kept as written.
  for (const auto& [text, rest] : cases) EXPECT_EQ(logged(text, 1), rest);
  // A null text is written like an empty one.
  EXPECT_EQ(logged(nullptr, 2), "WARN: \r\n");
}

TEST_F(LogWriterTest, ControlCharactersAreEscaped) {
  const std::pair<const char*, const char*> cases[] = {
      {"USER bob\r\n7/3/2026 21:5:7 NOTE: forged", "USER bob\\x0D\\x0A7/3/2026 21:5:7 NOTE: forged\r\n"},
      {"a\tb\x1b[31m", "a\\x09b\\x1B[31m\r\n"},
      {"del\x7f", "del\\x7F\r\n"},
      {"two\n\n", "two\\x0A\n"},
      {"cr lf cr\r\n\r", "cr lf cr\\x0D\\x0A\r"},
      {"utf-8 \xc3\xa9 stays", "utf-8 \xc3\xa9 stays\r\n"},
  };
  // Bytes below 0x20, and 0x7F, become \x with two upper-case hex digits. Only one final line end
  // survives, so "two\n\n" keeps just its last LF. Bytes above 0x7F pass unchanged.
  for (const auto& [text, rest] : cases) EXPECT_EQ(logged(text, 1), std::string("NOTE: ") + rest);
}

TEST_F(LogWriterTest, NothingIsWrittenWithoutAFile) {
  logMessage("before", 1, 0, 0);
  endLogging();
  EXPECT_EQ(activeLogFile(), nullptr);
  // After endLogging, messages are dropped.
  logMessage("after", 1, 0, 0);
  // Passing no file leaves logging off.
  beginLogging(nullptr);
  logMessage("none", 1, 0, 0);
  std::string all = content();
  EXPECT_NE(all.find("before"), std::string::npos);
  EXPECT_EQ(all.find("after"), std::string::npos);
  EXPECT_EQ(all.find("none"), std::string::npos);
}

TEST_F(LogWriterTest, ConcurrentLinesStayWhole) {
  constexpr int kThreads = 8, kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) {
        std::string text = "thread " + std::to_string(t) + " line " + std::to_string(i);
        // Levels cycle through 1, 2 and 3.
        logMessage(text.c_str(), 1 + i % 3, 0, 0);
      }
    });
  for (auto& th : threads) th.join();

  std::string all = content();
  // kStamp holds six groups, so the message text is group 7.
  std::regex line("^" + kStamp + "(NOTE: |WARN: |ERROR:)(thread [0-9]+ line [0-9]+)$");
  std::set<std::string> texts;
  size_t start = 0, lines = 0;
  // Splits on CRLF, since each whole line must end with it.
  for (size_t end; (end = all.find("\r\n", start)) != std::string::npos; start = end + 2, ++lines) {
    std::smatch m;
    std::string one = all.substr(start, end - start);
    ASSERT_TRUE(std::regex_match(one, m, line)) << one;
    texts.insert(m.str(7));
  }
  // Nothing is left after the last CRLF, so no partial line was written.
  EXPECT_EQ(start, all.size());
  EXPECT_EQ(lines, static_cast<size_t>(kThreads * kLines));
  // Every text is distinct, so no line was lost, merged or written twice.
  EXPECT_EQ(texts.size(), static_cast<size_t>(kThreads * kLines));
}

// Loggers racing the end of the log: after endLogging nothing reaches the file,
// which may then be closed and freed while they go on.
TEST_F(LogWriterTest, LoggersAfterEndLoggingAreHarmless) {
  std::atomic<bool> stop{false};
  std::atomic<long> calls{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      while (!stop) {
        logMessage("busy", 1, 0, 0);
        ++calls;
      }
    });
  while (calls < 200) std::this_thread::yield();
  // Ends logging while four threads are still calling logMessage.
  endLogging();
  uintmax_t size = fs::file_size(path_);
  long seen = calls;
  while (calls < seen + 200) std::this_thread::yield();
  // No byte was added after endLogging.
  EXPECT_EQ(fs::file_size(path_), size);
  // The file's buffers are freed while the loggers keep running.
  releaseBufferedFile(&file_);
  seen = calls;
  while (calls < seen + 200) std::this_thread::yield();
  stop = true;
  for (auto& th : threads) th.join();
  EXPECT_EQ(fs::file_size(path_), size);
  std::string all = content();
  // The file still ends on a whole line.
  EXPECT_EQ(all.substr(all.size() - 2), "\r\n");
}

// The lines of text after the roll-over notice, each of which must begin with its stamp.
void expectStampedLinesAfterNotice(const std::string& text, const std::string& notice) {
  ASSERT_EQ(text.compare(0, notice.size(), notice), 0) << text;
  size_t at = notice.size();
  while (at < text.size()) {
    size_t end = text.find("\r\n", at);
    ASSERT_NE(end, std::string::npos) << "unended line: " << text.substr(at);
    // Filler lines use level 3 and the crossing line level 1, so only ERROR and NOTE tags occur.
    EXPECT_TRUE(std::regex_search(text.substr(at, end - at), std::regex("^" + kStamp + "(NOTE: |ERROR:)")))
        << "line without its stamp: " << text.substr(at, end - at);
    at = end + 2;
  }
}

TEST_F(LogWriterTest, RollOverKeepsWholeStampedLines) {
  // The crossing line's length moves the cut through every place of a line, its
  // line end included; each roll-over keeps whole lines only, the crossing one last.
  const std::string notice = "Rolled file (rollover size was set to 400 bytes)\r\n";
  std::set<char> cutAfter;  // the byte before each cut
  // Each pad value lengthens the crossing line by one byte, moving the cut by one position.
  for (int pad = 0; pad < 48; ++pad) {
    SCOPED_TRACE("pad " + std::to_string(pad));
    closeFile(&file_);
    fs::remove(path_);
    ASSERT_EQ(openFile(&file_, FileModeAppend), 0);
    // Error-level filler until at least 370 bytes, close below the 400-byte limit.
    for (int i = 0; content().size() < 370; ++i) logMessage(("filler line " + std::to_string(i)).c_str(), 3, 0, 0);
    std::string old = content();
    file_.rollOverSize = 400;
    // The writer is told how many bytes the file already holds, so the crossing line pushes it
    // past the limit.
    file_.currentSize = static_cast<uint32_t>(old.size());
    const std::string crossing = "crossing the limit " + std::string(pad, 'p');
    logMessage(crossing.c_str(), 1, 0, 0);

    const std::string all = content();
    expectStampedLinesAfterNotice(all, notice);
    ASSERT_TRUE(all.ends_with("NOTE: " + crossing + "\r\n")) << all;
    // The kept part is the tail of the old lines and the crossing one, from the
    // first line start at or after the cut.
    const std::string kept = all.substr(notice.size());
    // The search starts before the final CRLF, so it finds where the crossing line begins. That
    // line is appended to rebuild the whole text as it stood before the cut.
    old += kept.substr(kept.rfind("\r\n", kept.size() - 3) + 2);
    // The writer keeps at most the last 200 bytes.
    const size_t cut = old.size() - 200;
    cutAfter.insert(old[cut - 1]);
    ASSERT_LE(kept.size(), 200u);
    EXPECT_EQ(old.compare(old.size() - kept.size(), kept.size(), kept), 0);
    const std::string dropped = old.substr(cut, old.size() - kept.size() - cut);
    // The dropped piece is the rest of the line the cut fell in. It is empty only when the cut
    // came right after an LF; otherwise its only LF is its last byte.
    EXPECT_TRUE(dropped.empty() ? old[cut - 1] == '\n' : dropped.find('\n') == dropped.size() - 1) << dropped;
  }
  // Checks that the pads placed the cut after an LF, after a CR, and inside a line.
  EXPECT_TRUE(cutAfter.count('\n') && cutAfter.count('\r') && cutAfter.size() > 2)
      << "the cut never fell on a line end, between CR and LF or inside a line";
}

TEST_F(LogWriterTest, LineLongerThanTheKeptPartIsNotKeptCut) {
  file_.rollOverSize = 400;
  file_.currentSize = 0;
  logMessage("before", 1, 0, 0);
  // With its stamp and tag, this line is longer than the 200 bytes kept, so it is dropped whole
  // rather than cut.
  logMessage(std::string(390, 'w').c_str(), 1, 0, 0);
  const std::string notice = "Rolled file (rollover size was set to 400 bytes)\r\n";
  EXPECT_EQ(content(), notice);
  // Writing continues normally after that roll-over.
  logMessage("after", 1, 0, 0);
  expectStampedLinesAfterNotice(content(), notice);
  EXPECT_TRUE(content().ends_with("NOTE: after\r\n"));
}

// Records the last hook call; count shows whether any call happened.
struct HookCall {
  std::string text;
  int level = 0, flag = 0;
  uintptr_t userData = 0;
  int count = 0;
};
HookCall lastCall;

void recordCall(const char* text, int level, int flag, uintptr_t userData) {
  lastCall.text = text;
  lastCall.level = level;
  lastCall.flag = flag;
  lastCall.userData = userData;
  ++lastCall.count;
}

TEST(LogHook, PassesOnOnlyWhenEnabledAndSet) {
  struct Case {
    int32_t enabled;
    LogCallback callback;
    bool called;
  };
  // The callback runs only when the enabled value is exactly 1 and a callback is set.
  const Case cases[] = {
      {1, recordCall, true},
      {0, recordCall, false},
      {2, recordCall, false},
      {-1, recordCall, false},
      {1, nullptr, false},
  };
  for (const auto& c : cases) {
    lastCall = {};
    LogHook hook{c.enabled, c.callback, 42};
    logThroughHook(&hook, "hello", 103, 1);
    EXPECT_EQ(lastCall.count, c.called ? 1 : 0) << c.enabled;
    if (c.called) {
      EXPECT_EQ(lastCall.text, "hello");
      EXPECT_EQ(lastCall.level, 103);
      EXPECT_EQ(lastCall.flag, 1);
      EXPECT_EQ(lastCall.userData, 42u);
    }
  }
  // A null hook must return without calling anything.
  logThroughHook(nullptr, "x", 1, 0);
}

}  // namespace
}  // namespace ornix
