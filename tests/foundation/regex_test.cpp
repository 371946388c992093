// Regular-expression wrapper: vector sizing, error text, recompiling, caseless flag and
// the match offsets.
#include "foundation/regex.h"

#include <gtest/gtest.h>

#include <string>

namespace ornix {
namespace {

std::string group(const CompiledRegex& regex, const char* subject, int index) {
  int start = regex.matchVector[2 * index], end = regex.matchVector[2 * index + 1];
  return start < 0 ? std::string("<unset>") : std::string(subject + start, subject + end);
}

TEST(Regex, VectorIsSizedForTheGroups) {
  struct Case {
    const char* pattern;
    int size;
  } cases[] = {{"abc", 3}, {"(a)(b)(c)", 12}, {"(?:a)(b)", 6}, {"((a)|(b))*", 12}};
  for (const Case& c : cases) {
    CompiledRegex regex;
    char error[kRegexErrorTextSize] = "stale";
    ASSERT_EQ(compileRegex(c.pattern, "", error, &regex), 0) << c.pattern;
    EXPECT_STREQ(error, "");
    EXPECT_NE(regex.compiled, nullptr);
    EXPECT_NE(regex.matchVector, nullptr);
    EXPECT_EQ(regex.vectorSize, c.size) << c.pattern;
    releaseRegex(&regex);
    EXPECT_EQ(regex.compiled, nullptr);
    EXPECT_EQ(regex.matchVector, nullptr);
    EXPECT_EQ(regex.vectorSize, 0);
  }
}

TEST(Regex, CompileErrorsGiveThePositionAndMessage) {
  CompiledRegex regex;
  EXPECT_EQ(compileRegex("(ab", nullptr, nullptr, &regex), 1);  // no error buffer is fine
  char error[kRegexErrorTextSize];
  ASSERT_EQ(compileRegex("ab(cd", nullptr, error, &regex), 1);
  EXPECT_STREQ(error, "Regular expression error at character 5: missing closing parenthesis");
  EXPECT_EQ(regex.compiled, nullptr);
  EXPECT_EQ(regex.vectorSize, 0);
  EXPECT_EQ(matchRegex(&regex, "abcd", -1), kRegexFailed);

  // A failed compile also drops what an earlier one held.
  ASSERT_EQ(compileRegex("(x)", "", error, &regex), 0);
  ASSERT_EQ(compileRegex("[x", "", error, &regex), 1);
  EXPECT_EQ(regex.compiled, nullptr);
  EXPECT_EQ(regex.matchVector, nullptr);
  EXPECT_NE(std::string(error).find("Regular expression error at character 2: "), std::string::npos) << error;
}

TEST(Regex, MatchesFillTheOffsetPairs) {
  // The identification line pattern: caseless, first match anywhere, an unset trailing group.
  CompiledRegex regex;
  ASSERT_EQ(compileRegex("SSH-([0-9]+)[.]([0-9]+)-([^ $]+)[ ]?([^$]+)?", "i", nullptr, &regex), 0);
  EXPECT_EQ(regex.vectorSize, 15);
  const char* line = "xx ssh-2.0-OpenSSH_9.2";
  ASSERT_EQ(matchRegex(&regex, line, -1), 4);
  EXPECT_EQ(regex.matchVector[0], 3);
  EXPECT_EQ(group(regex, line, 1), "2");
  EXPECT_EQ(group(regex, line, 2), "0");
  EXPECT_EQ(group(regex, line, 3), "OpenSSH_9.2");
  EXPECT_EQ(group(regex, line, 4), "<unset>");

  const char* withComment = "SSH-1.99-Client comment here";
  ASSERT_EQ(matchRegex(&regex, withComment, -1), 5);
  EXPECT_EQ(group(regex, withComment, 4), "comment here");
  // Only the given length counts.
  EXPECT_EQ(matchRegex(&regex, withComment, 4), kRegexNoMatch);
  EXPECT_EQ(matchRegex(&regex, "HTTP/1.1", -1), kRegexNoMatch);

  // Recompiling into the same record without "i" makes case count.
  ASSERT_EQ(compileRegex("SSH-([0-9]+)", "", nullptr, &regex), 0);
  EXPECT_EQ(regex.vectorSize, 6);
  EXPECT_EQ(matchRegex(&regex, "ssh-2", -1), kRegexNoMatch);
  EXPECT_EQ(matchRegex(&regex, "SSH-2", -1), 2);
  releaseRegex(&regex);
  releaseRegex(&regex);  // twice is harmless
}

}  // namespace
}  // namespace ornix
