// Client address filter (block list, allow list, off; slaves use their master) with its
// refusal line, and the wildcard matcher.
#include "foundation/address_filter.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/config_model.h"
#include "foundation/log_writer.h"

namespace ornix {
namespace {

// Each row gives text, pattern and expected result. Star takes any run including none, and
// question mark exactly one character. Brackets form a set with ranges and a leading ! for
// negation; a ] first in a set is literal, as is a trailing -. Backslash makes the next character
// literal. An unclosed bracket or a pattern ending in a backslash never matches, and letters
// compare by case.
TEST(MatchWildcard, Table) {
  struct Case {
    const char* text;
    const char* pattern;
    int match;
  } cases[] = {
      {"abc", "a*c", 1},      {"abc", "a?c", 1},       {"abc", "[a-c]bc", 1},  {"abc", "[!x]bc", 1},
      {"abc", "ab\\c", 1},    {"abc", "ab", 0},        {"abc", "[!a]bc", 0},   {"abc", "a[bc", 0},
      {"", "*", 1},           {"", "?", 0},            {"", "", 1},            {"a", "", 0},
      {"abc", "abc", 1},      {"abc", "ABC", 0},       {"abc", "abcd", 0},     {"abcd", "abc", 0},
      {"abc", "*", 1},        {"abc", "***", 1},       {"abc", "*b*", 1},      {"abc", "*x*", 0},
      {"abcbc", "*bc", 1},    {"abcbd", "a*bc", 0},    {"aXbXc", "a*b*c", 1},  {"ab", "ab*", 1},
      {"]", "[]]", 1},        {"a", "[]a]", 1},        {"b", "[!]a]", 1},      {"]", "[!]a]", 0},
      {"-", "[a-]", 1},       {"b", "[a-]", 0},        {"5", "[0-9]", 1},      {"x", "[0-9]", 0},
      {"c", "[a-ce-g]", 1},   {"f", "[a-ce-g]", 1},    {"d", "[a-ce-g]", 0},   {"?", "\\?", 1},
      {"a", "\\?", 0},        {"*", "\\*", 1},         {"ab", "ab\\", 0},      {"a", "[a", 0},
      {"a", "[", 0},          {"192.168.3.20", "192.168.[0-4].*", 1},          {"192.168.5.1", "192.168.[0-4].*", 0},
      {"10.0.0.7", "10.0.0.?", 1},                     {"10.0.0.17", "10.0.0.?", 0},
  };
  // The streamed message names the failing pair, since all rows run in one test.
  for (const Case& c : cases)
    EXPECT_EQ(matchWildcard(c.text, c.pattern), c.match) << '"' << c.text << "\" vs \"" << c.pattern << '"';
}

// Retrying every star on a mismatch takes exponential time: this pair would
// not finish in the test's lifetime that way.
TEST(MatchWildcard, ManyStarsStayQuick) {
  // 300 letters against forty "*a" pairs: a "b" ending never matches, a "*" ending does, and "?"
  // must take the added "b".
  const std::string text(300, 'a');
  std::string pattern;
  for (int i = 0; i < 40; ++i) pattern += "*a";
  EXPECT_EQ(matchWildcard(text.c_str(), (pattern + "b").c_str()), 0);
  EXPECT_EQ(matchWildcard(text.c_str(), (pattern + "*").c_str()), 1);
  EXPECT_EQ(matchWildcard((text + "b").c_str(), (pattern + "?").c_str()), 1);
}

// One entry per log call, at the same index in all three vectors.
struct Captured {
  std::vector<std::string> lines;
  std::vector<int> levels, flags;
};

// Has the hook callback's shape; userData carries the Captured that the fixture set up.
void capture(const char* text, int level, int flag, uintptr_t userData) {
  auto* out = reinterpret_cast<Captured*>(userData);
  out->lines.push_back(text);
  out->levels.push_back(level);
  out->flags.push_back(flag);
}

// The address comes back in network byte order as inet_pton stores it, the form checkClientAddress
// takes; an invalid text fails the test.
uint32_t ipv4(const char* text) {
  in_addr in{};
  EXPECT_EQ(inet_pton(AF_INET, text, &in), 1) << text;
  return in.s_addr;
}

// Each test's domain sends its log lines through an enabled hook into captured_, so refusals can
// be counted and read.
class AddressFilter : public ::testing::Test {
 protected:
  void SetUp() override {
    hook_.enabled = 1;
    hook_.callback = capture;
    hook_.userData = reinterpret_cast<uintptr_t>(&captured_);
    domain_.logHook = &hook_;
  }
  LogHook hook_;
  Captured captured_;
  Domain domain_;
};

// With the filter off, even a "*" block entry admits, and nothing is logged.
TEST_F(AddressFilter, OffAdmitsEveryone) {
  addBlockedAddress(&domain_, "*");
  domain_.filterEnabled = 0;
  EXPECT_EQ(isAddressAllowed(&domain_, "192.168.1.5"), 1);
  EXPECT_EQ(checkClientAddress(ipv4("127.0.0.1"), &domain_), 1);
  EXPECT_TRUE(captured_.lines.empty());
}

// Mode 1 checks only the block list. Each refusal logs one line at warning level with flag 1;
// admissions log nothing.
TEST_F(AddressFilter, BlockListRefusesMatches) {
  domain_.filterEnabled = 1;
  domain_.filterMode = 1;
  addBlockedAddress(&domain_, "172.16.*");
  addBlockedAddress(&domain_, "192.168.*");
  addAllowedAddress(&domain_, "192.168.1.5");  // not consulted in this mode
  EXPECT_EQ(isAddressInBlockList(&domain_, "192.168.1.5"), 1);
  EXPECT_EQ(isAddressAllowed(&domain_, "192.168.1.5"), 0);
  EXPECT_EQ(isAddressAllowed(&domain_, "10.0.0.1"), 1);

  EXPECT_EQ(checkClientAddress(ipv4("192.168.1.5"), &domain_), 0);
  EXPECT_EQ(checkClientAddress(ipv4("10.0.0.1"), &domain_), 1);
  ASSERT_EQ(captured_.lines.size(), 1u);
  EXPECT_EQ(captured_.lines[0], "Connection from 192.168.1.5 rejected - client IP address is not permitted to connect");
  EXPECT_EQ(captured_.levels[0], LogLevelWarn);
  EXPECT_EQ(captured_.flags[0], 1);
}

// Mode 0 admits only addresses that match the allow list.
TEST_F(AddressFilter, AllowListAdmitsOnlyMatches) {
  domain_.filterEnabled = 1;
  domain_.filterMode = 0;
  // Empty allow list: nobody gets in, and each refusal logs its line.
  EXPECT_EQ(checkClientAddress(ipv4("10.0.0.7"), &domain_), 0);
  EXPECT_EQ(checkClientAddress(ipv4("127.0.0.1"), &domain_), 0);
  EXPECT_EQ(captured_.lines.size(), 2u);

  addAllowedAddress(&domain_, "10.0.0.?");
  addAllowedAddress(&domain_, "192.168.[0-4].*");
  domain_.filterMode = 7;  // any mode but 1 means the allow list
  for (const char* admitted : {"10.0.0.7", "192.168.3.20"}) EXPECT_EQ(isAddressAllowed(&domain_, admitted), 1) << admitted;
  for (const char* refused : {"10.0.0.17", "192.168.5.1"}) EXPECT_EQ(isAddressAllowed(&domain_, refused), 0) << refused;

  // A disabled hook or none at all: refused silently.
  hook_.enabled = 0;
  EXPECT_EQ(checkClientAddress(ipv4("10.0.0.17"), &domain_), 0);
  domain_.logHook = nullptr;
  EXPECT_EQ(checkClientAddress(ipv4("10.0.0.17"), &domain_), 0);
  EXPECT_EQ(captured_.lines.size(), 2u);
}

// The slave's master is itself a slave, so the lookup follows both links to domain_. There, the
// switch, allow list and hook decide, and the slave's own entries change nothing.
TEST_F(AddressFilter, SlaveUsesItsMastersFilter) {
  domain_.filterEnabled = 1;
  domain_.filterMode = 0;
  addAllowedAddress(&domain_, "127.0.0.*");
  Domain middle, slave;
  middle.isSlave = 1;
  middle.master = &domain_;
  slave.isSlave = 1;
  slave.master = &middle;
  slave.filterEnabled = 0;  // the slave's own switches and lists are never consulted
  addAllowedAddress(&slave, "10.*");
  addBlockedAddress(&slave, "127.*");
  EXPECT_EQ(isAddressInAllowList(&slave, "10.1.1.1"), 0);
  EXPECT_EQ(isAddressInBlockList(&slave, "127.0.0.1"), 0);
  EXPECT_EQ(checkClientAddress(ipv4("127.0.0.1"), &slave), 1);
  EXPECT_EQ(checkClientAddress(ipv4("10.1.1.1"), &slave), 0);
  ASSERT_EQ(captured_.lines.size(), 1u);  // through the master's hook
  EXPECT_EQ(captured_.lines[0], "Connection from 10.1.1.1 rejected - client IP address is not permitted to connect");
}

}  // namespace
}  // namespace ornix
