// The FTP name matcher: what "*" and "?" take, checked against a plain reference, and
// the names and patterns that make a backtracking matcher crawl.
#include "server/ftp/name_pattern.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

namespace ornix {
namespace {

// Whole-name matching by a table of prefixes: slow, plainly right.
bool referenceMatch(const std::string& name, const std::string& pattern) {
  // at[j]: the name's first i bytes match the pattern's first j characters.
  std::vector<char> at(pattern.size() + 1, 0);
  at[0] = 1;
  for (size_t j = 1; j <= pattern.size(); ++j) at[j] = at[j - 1] && pattern[j - 1] == '*';
  for (char byte : name) {
    std::vector<char> next(pattern.size() + 1, 0);
    for (size_t j = 1; j <= pattern.size(); ++j) {
      const char p = pattern[j - 1];
      if (p == '*') {
        next[j] = next[j - 1] || at[j];
      } else {
        next[j] = at[j - 1] && (p == '?' || p == byte);
      }
    }
    at.swap(next);
  }
  return at[pattern.size()];
}

TEST(NamePattern, WildcardsAndLiterals) {
  struct Case {
    std::string pattern;
    std::string name;
    bool matches;
  };
  const std::string longA(255, 'a');
  const Case cases[] = {
      {"*.txt", "a.txt", true},
      {"*.txt", ".txt", true},
      {"*.txt", "a.txt.bak", false},
      {"*.txt", "A.TXT", false},  // case is kept
      {"README.tx?", "README.txt", true},
      {"README.tx?", "README.tx", false},
      {"README.tx?", "README.txtt", false},
      {"?", "", false},
      {"*", "", true},
      {"", "", true},
      {"", "a", false},
      {"**", "anything", true},
      {"a*b*c", "abc", true},
      {"a*b*c", "aXbYbZc", true},
      {"a*b*c", "acb", false},
      {"*ab*ab*", "abab", true},
      {"*ab*ab*", "aab", false},
      {"*aab", "aaab", true},  // the first place tried is not the one that fits
      {"*a?c*", "abdabc", true},
      {"[a]*", "[a]x", true},  // brackets and backslashes are plain characters
      {"a\\*", "a\\zz", true},
      {"*\xC3\xA9*", "caf\xC3\xA9.txt", true},
      {"?" + std::string(254, '?'), longA, true},
      {"*" + std::string(128, 'a') + "b", longA, false},
      {"*" + std::string(128, 'a') + "b", longA + "b", true},
      {"*" + std::string(128, '?') + "b", longA, false},
      {"*" + std::string(100, 'a') + "b*", std::string(150, 'a') + "b" + std::string(10, 'a'), true},
      {"*" + std::string(100, 'a') + "b*", std::string(150, 'a') + "c" + std::string(10, 'a'), false},
      {"*" + std::string(70, '?') + "x*y", std::string(80, 'q') + "x" + "y", true},
      {"*" + std::string(70, '?') + "x*y", std::string(60, 'q') + "xy", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NamePattern(c.pattern).matches(c.name), c.matches) << c.pattern << " / " << c.name;
    EXPECT_EQ(referenceMatch(c.name, c.pattern), c.matches) << "reference: " << c.pattern << " / " << c.name;
  }
}

// Random names and patterns over a small alphabet, so that pieces repeat and overlap:
// every answer is the reference's.
TEST(NamePattern, AgreesWithTheReference) {
  std::mt19937 random(4242);
  auto text = [&](const char* alphabet, size_t alphabetSize, size_t maxLength) {
    std::string out(random() % (maxLength + 1), ' ');
    for (char& ch : out) ch = alphabet[random() % alphabetSize];
    return out;
  };
  for (int i = 0; i < 20000; ++i) {
    // Long pieces now and then, so searches span more than one 64-bit word.
    const bool wide = i % 10 == 0;
    const std::string pattern = text("ab*??", 5, wide ? 200 : 12);
    const std::string name = text("ab", 2, wide ? 300 : 16);
    ASSERT_EQ(NamePattern(pattern).matches(name), referenceMatch(name, pattern)) << pattern << " / " << name;
  }
}

// What made a backtracking matcher take seconds for a folder of long names: each of these
// is done many times over well within a generous bound.
TEST(NamePattern, PathologicalPatternsStayCheap) {
  const std::string longA(255, 'a');
  const std::string patterns[] = {
      "*" + std::string(128, 'a') + "b",  "*" + std::string(128, '?') + "b",
      "*" + std::string(128, 'a') + "b*", "*" + std::string(128, '?') + "b*",
      std::string(60, '*') + "b",         "*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b",
      "a" + std::string(200, '*') + "b",  "*" + std::string(300, 'a') + "*b",
  };
  const auto start = std::chrono::steady_clock::now();
  for (const std::string& pattern : patterns) {
    const NamePattern matcher(pattern);
    for (int i = 0; i < 20000; ++i) ASSERT_FALSE(matcher.matches(longA)) << pattern;
  }
  // A huge name against a piece of a thousand characters: the name is read once.
  const std::string hugeName(1 << 20, 'a');
  EXPECT_FALSE(NamePattern("*" + std::string(1000, 'a') + "b*").matches(hugeName));
  EXPECT_TRUE(NamePattern("*" + std::string(1000, 'a') + "*").matches(hugeName));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
}

}  // namespace
}  // namespace ornix
