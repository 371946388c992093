// Who a custom or anonymous account's shell runs as: each account its own uid,
// kept for good whatever is added to or removed from the configuration, never
// one the machine, a running process or another account uses; and the named
// shell user refused where it would be root.
#include "server/shell/shell_identity.h"

#include <pwd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "foundation/config_model.h"
#include "server/shell/shell_uid_register.h"

namespace ornix {
namespace {

uid_t firstFree(const std::string& key, std::set<uid_t> taken = {}) {
  return probeShellUid(key, [&](uid_t uid) { return taken.count(uid) > 0; });
}

// The accounts' own uids, each test with a register of its own in a scratch folder.
class AccountUidTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the uid register is root's";
    char path[] = "/tmp/ornix-shell-identity-XXXXXX";
    ASSERT_NE(mkdtemp(path), nullptr);
    scratch_ = path;
    setenv(kShellUidRegisterVariable, (scratch_ + "/register").c_str(), 1);
  }
  void TearDown() override {
    unsetenv(kShellUidRegisterVariable);
    if (!scratch_.empty()) std::filesystem::remove_all(scratch_);
  }
  std::string scratch_;
};

// The account's own uid; kNoShellUid (and the reason as a test failure) when it has none.
uid_t uidOf(const Domain* domain, const Account* account) {
  std::string failure;
  const uid_t uid = accountShellUid(domain, account, &failure);
  EXPECT_NE(uid, kNoShellUid) << failure;
  return uid;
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

TEST_F(AccountUidTest, EveryAccountOfAConfigurationGetsItsOwnStableUid) {
  Configuration one, two;
  std::set<uid_t> seen;
  int accounts = 0;
  for (Domain* domain : {one.first, one.second}) {
    for (Account* a = domain->accounts.first; a; a = a->next, ++accounts) {
      const uid_t uid = uidOf(domain, a);
      EXPECT_GE(uid, kShellUidBase) << a->name;
      seen.insert(uid);
      // The same account of an identical configuration (a restart) keeps its uid.
      EXPECT_EQ(uidOf(one.slave, a), uid) << "asked through any domain of the configuration";
    }
    const uid_t anonymous = uidOf(domain, getAnonymousAccount(domain));
    seen.insert(anonymous);
    ++accounts;
  }
  EXPECT_EQ(static_cast<int>(seen.size()), accounts) << "two accounts share a uid";
  EXPECT_EQ(uidOf(two.first, findAccount(two.first, "carol")), uidOf(one.first, findAccount(one.slave, "carol")));
  // An account of another configuration has no uid here.
  std::string failure;
  EXPECT_EQ(accountShellUid(one.first, findAccount(two.first, "bob"), &failure), kNoShellUid);
  EXPECT_EQ(failure, "not an account of the configuration");
}

TEST_F(AccountUidTest, AccountsWhoseUidsCollideAreKeptApart) {
  // These two names share their place in the range: the first to ask keeps
  // it, the other takes the next uid, whichever was configured first.
  for (const auto& order : {std::pair{"user41844", "user36499"}, std::pair{"user36499", "user41844"}}) {
    DomainRoot root;
    Domain* domain = addDomain(&root, "Demo", 1, "127.0.0.1", 2121, 15);
    addAccount(domain, order.first, "", "/tmp", 0xF7);
    addAccount(domain, order.second, "", "/tmp", 0xF7);
    const uid_t place = firstFree("account\nDemo\nuser36499");
    ASSERT_EQ(firstFree("account\nDemo\nuser41844"), place);
    const uid_t first = uidOf(domain, findAccount(domain, "user36499"));
    const uid_t second = uidOf(domain, findAccount(domain, "user41844"));
    EXPECT_GE(first, place);
    EXPECT_GT(second, first) << "the collision was not resolved";
  }
}

TEST_F(AccountUidTest, UidsStayWithTheirAccountsWhateverIsAddedOrRemoved) {
  // "a113a18e" sorts before "demo" and hashes to the same place in domain "Demo FTP".
  const uid_t demoPlace = firstFree("account\nDemo FTP\ndemo");
  ASSERT_EQ(firstFree("account\nDemo FTP\na113a18e"), demoPlace);
  // Each stage is the server restarted with another configuration; its accounts ask in the order given.
  const std::vector<std::vector<const char*>> stages = {
      {"demo", "carol"},
      {"a113a18e", "carol"},          // demo deleted, a newcomer that collides with it
      {"a113a18e", "demo", "carol"},  // demo back, after the newcomer
      {"zed", "carol", "a113a18e", "demo"},
  };
  std::map<std::string, uid_t> given;
  std::set<uid_t> seen;
  for (size_t stage = 0; stage < stages.size(); ++stage) {
    DomainRoot root;
    Domain* domain = addDomain(&root, "Demo FTP", 1, "127.0.0.1", 2121, 15);
    for (const char* name : stages[stage]) addAccount(domain, name, "", "/tmp", 0xF7);
    for (const char* name : stages[stage]) {
      const uid_t uid = uidOf(domain, findAccount(domain, name));
      if (given.emplace(name, uid).second) {
        EXPECT_TRUE(seen.insert(uid).second) << name << " was given a uid already given, at stage " << stage;
      } else {
        EXPECT_EQ(uid, given[name]) << name << " moved at stage " << stage;
      }
    }
  }
  EXPECT_EQ(given["demo"], demoPlace);
}

TEST_F(AccountUidTest, TwinDomainsOfOneNameGiveNoUidToTheAccountsTheyBothHold) {
  // The configuration accepts two master domains of one name; the register knows domains by name only.
  DomainRoot root;
  Domain* one = addDomain(&root, "Twin", 1, "127.0.0.1", 2121, 16);
  Domain* two = addDomain(&root, "Twin", 1, "127.0.0.1", 2122, 16);
  Domain* slave = addDomain(&root, "Twin", 1, "127.0.0.1", 2123, 16);  // one's slave, named alike: no twin
  slave->isSlave = 1;
  slave->master = one;
  Domain* other = addDomain(&root, "twin", 1, "127.0.0.1", 2124, 16);  // another name
  for (Domain* d : {one, two, other}) addAccount(d, "bob", "", "/tmp", 0xF7);
  addAccount(one, "carol", "", "/tmp", 0xF7);
  one->anonymous.enabled = two->anonymous.enabled = 1;
  const std::string bobClash = "two domains named Twin hold account bob, which would share a uid";
  const std::string anonymousClash = "two domains named Twin hold an anonymous account, which would share a uid";
  const struct Case {
    const char* name;
    Domain* domain;
    const Account* account;
    std::string failure;  // empty: a uid of its own
  } cases[] = {
      {"bob of the first", one, findAccount(one, "bob"), bobClash},
      {"bob of the second", two, findAccount(two, "bob"), bobClash},
      {"bob through the slave", slave, findAccount(slave, "bob"), bobClash},
      {"anonymous of the first", one, getAnonymousAccount(one), anonymousClash},
      {"carol, in one of them only", one, findAccount(one, "carol"), ""},
      {"bob of the other name", other, findAccount(other, "bob"), ""},
  };
  std::set<uid_t> given;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string failure;
    const uid_t uid = accountShellUid(c.domain, c.account, &failure);
    EXPECT_EQ(failure, c.failure);
    EXPECT_EQ(uid == kNoShellUid, !c.failure.empty());
    if (uid != kNoShellUid) {
      EXPECT_TRUE(given.insert(uid).second) << "a uid given twice";
    }
  }
  // Once the second domain's anonymous account is off, the first's is alone of its kind.
  two->anonymous.enabled = 0;
  EXPECT_NE(uidOf(one, getAnonymousAccount(one)), kNoShellUid);
}

// A child process that holds id as its ids through hold, until stopped; the hold is a system call,
// so that it changes the child alone.
struct IdHolder {
  pid_t pid = -1;
  int release = -1;
  IdHolder(long call, uid_t a, uid_t b, uid_t c) {
    int ready[2], hold[2];
    if (pipe(ready) != 0 || pipe(hold) != 0) return;
    pid = fork();
    if (pid == 0) {
      close(ready[0]);
      close(hold[1]);
      alarm(60);
      char byte = syscall(call, a, b, c) == 0 ? 1 : 0;
      if (write(ready[1], &byte, 1) != 1 || read(hold[0], &byte, 1) < 0) _exit(1);
      _exit(0);
    }
    close(ready[1]);
    close(hold[0]);
    release = hold[1];
    char byte = 0;
    if (read(ready[0], &byte, 1) != 1 || byte != 1) stop();
    close(ready[0]);
  }
  bool holding() const { return pid > 0; }
  void stop() {
    if (release >= 0) close(release);
    release = -1;
    if (pid > 0) waitpid(pid, nullptr, 0);
    pid = -1;
  }
  ~IdHolder() { stop(); }
};

TEST_F(AccountUidTest, AUidOrGidThatARunningProcessHoldsIsPassedOver) {
  DomainRoot root;
  Domain* domain = addDomain(&root, "Processes", 1, "127.0.0.1", 2121, 15);
  const struct Case {
    const char* account;
    long call;
    int which;  // which of the three ids takes the account's place
  } cases[] = {
      {"real-uid", SYS_setresuid, 0},  {"effective-uid", SYS_setresuid, 1}, {"saved-uid", SYS_setresuid, 2},
      {"real-gid", SYS_setresgid, 0},  {"effective-gid", SYS_setresgid, 1}, {"saved-gid", SYS_setresgid, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.account);
    addAccount(domain, c.account, "", "/tmp", 0xF7);
    const uid_t place = firstFree(std::string("account\nProcesses\n") + c.account);
    uid_t ids[3] = {0, 0, 0};
    ids[c.which] = place;
    IdHolder holder(c.call, ids[0], ids[1], ids[2]);
    ASSERT_TRUE(holder.holding());
    const uid_t uid = uidOf(domain, findAccount(domain, c.account));
    EXPECT_NE(uid, place);
    EXPECT_GE(uid, kShellUidBase);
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
