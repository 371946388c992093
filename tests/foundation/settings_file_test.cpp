/*
 * Tests reading the settings file: setDefaultSettings fills a SettingsRecord, then
 * readSettingsFile finds the marker line and copies up to 19 following lines into fields by
 * position, leaving fields that get no line at their defaults. The fixture writes each content to
 * ornixd.cfg in a temporary folder and reads it back into a freshly defaulted record. Cases cover
 * missing or marker-less files, short and repeated blocks, line endings, length limits, hex fields
 * and reserved lines, and parseUnsigned32 is checked alone against 32-bit strtoul behaviour.
 */
#include "foundation/settings_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/system.h"
#include "temp_folder.h"

namespace ornix {
namespace {

namespace fs = std::filesystem;

// Matched without regard to case, but only at the very start of a line; a blank before it means no
// block is found.
const std::string kMarker = "FTPSERVSCPCONF+!~*#$";

// The 19 value lines of a block, joined with CR LF; index 0 is line 1.
std::string block(const std::vector<std::string>& lines) {
  // Each value line ends in CR LF, the marker line included.
  std::string s = kMarker + "\r\n";
  for (const auto& l : lines) s += l + "\r\n";
  return s;
}

const std::vector<std::string> kAllSet = {
    "1", "2", "text a", "", "text b", "", "21", "", "1", "127.0.0.1",
    "1a", "", "2121", "ff", "text c", "/var/log/ornix", "0", "0", "400000"};

class SettingsFileTest : public test::TempFolderTest {
 protected:
  void SetUp() override {
    TempFolderTest::SetUp();
    path_ = (folder_ / "ornixd.cfg").string();
  }

  // No content means no file at all; the old file is removed first so each case starts clean.
  SettingsRecord read(const std::optional<std::string>& content) {
    fs::remove(path_);
    if (content) std::ofstream(path_, std::ios::binary) << *content;
    SettingsRecord r;
    r.carriedPortA = 1;  // proves setDefaultSettings resets everything
    setDefaultSettings(&r);
    // A missing file or one without a marker still gives 0; only the record shows whether anything
    // was read.
    EXPECT_EQ(readSettingsFile(path_.c_str(), &r), 0);
    return r;
  }

  std::string path_;
};

// logFolder is left out because its default depends on where the program lives.
void expectDefaultsExceptLogFolder(const SettingsRecord& r) {
  EXPECT_EQ(r.startMode, 0u);
  EXPECT_EQ(r.carriedNumberA, 0u);
  EXPECT_STREQ(r.carriedTextA, "");
  EXPECT_STREQ(r.carriedTextB, "");
  EXPECT_EQ(r.carriedPortA, 80u);
  EXPECT_EQ(r.carriedSwitch, 0u);
  EXPECT_STREQ(r.carriedAddress, "");
  EXPECT_EQ(r.carriedPortB, 8080u);
  EXPECT_STREQ(r.carriedTextC, "");
  EXPECT_EQ(r.logOn, 1u);
  EXPECT_EQ(r.rollOverOn, 1u);
  EXPECT_EQ(r.rollOverSize, 0x200000u);
  EXPECT_EQ(r.carriedNumberB, 0u);
  EXPECT_EQ(r.carriedNumberC, 0u);
}

TEST_F(SettingsFileTest, DefaultsWhenNothingIsRead) {
  // The default log folder is the program folder followed by "logs", so it must be absolute.
  const std::string defaultFolder = plat::programFolder() + "logs";
  ASSERT_EQ(defaultFolder.front(), '/');
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"no file", std::nullopt},
      {"empty file", ""},
      {"no marker", "1\r\n2\r\nx\r\n"},
      {"marker with a blank before it", " " + block(kAllSet)},
      {"marker only", kMarker},
  };
  for (const auto& [name, content] : cases) {
    SCOPED_TRACE(name);
    SettingsRecord r = read(content);
    expectDefaultsExceptLogFolder(r);
    EXPECT_EQ(r.logFolder, defaultFolder);
  }
}

TEST_F(SettingsFileTest, EveryLineGoesToItsField) {
  SettingsRecord r = read(block(kAllSet));
  EXPECT_EQ(r.startMode, 1u);
  EXPECT_EQ(r.carriedNumberA, 2u);
  EXPECT_STREQ(r.carriedTextA, "text a");
  EXPECT_STREQ(r.carriedTextB, "text b");
  EXPECT_EQ(r.carriedPortA, 21u);
  EXPECT_EQ(r.carriedSwitch, 1u);
  EXPECT_STREQ(r.carriedAddress, "127.0.0.1");
  EXPECT_EQ(r.carriedNumberC, 0x1au);
  EXPECT_EQ(r.carriedPortB, 2121u);
  EXPECT_EQ(r.carriedNumberB, 0xffu);
  EXPECT_STREQ(r.carriedTextC, "text c");
  EXPECT_STREQ(r.logFolder, "/var/log/ornix");
  EXPECT_EQ(r.logOn, 0u);
  EXPECT_EQ(r.rollOverOn, 0u);
  EXPECT_EQ(r.rollOverSize, 0x400000u);
}

TEST_F(SettingsFileTest, FileShapes) {
  using Check = std::function<void(const SettingsRecord&)>;
  // Copies the lines and replaces the one with the given 1-based number.
  auto with = [](std::vector<std::string> lines, int lineNo, std::string value) {
    lines[lineNo - 1] = std::move(value);
    return lines;
  };
  const std::string folder395(395, 'f');
  struct Case {
    const char* name;
    std::string content;
    Check check;
  };
  const Case cases[] = {
      {"lowercase marker", "ftpservscpconf+!~*#$\r\n7\r\n", [](auto& r) { EXPECT_EQ(r.startMode, 7u); }},
      {"text before the marker is ignored", "5\r\n6\r\n" + block({"7"}),
       [](auto& r) { EXPECT_EQ(r.startMode, 7u); EXPECT_EQ(r.carriedNumberA, 0u); }},
      {"three lines only", block({"1", "2", "three"}),
       [](auto& r) {
         EXPECT_EQ(r.startMode, 1u);
         EXPECT_EQ(r.carriedNumberA, 2u);
         EXPECT_STREQ(r.carriedTextA, "three");
         EXPECT_EQ(r.carriedPortA, 80u);
         EXPECT_EQ(r.logOn, 1u);
         EXPECT_EQ(r.rollOverSize, 0x200000u);
       }},
      {"second block wins where it has lines", block(kAllSet) + block({"0", "9"}),
       [](auto& r) {
         EXPECT_EQ(r.startMode, 0u);
         EXPECT_EQ(r.carriedNumberA, 9u);
         EXPECT_STREQ(r.carriedTextA, "text a");
         EXPECT_EQ(r.rollOverSize, 0x400000u);
       }},
      {"hex with 0x", block(with(kAllSet, 19, "0x400000")), [](auto& r) { EXPECT_EQ(r.rollOverSize, 4194304u); }},
      {"hex without prefix", block(with(kAllSet, 19, "400000")), [](auto& r) { EXPECT_EQ(r.rollOverSize, 4194304u); }},
      {"folder of 395 cut to 390", block(with(kAllSet, 16, folder395)),
       [&](auto& r) { EXPECT_EQ(std::string(r.logFolder), folder395.substr(0, 390)); EXPECT_EQ(r.logOn, 0u); }},
      {"line over 395 runs on into the next line", block(with(kAllSet, 16, std::string(396, 'g') + "1")),
       [](auto& r) { EXPECT_EQ(std::string(r.logFolder), std::string(390, 'g')); EXPECT_EQ(r.logOn, 1u); }},
      {"address keeps 391", block(with(kAllSet, 10, std::string(395, 'a'))),
       [](auto& r) { EXPECT_EQ(std::string(r.carriedAddress), std::string(391, 'a')); }},
      {"reserved lines are ignored", block(with(with(with(with(kAllSet, 4, "9"), 6, "x"), 8, "9"), 12, "9")),
       [](auto& r) { EXPECT_EQ(r.carriedPortA, 21u); EXPECT_STREQ(r.carriedTextB, "text b"); }},
      {"lines after 19 are ignored", block(kAllSet) + "1\r\n1\r\n1\r\n",
       [](auto& r) { EXPECT_EQ(r.startMode, 1u); EXPECT_EQ(r.logOn, 0u); EXPECT_EQ(r.rollOverSize, 0x400000u); }},
      {"empty log-on line turns logging off", block({"", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", ""}),
       [](auto& r) { EXPECT_EQ(r.logOn, 0u); EXPECT_EQ(r.carriedPortA, 0u); }},
      {"numbers read like 32-bit strtoul", block({"99999999999", "-1", "", "", "", "", "  8021 junk"}),
       [](auto& r) {
         // An empty line sets its field to 0 rather than leaving the default; numbers saturate at
         // 4294967295, "-1" wraps to the same value, and leading blanks and trailing junk are
         // skipped.
         EXPECT_EQ(r.startMode, 4294967295u);
         EXPECT_EQ(r.carriedNumberA, 4294967295u);
         EXPECT_EQ(r.carriedPortA, 8021u);
       }},
      {"backslashes in the log folder read as slashes", block(with(kAllSet, 16, "logs\\old\\")),
       [](auto& r) { EXPECT_STREQ(r.logFolder, "logs/old/"); }},
      {"lf and cr line ends", kMarker + "\n3\r4\n\rt\n", [](auto& r) {
         // CR alone, LF alone and the pair LF CR each end one line, so "\n\r" before "t" does not
         // add an empty line.
         EXPECT_EQ(r.startMode, 3u);
         EXPECT_EQ(r.carriedNumberA, 4u);
         EXPECT_STREQ(r.carriedTextA, "t");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.check(read(c.content));
  }
}

// Negative values wrap modulo 2 to the 32nd power, as "-4294967295" giving 1 shows, while
// magnitudes past 32 bits saturate; base 16 accepts an optional 0x or 0X prefix, and bases below 2
// or above 36 give 0.
TEST(ParseUnsigned32, BehavesLike32BitStrtoul) {
  struct Case {
    const char* text;
    int base;
    uint32_t value;
  };
  const Case cases[] = {
      {"0", 10, 0},
      {"4294967295", 10, 4294967295u},
      {"4294967296", 10, 4294967295u},
      {"123456789012345678901234567890", 10, 4294967295u},
      {"-1", 10, 4294967295u},
      {"-4294967295", 10, 1},
      {"-4294967296", 10, 4294967295u},
      {"-0", 10, 0},
      {"+5", 10, 5},
      {" \t 12", 10, 12},
      {"12abc", 10, 12},
      {"abc", 10, 0},
      {"", 10, 0},
      {"- 5", 10, 0},
      {"0x10", 10, 0},
      {"ff", 16, 255},
      {"0x1F", 16, 31},
      {"0X1f", 16, 31},
      {"  -0x10", 16, 4294967280u},
      {"0x", 16, 0},
      {"0xg", 16, 0},
      {"ffffffff", 16, 4294967295u},
      {"100000000", 16, 4294967295u},
      {"777", 8, 511},
      {"5", 1, 0},
      {"5", 37, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(parseUnsigned32(c.text, c.base), c.value) << '"' << c.text << "\" base " << c.base;
  // A null text gives 0.
  EXPECT_EQ(parseUnsigned32(nullptr, 10), 0u);
}

}  // namespace
}  // namespace ornix
