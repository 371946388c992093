// System accounts: PAM logons (run under pam_wrapper and nss_wrapper with pam_matrix, so
// no real user is touched), access flags from ownership and mode bits, the per-thread
// file-system identity, the user-profile binding and the environment block.
// The access and identity tests need root: they create files of other owners.
#include "foundation/windows_accounts.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <barrier>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/config_model.h"
#include "foundation/path_permissions.h"
#include "pam_wrapper_support.h"
#include "temp_folder.h"

namespace ornix {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kAlice = 2001;
constexpr uid_t kBob = 2002;
constexpr gid_t kShareGroup = 3000;

// ---- helpers ---------------------------------------------------------------------------

using test::writeText;

using test::makeTempFolder;

WindowsToken tokenFor(uid_t uid, gid_t gid, std::vector<gid_t> groups) {
  WindowsToken token;
  token.uid = uid;
  token.gid = gid;
  token.groups = std::move(groups);
  token.name = "user" + std::to_string(uid);
  token.home = "/nonexistent";
  token.shell = "/bin/sh";
  return token;
}

// A folder and a file node under root with owner and mode set exactly.
void makeFolder(const std::string& path, uid_t uid, gid_t gid, mode_t mode) {
  ASSERT_EQ(mkdir(path.c_str(), 0700), 0) << path;
  ASSERT_EQ(chown(path.c_str(), uid, gid), 0) << path;
  ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}
void makeFile(const std::string& path, uid_t uid, gid_t gid, mode_t mode) {
  writeText(path, "x");
  ASSERT_EQ(chown(path.c_str(), uid, gid), 0) << path;
  ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

struct stat statOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st;
}

// Sets an environment value for the life of the scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    const char* old = getenv(name);
    if (old) saved_ = old, had_ = true;
    setenv(name, value, 1);
  }
  ~ScopedEnv() {
    if (had_) setenv(name_.c_str(), saved_.c_str(), 1); else unsetenv(name_.c_str());
  }

 private:
  std::string name_, saved_;
  bool had_ = false;
};

// ---- the PAM world ----------------------------------------------------------------------
// Each PAM test runs itself again in a child process with the wrappers preloaded; the
// parent builds the fake passwd, group, password databases and service files, waits for
// the child (bounded) and removes the world.

constexpr const char* kWorldVariable = "ORNIX_TEST_PAM_WORLD";

bool underWrappers() { return getenv(kWorldVariable) != nullptr; }

class PamLogon : public ::testing::Test {
 protected:
  void SetUp() override {
    if (underWrappers()) {
      world_ = getenv(kWorldVariable);
      return;
    }
    wrappers_ = test::findPamWrappers();
    ASSERT_TRUE(wrappers_.found()) << test::kPamWrappersNeeded;
    const std::string& matrix = wrappers_.matrix;
    world_ = makeTempFolder("pam");
    ASSERT_FALSE(world_.empty());
    ASSERT_EQ(chmod(world_.c_str(), 0755), 0);
    std::string home = world_ + "/home";
    ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((home + "/alice").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((home + "/bob").c_str(), 0755), 0);
    writeText(world_ + "/passwd",
              "alice:x:2001:2001:Alice:" + home + "/alice/:/bin/bash\n"
              "alice2:x:2001:2001:Alice again:" + home + "/alice:/bin/bash\n"
              "bob:x:2002:2002:Bob:" + home + "/bob:/bin/sh\n"
              "carol:x:2003:2003:Carol:" + home + "/carol:/bin/sh\n"
              "root:x:0:0:root:" + home + ":/bin/sh\n");
    writeText(world_ + "/group", "alice:x:2001:\nbob:x:2002:\ncarol:x:2003:\nshare:x:3000:bob\n");
    // Authentication knows every user; the account stage does not know carol (her account
    // is locked), so only pam_acct_mgmt can refuse her. ghost has no passwd entry.
    writeText(world_ + "/authdb",
              "alice:wonderland:ornixd\nalice2:wonderland:ornixd\nbob:builder:ornixd\n"
              "carol:locked1:ornixd\nghost:boo:ornixd\nroot:toor:ornixd\n");
    writeText(world_ + "/acctdb",
              "alice:wonderland:ornixd\nalice2:wonderland:ornixd\nbob:builder:ornixd\n"
              "ghost:boo:ornixd\nroot:toor:ornixd\n");
    // Another service with its own database, and a fallback service that knows nobody.
    writeText(world_ + "/altdb", "alice:looking-glass:ornixd-alt\n");
    writeText(world_ + "/nodb", "");
    std::string services = world_ + "/services";
    ASSERT_EQ(mkdir(services.c_str(), 0755), 0);
    auto service = [&](const char* name, const char* auth, const char* account) {
      writeText(services + "/" + name,
                "auth required " + matrix + " passdb=" + world_ + "/" + auth + "\n" +
                "account required " + matrix + " passdb=" + world_ + "/" + account + "\n");
    };
    service("ornixd", "authdb", "acctdb");
    service("ornixd-alt", "altdb", "altdb");
    service("other", "nodb", "nodb");
    // The default stack behind a module that writes down the client and protocol it is told.
    std::string exec = test::findLibrary("security/pam_exec.so");
    ASSERT_FALSE(exec.empty()) << "pam_exec is needed (package libpam-modules)";
    writeText(world_ + "/origin.sh", "#!/bin/sh\nprintf '%s %s\\n' \"$PAM_RHOST\" \"$PAM_TTY\" >> " + origins() + "\n");
    ASSERT_EQ(chmod((world_ + "/origin.sh").c_str(), 0755), 0);
    std::string passdb = " passdb=" + world_ + "/origindb\n";
    writeText(world_ + "/origindb", "alice:wonderland:ornixd-origin\n");
    writeText(services + "/ornixd-origin", "auth optional " + exec + " quiet " + world_ + "/origin.sh\n" +
                                               "auth required " + matrix + passdb + "account required " + matrix +
                                               passdb);
  }

  void TearDown() override {
    if (!underWrappers() && !world_.empty()) fs::remove_all(world_);
  }

  // In the parent: runs this very test in the wrapped child and checks that it passed;
  // returns true so that the parent's test body ends. In the child: returns false.
  bool ranInWrappedChild() {
    if (underWrappers()) return false;
    test::runTestWrapped(wrappers_, world_, kWorldVariable);
    return true;
  }

  std::string home(const char* user) const { return world_ + "/home/" + user; }
  std::string origins() const { return world_ + "/origins.txt"; }

  std::string world_;
  test::PamWrappers wrappers_;
};

TEST_F(PamLogon, PasswordsDecideAndOneAccountPerUser) {
  if (ranInWrappedChild()) return;
  Domain domain;
  ListForm<Account>* list = getWindowsAccountList(&domain);

  EXPECT_EQ(logonWindowsAccount(&domain, "alice", "wrong"), nullptr);
  EXPECT_EQ(logonWindowsAccount(&domain, "alice", ""), nullptr);
  EXPECT_EQ(logonWindowsAccount(&domain, "nobody-here", "wonderland"), nullptr);
  // Authenticated by PAM but unknown to passwd: no token, no account.
  EXPECT_EQ(logonWindowsAccount(&domain, "ghost", "boo"), nullptr);
  // uid 0 never logs on, whatever PAM would say, and is told apart from a failure.
  bool superuser = false;
  EXPECT_EQ(logonWindowsAccount(&domain, "root", "toor", &superuser), nullptr);
  EXPECT_TRUE(superuser);
  EXPECT_EQ(isSuperuserName("root"), 1);
  EXPECT_EQ(isSuperuserName("alice"), 0);
  EXPECT_EQ(isSuperuserName("nobody-here"), 0);
  EXPECT_EQ(list->count, 0);

  Account* alice = logonWindowsAccount(&domain, "alice", "wonderland", &superuser);
  ASSERT_NE(alice, nullptr);
  EXPECT_FALSE(superuser);
  EXPECT_STREQ(alice->name, "alice");
  EXPECT_STREQ(alice->password, "");
  EXPECT_EQ(std::string(alice->home), home("alice"));  // profile folder, normalised
  ASSERT_NE(alice->logonToken, nullptr);
  EXPECT_EQ(alice->logonToken->uid, kAlice);
  EXPECT_EQ(alice->logonToken->gid, 2001u);
  EXPECT_EQ(alice->logonToken->shell, "/bin/bash");

  Account* bob = logonWindowsAccount(&domain, "bob", "builder");
  ASSERT_NE(bob, nullptr);
  EXPECT_NE(bob, alice);
  ASSERT_NE(bob->logonToken, nullptr);
  const auto& groups = bob->logonToken->groups;
  EXPECT_NE(std::find(groups.begin(), groups.end(), kShareGroup), groups.end());
  EXPECT_NE(std::find(groups.begin(), groups.end(), 2002u), groups.end());

  // The same user again: the first account. A second name of the same uid is a user of
  // its own, with its own name in its shells.
  EXPECT_EQ(logonWindowsAccount(&domain, "alice", "wonderland"), alice);
  Account* alice2 = logonWindowsAccount(&domain, "alice2", "wonderland");
  ASSERT_NE(alice2, nullptr);
  EXPECT_NE(alice2, alice);
  EXPECT_STREQ(alice2->name, "alice2");
  EXPECT_EQ(alice2->logonToken->name, "alice2");
  EXPECT_EQ(alice2->logonToken->uid, kAlice);
  EXPECT_EQ(logonWindowsAccount(&domain, "alice2", "wonderland"), alice2);
  EXPECT_STREQ(alice->name, "alice");
  // Reuse still needs the right password.
  EXPECT_EQ(logonWindowsAccount(&domain, "bob", "wonderland"), nullptr);
  EXPECT_EQ(list->count, 3);

  // A slave's logons live in its master.
  Domain slave;
  slave.isSlave = 1;
  slave.master = &domain;
  EXPECT_EQ(logonWindowsAccount(&slave, "bob", "builder"), bob);
  EXPECT_EQ(slave.windowsAccounts.count, 0);
}

TEST_F(PamLogon, LockedAccountIsRefused) {
  if (ranInWrappedChild()) return;
  Domain domain;
  EXPECT_EQ(logonWindowsAccount(&domain, "carol", "locked1"), nullptr);
  EXPECT_EQ(domain.windowsAccounts.count, 0);
}

TEST_F(PamLogon, ServiceNameIsASetting) {
  if (ranInWrappedChild()) return;
  Domain domain;
  EXPECT_EQ(logonWindowsAccount(&domain, "alice", "looking-glass"), nullptr);
  ScopedEnv service("ORNIX_PAM_SERVICE", "ornixd-alt");
  EXPECT_NE(logonWindowsAccount(&domain, "alice", "looking-glass"), nullptr);
  EXPECT_EQ(logonWindowsAccount(&domain, "alice", "wonderland"), nullptr);
}

TEST_F(PamLogon, SimultaneousFirstLogonsMakeOneAccountAUser) {
  if (ranInWrappedChild()) return;
  Domain domain;
  constexpr int kThreads = 8;
  // The checks run one after another: nss_wrapper's group look-ups are not safe on several
  // threads at once (glibc's are). The adoptions, where accounts are made, race.
  std::vector<WindowsLogonCheck> checks(kThreads);
  for (int i = 0; i < kThreads; ++i)
    ASSERT_EQ(checkWindowsLogon(i % 2 ? "alice" : "alice2", "wonderland", &checks[i]), 1);
  std::vector<Account*> results(kThreads, nullptr);
  std::barrier start(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      results[i] = adoptWindowsAccount(&domain, &checks[i]);
    });
  for (auto& t : threads) t.join();
  ASSERT_NE(results[0], nullptr);
  ASSERT_NE(results[1], nullptr);
  EXPECT_NE(results[0], results[1]);
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(results[i], results[i % 2]);
  EXPECT_EQ(domain.windowsAccounts.count, 2);
}

TEST_F(PamLogon, IdentityIsReadAtEachLogon) {
  if (ranInWrappedChild()) return;
  Domain domain;
  // bob's passwd and group entries as an administrator changes them between his logons.
  struct Step {
    const char* change;
    bool inShare;
    const char* shell;
    const char* home;
  };
  const Step steps[] = {
      {"first logon", true, "/bin/sh", "bob"},
      {"gpasswd -d bob share", false, "/bin/sh", "bob"},
      {"usermod -s nologin", false, "/usr/sbin/nologin", "bob"},
      {"usermod -d", false, "/usr/sbin/nologin", "alice"},
  };
  struct Seen {
    Account* account;
    WindowsToken token;
  };
  std::vector<Seen> seen;
  // nss_wrapper reads a database again when its time stamp moves, a second at the least.
  time_t stamp = time(nullptr);
  auto rewrite = [&](const Step& step) {
    stamp += 2;
    writeText(world_ + "/passwd", "bob:x:2002:2002:Bob:" + home(step.home) + ":" + step.shell + "\n");
    writeText(world_ + "/group", std::string("bob:x:2002:\nshare:x:3000:") + (step.inShare ? "bob" : "") + "\n");
    for (const char* name : {"/passwd", "/group"}) {
      const timespec times[2] = {{stamp, 0}, {stamp, 0}};
      ASSERT_EQ(utimensat(AT_FDCWD, (world_ + name).c_str(), times, 0), 0);
    }
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.change);
    rewrite(step);
    Account* account = logonWindowsAccount(&domain, "bob", "builder");
    ASSERT_NE(account, nullptr);
    ASSERT_NE(account->logonToken, nullptr);
    const WindowsToken& token = *account->logonToken;
    const auto& groups = token.groups;
    EXPECT_EQ(std::find(groups.begin(), groups.end(), kShareGroup) != groups.end(), step.inShare);
    EXPECT_EQ(token.shell, step.shell);
    EXPECT_EQ(std::string(account->home), home(step.home));
    // A new logon is a new identity; sessions on the earlier accounts keep theirs.
    for (const Seen& earlier : seen) {
      EXPECT_NE(account, earlier.account);
      EXPECT_EQ(earlier.account->logonToken->groups, earlier.token.groups);
      EXPECT_EQ(earlier.account->logonToken->shell, earlier.token.shell);
    }
    // Unchanged, the next logon finds the same account.
    EXPECT_EQ(logonWindowsAccount(&domain, "bob", "builder"), account);
    seen.push_back({account, token});
  }
  // Back to the first identity: its account again, none added.
  rewrite(steps[0]);
  EXPECT_EQ(logonWindowsAccount(&domain, "bob", "builder"), seen.front().account);
  EXPECT_EQ(domain.windowsAccounts.count, static_cast<int>(std::size(steps)));
}

TEST_F(PamLogon, UsersWhoSwapUidsKeepTheirNames) {
  if (ranInWrappedChild()) return;
  Domain domain;
  // Everything but the names passes from one user to the other.
  const std::string entries[] = {"x:2001:2001:A user:" + home("alice") + ":/bin/sh\n",
                                 "x:2002:2002:A user:" + home("bob") + ":/bin/sh\n"};
  time_t stamp = time(nullptr);
  auto writePasswd = [&](const std::string& text) {
    stamp += 2;  // nss_wrapper reads a database again when its time stamp moves
    writeText(world_ + "/passwd", text);
    writeText(world_ + "/group", "alice:x:2001:\nbob:x:2002:\n");
    for (const char* name : {"/passwd", "/group"}) {
      const timespec times[2] = {{stamp, 0}, {stamp, 0}};
      ASSERT_EQ(utimensat(AT_FDCWD, (world_ + name).c_str(), times, 0), 0);
    }
  };
  writePasswd("alice:" + entries[0] + "bob:" + entries[1]);
  ASSERT_NE(logonWindowsAccount(&domain, "alice", "wonderland"), nullptr);
  ASSERT_NE(logonWindowsAccount(&domain, "bob", "builder"), nullptr);
  writePasswd("alice:" + entries[1] + "bob:" + entries[0]);
  struct Logon {
    const char* name;
    const char* password;
    uid_t uid;
  };
  for (const Logon& logon : {Logon{"alice", "wonderland", 2002}, Logon{"bob", "builder", 2001}}) {
    SCOPED_TRACE(logon.name);
    Account* account = logonWindowsAccount(&domain, logon.name, logon.password);
    ASSERT_NE(account, nullptr);
    ASSERT_NE(account->logonToken, nullptr);
    EXPECT_STREQ(account->name, logon.name);
    EXPECT_EQ(account->logonToken->name, logon.name);  // a shell's USER and LOGNAME
    EXPECT_EQ(account->logonToken->uid, logon.uid);
  }
  EXPECT_EQ(domain.windowsAccounts.count, 4);
}

TEST_F(PamLogon, PamLearnsTheClientAndProtocol) {
  if (ranInWrappedChild()) return;
  ScopedEnv service("ORNIX_PAM_SERVICE", "ornixd-origin");
  struct Case {
    const char* name;
    const char* password;
    const char* remoteHost;
    const char* terminal;
    int result;
    const char* told;  // what the module saw: "PAM_RHOST PAM_TTY"
  };
  for (const Case& c : {Case{"alice", "wonderland", "192.0.2.7", "ssh", 1, "192.0.2.7 ssh"},
                        Case{"alice", "wrong", "10.1.2.3", "ftp", 0, "10.1.2.3 ftp"},
                        Case{"nobody-here", "guess", "198.51.100.4", "telnet", 0, "198.51.100.4 telnet"},
                        Case{"alice", "wonderland", nullptr, "", 1, " "}}) {
    SCOPED_TRACE(std::string(c.name) + " / " + c.told);
    fs::remove(origins());
    WindowsLogonCheck check;
    EXPECT_EQ(checkWindowsLogon(c.name, c.password, &check, c.remoteHost, c.terminal), c.result);
    std::ifstream in(origins());
    std::string told;
    EXPECT_TRUE(std::getline(in, told)) << "PAM was not asked";
    EXPECT_EQ(told, c.told);
  }
}

TEST_F(PamLogon, NamesPamHashesNoPasswordForAreHashedAgainstADecoy) {
  if (ranInWrappedChild()) return;
  struct Case {
    const char* name;
    const char* password;  // null: a key login
    uint64_t decoys;
  };
  for (const Case& c : {Case{"nobody-here", "guess", 1}, Case{"ghost", "boo", 1}, Case{"root", "toor", 1},
                        Case{"root", "wrong", 1}, Case{"alice", "wrong", 0}, Case{"alice", "wonderland", 0},
                        Case{"nobody-here", nullptr, 0}, Case{"root", nullptr, 0}}) {
    SCOPED_TRACE(std::string(c.name) + " / " + (c.password ? c.password : "(key)"));
    const uint64_t before = decoyHashCount();
    WindowsLogonCheck check;
    checkWindowsLogon(c.name, c.password, &check);
    EXPECT_EQ(decoyHashCount() - before, c.decoys);
  }
}

// ---- access flags ---------------------------------------------------------------------------

class AccessFlags : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to create files of other owners";
    root_ = makeTempFolder("access");
    ASSERT_FALSE(root_.empty());
    ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
    makeFolder(p("own"), kAlice, kAlice, 0755);           // alice's, in a folder she cannot write
    makeFolder(p("pub"), 0, 0, 01777);                    // sticky, everyone writes
    makeFile(p("pub/mine.txt"), kAlice, kAlice, 0644);
    makeFile(p("pub/theirs.txt"), kBob, kBob, 0666);
    makeFile(p("pub/ownerless.txt"), kAlice, kAlice, 0066);  // owner bits decide for the owner
    makeFolder(p("pub/alice"), kAlice, kAlice, 0755);
    makeFolder(p("open"), 0, 0, 0777);                    // not sticky
    makeFile(p("open/theirs.txt"), kBob, kBob, 0666);
    makeFolder(p("ro"), 0, 0, 0755);
    makeFile(p("ro/file"), 0, 0, 0644);
    makeFile(p("ro/secret"), 0, 0, 0600);
    makeFolder(p("shared"), 0, kShareGroup, 0770);
    makeFile(p("shared/doc"), 0, kShareGroup, 0660);
    makeFolder(p("closed"), 0, 0, 0700);
    makeFile(p("closed/open.txt"), 0, 0, 0644);
    ASSERT_EQ(symlink(p("ro/secret").c_str(), p("own/link").c_str()), 0);
    ASSERT_EQ(symlink("/nonexistent-ornix/target", p("own/dangling").c_str()), 0);
  }
  void TearDown() override {
    if (!root_.empty()) fs::remove_all(root_);
  }
  std::string p(const std::string& relative) const { return root_ + "/" + relative; }

  uint32_t flagsFor(const WindowsToken& token, const std::string& path) {
    Account account;
    account.logonToken = std::make_unique<WindowsToken>(token);
    return getWindowsPathPermissions(path.c_str(), &account);
  }

  std::string root_;
};

TEST_F(AccessFlags, FromOwnerGroupAndModeBits) {
  WindowsToken alice = tokenFor(kAlice, kAlice, {kAlice});
  WindowsToken bob = tokenFor(kBob, kBob, {kBob, kShareGroup});
  WindowsToken root = tokenFor(0, 0, {0});
  struct Case {
    const WindowsToken* token;
    const char* path;
    uint32_t flags;
  } cases[] = {
      {&alice, "ro", 0x44},                 // read-only folder
      {&alice, "ro/file", 0x44},
      {&alice, "ro/secret", 0},
      {&root, "ro/secret", 0xF7},           // root reads and writes everything
      {&alice, "own", 0x66},                // writable, but its folder decides removal
      {&alice, "pub/alice", 0xF7},          // modify rights: all together
      {&alice, "pub/mine.txt", 0xF7},
      {&alice, "pub/theirs.txt", 0x66},     // sticky folder: only the owner removes
      {&alice, "open/theirs.txt", 0xF7},    // same file rights without the sticky bit
      {&alice, "pub/ownerless.txt", 0},     // the owner class applies, not "other"
      {&bob, "pub/ownerless.txt", 0x66},
      {&bob, "shared", 0x66},               // through a supplementary group
      {&bob, "shared/doc", 0xF7},
      {&alice, "shared", 0},
      {&alice, "closed/open.txt", 0},       // a folder on the way is not searchable
      {&root, "closed/open.txt", 0xF7},
      {&alice, "own/link", 0},              // a link has its target's rights
      // Paths that do not exist take the rights of their nearest existing folder.
      {&alice, "pub/alice/new.txt", 0xF7},
      {&alice, "pub/alice/new/deeper/x.txt", 0xF7},
      {&alice, "own/upload.bin", 0x66},
      {&alice, "ro/new.txt", 0x44},
      {&alice, "shared/new.txt", 0},
      {&alice, "ro/file/x", 0},             // below a file nothing can be made
      {&alice, "own/dangling", 0},          // never create through a dangling link
      {&alice, "own/dangling/x", 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(flagsFor(*c.token, p(c.path)), c.flags) << c.path << " for uid " << c.token->uid;
}

TEST_F(AccessFlags, BackslashesAndMissingTokens) {
  WindowsToken alice = tokenFor(kAlice, kAlice, {kAlice});
  std::string windows = p("ro/file");
  for (char& c : windows)
    if (c == '/') c = '\\';
  EXPECT_EQ(flagsFor(alice, windows), 0x44u);
  EXPECT_EQ(flagsFor(alice, ""), 0u);

  Account custom;  // no logon token: the system check has nothing to say
  EXPECT_EQ(getWindowsPathPermissions(p("ro/file").c_str(), &custom), 0u);
  EXPECT_EQ(getWindowsPathPermissions(p("ro/file").c_str(), nullptr), 0u);
  // Through the general entry point an account with a token takes this check.
  Account system;
  system.logonToken = std::make_unique<WindowsToken>(alice);
  EXPECT_EQ(getPathPermissions(&system, p("pub/mine.txt").c_str()), 0xF7u);
}

// ---- acting as the account --------------------------------------------------------------

TEST_F(AccessFlags, CreatedObjectsBelongToTheAccount) {
  WindowsToken alice = tokenFor(kAlice, kAlice, {kAlice});
  Account account;
  account.logonToken = std::make_unique<WindowsToken>(alice);
  {
    FileSystemIdentity identity(&account);
    ASSERT_TRUE(identity.active());
    writeText(p("pub/alice/upload.txt"), "data");
    ASSERT_EQ(mkdir(p("pub/alice/made").c_str(), 0755), 0);
    EXPECT_EQ(createDirectoryPath(p("pub/alice/a/b/c").c_str()), 0);
    // The kernel now checks the user's rights: no file in a folder she may only read.
    errno = 0;
    EXPECT_NE(mkdir(p("ro/sneaky").c_str(), 0755), 0);
    EXPECT_EQ(errno, EACCES);
  }
  for (const char* made : {"pub/alice/upload.txt", "pub/alice/made", "pub/alice/a", "pub/alice/a/b/c"}) {
    struct stat st = statOf(p(made));
    EXPECT_EQ(st.st_uid, kAlice) << made;
    EXPECT_EQ(st.st_gid, kAlice) << made;
  }
  // The server's own identity is back.
  ASSERT_EQ(mkdir(p("ro/server").c_str(), 0755), 0);
  EXPECT_EQ(statOf(p("ro/server")).st_uid, 0u);

  // Custom accounts (no token) change nothing.
  Account custom;
  FileSystemIdentity none(&custom);
  EXPECT_FALSE(none.active());
  writeText(p("ro/custom.txt"), "x");
  EXPECT_EQ(statOf(p("ro/custom.txt")).st_uid, 0u);
}

TEST_F(AccessFlags, IdentityIsPerThread) {
  WindowsToken alice = tokenFor(kAlice, kAlice, {kAlice});
  std::barrier sync(2);
  std::thread worker([&] {
    FileSystemIdentity identity(&alice);
    EXPECT_TRUE(identity.active());
    sync.arrive_and_wait();  // the identity is in place
    sync.arrive_and_wait();  // the main thread has created its file
    writeText(p("pub/alice/worker.txt"), "w");
  });
  sync.arrive_and_wait();
  writeText(p("pub/alice/main.txt"), "m");
  sync.arrive_and_wait();
  worker.join();
  EXPECT_EQ(statOf(p("pub/alice/main.txt")).st_uid, 0u);
  EXPECT_EQ(statOf(p("pub/alice/worker.txt")).st_uid, kAlice);
}

// ---- user-profile binding and environment ----------------------------------------------------

TEST(UserenvBinding, ReferenceCountedAndBoundOnlyOnNt) {
  EXPECT_EQ(sizeof(UserenvBinding), 1u);
  int base = userenvReferenceCount();
  ASSERT_EQ(base, 0) << "no binding should outlive its holder between tests";
  {
    UserenvBinding first;
    EXPECT_EQ(isWindowsNT(), 1);
    EXPECT_TRUE(isUserenvBound());
    UserenvBinding second(first);
    EXPECT_EQ(userenvReferenceCount(), 2);
    second.release();
    second.release();  // idempotent
    EXPECT_EQ(userenvReferenceCount(), 1);
    EXPECT_TRUE(isUserenvBound());
  }  // second's destructor drops nothing more
  EXPECT_EQ(userenvReferenceCount(), 0);
  EXPECT_FALSE(isUserenvBound());

  ScopedEnv road("ORNIX_PLATFORM", "9x");
  EXPECT_EQ(isWindowsNT(), 0);
  UserenvBinding binding;
  EXPECT_EQ(userenvReferenceCount(), 1);
  EXPECT_FALSE(isUserenvBound());
  WindowsToken token = tokenFor(kAlice, kAlice, {kAlice});
  EnvironmentBlock block;
  std::string folder;
  EXPECT_FALSE(createEnvironmentBlock(token, &block));
  EXPECT_FALSE(getUserProfileDirectory(token, &folder));
  EXPECT_FALSE(loadUserProfile(token));
}

TEST(UserenvBinding, EnvironmentBlockAndProfileFolder) {
  UserenvBinding binding;
  WindowsToken token = tokenFor(kAlice, kAlice, {kAlice});
  token.name = "alice";
  token.home = "/srv/alice";
  token.shell = "/bin/bash";
  EnvironmentBlock block;
  ASSERT_TRUE(createEnvironmentBlock(token, &block));
  EXPECT_EQ(block.entries, (std::vector<std::string>{"HOME=/srv/alice", "USER=alice", "LOGNAME=alice",
                                                     "SHELL=/bin/bash", std::string("PATH=") + kAccountSearchPath}));
  std::vector<char*> pointers = block.pointers();
  ASSERT_EQ(pointers.size(), 6u);
  EXPECT_STREQ(pointers[1], "USER=alice");
  EXPECT_EQ(pointers[5], nullptr);
  destroyEnvironmentBlock(&block);
  EXPECT_TRUE(block.entries.empty());

  std::string folder;
  EXPECT_TRUE(getUserProfileDirectory(token, &folder));
  EXPECT_EQ(folder, "/srv/alice");
  EXPECT_FALSE(loadUserProfile(token));  // the folder does not exist
  token.home = "/";
  EXPECT_TRUE(loadUserProfile(token));
}

}  // namespace
}  // namespace ornix
