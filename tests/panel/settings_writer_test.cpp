// The settings file writer: exact bytes, round trip through the reader, the
// backup, and failures that must leave the old file alone.
#include "panel/settings_writer.h"


#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "panel_test_support.h"
#include "tests/foundation/temp_folder.h"

namespace ornix {
namespace {

namespace fs = std::filesystem;

template <size_t N>
void setText(char (&field)[N], const std::string& text) {
  ASSERT_LT(text.size(), N);
  std::memcpy(field, text.c_str(), text.size() + 1);
}

class SettingsWriterTest : public test::TempFolderTest {
 protected:
  void SetUp() override {
    TempFolderTest::SetUp();
    path_ = folder_ / "ornixd.cfg";
    initSettingsRecord(&record_);
    setText(record_.logFolder, "/opt/ornix/logs");
  }

  // Every line of the written file, without its CR LF; fails on any other line end.
  std::vector<std::string> writtenLines() {
    std::string text = paneltest::readFile(path_);
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2)
      lines.push_back(text.substr(start, end - start));
    EXPECT_EQ(start, text.size()) << "text after the last CR LF";
    for (const std::string& line : lines) EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos);
    return lines;
  }

  // What a file holds besides path_ (temporary files must not be left behind).
  std::vector<std::string> otherFiles() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder_))
      if (entry.path() != path_) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path path_;
  SettingsRecord record_;
};

TEST_F(SettingsWriterTest, DefaultsGiveTheExactFile) {
  ASSERT_EQ(writeSettingsFile(path_.c_str(), &record_), 0);
  EXPECT_EQ(paneltest::readFile(path_),
            "FTPSERVSCPCONF+!~*#$\r\n"
            "0\r\n0\r\n\r\n\r\n\r\n\r\n80\r\n\r\n0\r\n\r\n0\r\n\r\n8080\r\n0\r\n\r\n"
            "/opt/ornix/logs\r\n1\r\n1\r\n200000\r\n");
  EXPECT_TRUE(otherFiles().empty()) << "no backup without an old file, no temporary file left";
}

TEST_F(SettingsWriterTest, HexadecimalLinesAreLowercaseWithoutPrefix) {
  struct Case {
    uint32_t value;
    const char* text;
  } cases[] = {{0, "0"}, {4194304, "400000"}, {305419896, "12345678"}, {0xABCDEF, "abcdef"}, {0xFFFFFFFF, "ffffffff"}};
  for (const Case& c : cases) {
    record_.rollOverSize = c.value;    // line 19
    record_.carriedNumberC = c.value;  // line 11
    record_.carriedNumberB = c.value;  // line 14
    ASSERT_EQ(writeSettingsFile(path_.c_str(), &record_), 0);
    std::vector<std::string> lines = writtenLines();
    ASSERT_EQ(lines.size(), 20u);
    EXPECT_EQ(lines[11], c.text);
    EXPECT_EQ(lines[14], c.text);
    EXPECT_EQ(lines[19], c.text);
  }
}

TEST_F(SettingsWriterTest, EveryFieldReadsBackIncludingFullWidthTexts) {
  record_.startMode = 1;
  record_.carriedNumberA = 4294967295u;
  setText(record_.carriedTextA, std::string(390, 'a'));
  setText(record_.carriedTextB, std::string(390, 'b'));
  record_.carriedPortA = 21;
  record_.carriedSwitch = 7;
  setText(record_.carriedAddress, std::string(391, 'c'));
  record_.carriedNumberC = 0xDEADBEEF;
  record_.carriedPortB = 65535;
  record_.carriedNumberB = 0x12345678;
  setText(record_.carriedTextC, "text C with spaces and \xC3\xA9");
  setText(record_.logFolder, std::string(370, 'l') + "/logs/\xC3\xA9t\xC3\xA9");
  record_.logOn = 0;
  record_.rollOverOn = 0;
  record_.rollOverSize = 4194304;
  ASSERT_EQ(writeSettingsFile(path_.c_str(), &record_), 0);

  std::vector<std::string> lines = writtenLines();
  ASSERT_EQ(lines.size(), 20u);
  EXPECT_EQ(lines[3].size(), 390u);
  EXPECT_EQ(lines[10].size(), 391u);

  SettingsRecord back;
  initSettingsRecord(&back);
  ASSERT_EQ(readSettingsFile(path_.c_str(), &back), 0);
  paneltest::expectSameSettings(back, record_);
}

TEST_F(SettingsWriterTest, ReservedLinesAreWrittenEmpty) {
  paneltest::writeFile(path_,
           "FTPSERVSCPCONF+!~*#$\r\n1\r\n2\r\ntext\r\nfour\r\nfive\r\nsix\r\n80\r\neight\r\n0\r\n\r\n0\r\ntwelve\r\n");
  SettingsRecord read;
  initSettingsRecord(&read);
  readSettingsFile(path_.c_str(), &read);
  ASSERT_EQ(writeSettingsFile(path_.c_str(), &read), 0);
  std::vector<std::string> lines = writtenLines();
  ASSERT_EQ(lines.size(), 20u);
  for (int reserved : {4, 6, 8, 12}) EXPECT_EQ(lines[reserved], "") << "line " << reserved;
  EXPECT_EQ(lines[3], "text");
  EXPECT_EQ(lines[5], "five");
}

TEST_F(SettingsWriterTest, EachSaveKeepsThePreviousFileAsTheOneBackup) {
  paneltest::writeFile(path_, "hand-written\r\n");
  for (uint32_t mode : {1u, 0u, 1u}) {
    const std::string before = paneltest::readFile(path_);
    record_.startMode = mode;
    ASSERT_EQ(writeSettingsFile(path_.c_str(), &record_), 0);
    EXPECT_EQ(paneltest::readFile(path_.string() + ".bak"), before);
    EXPECT_EQ(writtenLines().at(1), std::to_string(mode));
    EXPECT_EQ(otherFiles(), std::vector<std::string>{"ornixd.cfg.bak"});
  }
}

TEST_F(SettingsWriterTest, UnwritablePlacesFailAndChangeNothing) {
  // Tests run as root, so rights do not stop the writer: a missing folder and
  // a folder in the file's place do.
  fs::path missing = folder_ / "no-such-folder" / "ornixd.cfg";
  EXPECT_EQ(writeSettingsFile(missing.c_str(), &record_), 1);
  EXPECT_FALSE(fs::exists(missing.parent_path()));

  fs::create_directory(path_);
  paneltest::writeFile(path_ / "inside", "kept");
  EXPECT_EQ(writeSettingsFile(path_.c_str(), &record_), 1);
  EXPECT_TRUE(fs::is_directory(path_));
  EXPECT_EQ(paneltest::readFile(path_ / "inside"), "kept");
  EXPECT_TRUE(otherFiles().empty());

  EXPECT_EQ(writeSettingsFile("", &record_), 1);
  EXPECT_EQ(writeSettingsFile(nullptr, &record_), 1);
  EXPECT_EQ(writeSettingsFile((std::string(390, 'p')).c_str(), &record_), 1) << "no room for the temporary name";
}

TEST_F(SettingsWriterTest, FailedWriteLeavesTheOldFileAndNoLeftovers) {
  paneltest::writeFile(path_, "old settings\r\n");
  setText(record_.carriedTextA, std::string(390, 'a'));
  int result = 0;
  {
    paneltest::FileSizeLimit limit(100);  // the writes past 100 bytes fail
    ASSERT_TRUE(limit.set());
    result = writeSettingsFile(path_.c_str(), &record_);
  }

  EXPECT_EQ(result, 1);
  EXPECT_EQ(paneltest::readFile(path_), "old settings\r\n");
  EXPECT_TRUE(otherFiles().empty()) << "neither a backup nor the temporary file";
}

TEST_F(SettingsWriterTest, ValuesThatWouldSplitALineAreRefused) {
  paneltest::writeFile(path_, "old settings\r\n");
  struct Case {
    char* field;
    size_t size;
  } fields[] = {{record_.carriedTextA, sizeof record_.carriedTextA},
                {record_.carriedTextB, sizeof record_.carriedTextB},
                {record_.carriedAddress, sizeof record_.carriedAddress},
                {record_.carriedTextC, sizeof record_.carriedTextC},
                {record_.logFolder, sizeof record_.logFolder}};
  for (const Case& field : fields) {
    for (char bad : {'\r', '\n', '\x1c', '\x1d'}) {
      SettingsRecord saved = record_;
      std::snprintf(field.field, field.size, "/logs%cnext", bad);
      EXPECT_FALSE(isSettingsTextWritable(field.field));
      EXPECT_EQ(writeSettingsFile(path_.c_str(), &record_), 1) << "byte " << int(bad);
      record_ = saved;
    }
  }
  EXPECT_EQ(paneltest::readFile(path_), "old settings\r\n");
  EXPECT_TRUE(otherFiles().empty());

  for (const char* good : {"", "/var/log/ornix", "C:/logs", "tab\there", "\xC3\xA9t\xC3\xA9", "\x1e\x1f"})
    EXPECT_TRUE(isSettingsTextWritable(good)) << good;
  EXPECT_FALSE(isSettingsTextWritable(nullptr));
}

}  // namespace
}  // namespace ornix
