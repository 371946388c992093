// Who a custom or anonymous account's shell runs as: each account its own uid,
// the same for the same configuration, never one the machine or another
// account uses; and the named shell user refused where it would be root.
#include "server/shell/shell_identity.h"

#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "foundation/config_model.h"

namespace ornix {
namespace {

uid_t firstFree(const std::string& key, std::set<uid_t> taken = {}) {
  return probeShellUid(key, [&](uid_t uid) { return taken.count(uid) > 0; });
}

TEST(ShellIdentityTest, ProbingStaysInTheRangeAndSkipsWhatIsTaken) {
  const uid_t place = firstFree("account\nDemo\nbob");
  EXPECT_EQ(firstFree("account\nDemo\nbob"), place) << "the same key must give the same uid";
  EXPECT_GE(place, kShellUidBase);
  EXPECT_LT(place, kShellUidBase + kShellUidSpan);
  const uid_t next = place + 1 == kShellUidBase + kShellUidSpan ? kShellUidBase : place + 1;
  EXPECT_EQ(firstFree("account\nDemo\nbob", {place}), next);
  EXPECT_EQ(probeShellUid("account\nDemo\nbob", [](uid_t) { return true; }), kNoShellUid);
}

TEST(ShellIdentityTest, SubordinateRangesAreReadAndBadLinesSkipped) {
  const std::string path = std::filesystem::temp_directory_path() / ("ornix-subuid-" + std::to_string(getpid()));
  std::ofstream(path) << "alice:100000:65536\n1001:1879048192:10\nbroken line\nbob:x:5\ncarol:7:\n";
  const std::vector<IdRange> ranges = readSubordinateRanges(path.c_str());
  std::filesystem::remove(path);
  ASSERT_EQ(ranges.size(), 2u);
  EXPECT_EQ(ranges[0].first, 100000u);
  EXPECT_EQ(ranges[0].count, 65536u);
  EXPECT_EQ(ranges[1].first, 1879048192u);
  EXPECT_EQ(ranges[1].count, 10u);
  EXPECT_TRUE(readSubordinateRanges("/nonexistent/subuid").empty());
}

// Two custom domains, a slave of the first, and a system-account domain.
struct Configuration {
  DomainRoot root;
  Domain* first;
  Domain* slave;
  Domain* second;
  Configuration() {
    first = addDomain(&root, "Demo FTP", 1, "127.0.0.1", 2121, 15);
    slave = addDomain(&root, "Demo SSH", 1, "127.0.0.1", 2222, 12);
    slave->isSlave = 1;
    slave->master = first;
    second = addDomain(&root, "Other", 1, "127.0.0.1", 2323, 16);
    Domain* system = addDomain(&root, "System", 1, "127.0.0.1", 2424, 16);
    setAccountKind(system, AccountKindWindows);
    for (const char* name : {"bob", "carol", "dave"}) {
      addAccount(first, name, "", "/tmp", 0xF7);
      addAccount(second, name, "", "/tmp", 0xF7);
    }
  }
};

TEST(ShellIdentityTest, EveryAccountOfAConfigurationGetsItsOwnStableUid) {
  Configuration one, two;
  std::set<uid_t> seen;
  int accounts = 0;
  for (Domain* domain : {one.first, one.second}) {
    for (Account* a = domain->accounts.first; a; a = a->next, ++accounts) {
      const uid_t uid = accountShellUid(domain, a);
      EXPECT_NE(uid, kNoShellUid) << a->name;
      EXPECT_GE(uid, kShellUidBase) << a->name;
      seen.insert(uid);
      // The same account of an identical configuration (a restart) keeps its uid.
      EXPECT_EQ(accountShellUid(one.slave, a), uid) << "asked through any domain of the configuration";
    }
    const uid_t anonymous = accountShellUid(domain, getAnonymousAccount(domain));
    seen.insert(anonymous);
    ++accounts;
  }
  EXPECT_EQ(static_cast<int>(seen.size()), accounts) << "two accounts share a uid";
  EXPECT_EQ(accountShellUid(two.first, findAccount(two.first, "carol")),
            accountShellUid(one.first, findAccount(one.slave, "carol")));
  // An account of another configuration has no uid here.
  EXPECT_EQ(accountShellUid(one.first, findAccount(two.first, "bob")), kNoShellUid);
}

TEST(ShellIdentityTest, AccountsWhoseUidsCollideAreKeptApart) {
  // These two names share their place in the range: the first in key order
  // keeps it, the other takes the next uid, whichever was configured first.
  for (const auto& order : {std::pair{"user41844", "user36499"}, std::pair{"user36499", "user41844"}}) {
    DomainRoot root;
    Domain* domain = addDomain(&root, "Demo", 1, "127.0.0.1", 2121, 15);
    addAccount(domain, order.first, "", "/tmp", 0xF7);
    addAccount(domain, order.second, "", "/tmp", 0xF7);
    const uid_t place = firstFree("account\nDemo\nuser36499");
    ASSERT_EQ(firstFree("account\nDemo\nuser41844"), place);
    const uid_t first = accountShellUid(domain, findAccount(domain, "user36499"));
    const uid_t second = accountShellUid(domain, findAccount(domain, "user41844"));
    EXPECT_GE(first, place);
    EXPECT_GT(second, first) << "the collision was not resolved in key order";
  }
}

TEST(ShellIdentityTest, NamedShellUserIsRefusedWhenItWouldBeRootOrIsUnknown) {
  if (geteuid() != 0) GTEST_SKIP() << "only a server running as root changes the shell's user";
  // A user other than root whose primary group is root's, where the machine has one.
  std::string rootGroupUser;
  setpwent();
  while (const passwd* entry = getpwent()) {
    if (entry->pw_uid != 0 && entry->pw_gid == 0) {
      rootGroupUser = entry->pw_name;
      break;
    }
  }
  endpwent();
  const struct Case {
    std::string user;
    const char* cause;
  } cases[] = {
      {"root", "refused: uid 0"},
      {"no-such-user-ornix", "refused: no such user"},
      {rootGroupUser, "refused: primary group 0"},
  };
  for (const Case& c : cases) {
    if (c.user.empty()) continue;
    setenv(kShellUserVariable, c.user.c_str(), 1);
    ShellIdentity identity;
    std::string failure;
    EXPECT_FALSE(customShellIdentity("/tmp", "bob", kNoShellUid, &identity, &failure)) << c.user;
    EXPECT_NE(failure.find(c.cause), std::string::npos) << c.user << ": " << failure;
  }
  setenv(kShellUserVariable, "nobody", 1);
  ShellIdentity identity;
  std::string failure;
  ASSERT_TRUE(customShellIdentity("/tmp", "bob", kShellUidBase, &identity, &failure)) << failure;
  EXPECT_EQ(identity.user, "nobody (uid 65534)");
  unsetenv(kShellUserVariable);
  ASSERT_TRUE(customShellIdentity("/tmp", "bob", kShellUidBase + 7, &identity, &failure)) << failure;
  EXPECT_EQ(identity.uid, kShellUidBase + 7);
  EXPECT_EQ(identity.gid, kShellUidBase + 7);
  EXPECT_TRUE(identity.groups.empty());
}

}  // namespace
}  // namespace ornix
