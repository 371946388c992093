// The login decision shared by every front end: which account results and exactly
// which line (if any) reaches the log. System-account logons run under pam_wrapper and
// nss_wrapper in a re-executed child, so no real user is touched.
#include "server/engine/authentication.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/config_model.h"
#include "foundation/log_writer.h"
#include "foundation/password_hash.h"
#include "platform/sync.h"
#include "server/engine/connection.h"
#include "server/engine/login_checks.h"
#include "ssh/key_record.h"
#include "tests/server/server_test_support.h"
#include "tests/foundation/pam_wrapper_support.h"

namespace ornix {
namespace {

namespace fs = std::filesystem;

// This peer address is passed by login() to authenticateUserFrom. It appears in every expected log
// line except those that take the peer from a Connection.
constexpr const char* kPeer = "10.0.0.9";

// Holds one call of the log hook: the text with the level and flag it was logged at.
struct LoggedLine {
  std::string text;
  int level;
  int flag;
};

// userData carries the address of the fixture's lines_ vector, set in SetUp, so each logged line
// is appended there in order.
void collectLine(const char* text, int level, int flag, uintptr_t userData) {
  reinterpret_cast<std::vector<LoggedLine>*>(userData)->push_back({text, level, flag});
}

using test_support::hashOf;

class Authentication : public ::testing::Test {
 protected:
  void SetUp() override {
    // The hook must be attached to root_ before any login runs, because root_.logHook is the only
    // path from authentication to lines_.
    hook_ = {1, collectLine, reinterpret_cast<uintptr_t>(&lines_)};
    root_.logHook = &hook_;
    domain_ = addDomain(&root_, "main", 1, "", 21, ProtocolFtp);
    // bob and carl share the password "right" and differ only in enabled. The disabled-account
    // case therefore fails on the flag alone.
    Account* bob = addAccount(domain_, "bob", hashOf("right").c_str(), "/srv/bob", 0x44);
    bob->enabled = 1;
    Account* carl = addAccount(domain_, "carl", hashOf("right").c_str(), "/srv/carl", 0x44);
    carl->enabled = 0;
  }
  // Clears any key matcher a test installed, so acceptKeys does not carry over into later tests.
  void TearDown() override { setAccountKeyMatcher(nullptr); }

  // Logs in on the fixture domain unless another is given. The peer is always kPeer.
  Account* login(const char* name, const char* password, KeyRecord* key = nullptr, Domain* domain = nullptr) {
    return authenticateUserFrom(domain ? domain : domain_, name, kPeer, password, key);
  }
  // The only line logged since the last call (empty text when none), then forgets them.
  LoggedLine takeLine() {
    // Each login must log at most one line; a second line fails here before the vector is cleared.
    EXPECT_LE(lines_.size(), 1u);
    LoggedLine line = lines_.empty() ? LoggedLine{"", 0, 0} : lines_.front();
    lines_.clear();
    return line;
  }

  DomainRoot root_;
  LogHook hook_;
  std::vector<LoggedLine> lines_;
  Domain* domain_ = nullptr;
};

TEST_F(Authentication, CustomAndAnonymousLoginsLogExactLines) {
  struct Case {
    const char* name;
    const char* password;
    int anonymous;        // anonymous account enabled
    int domainEnabled;
    const char* account;  // name of the resulting account, "" for anonymous, null for none
    const char* line;     // exact log text, "" for none
    int level;
  };
  // For example, "BoB" reaches bob but is logged as typed, and the prefix "righ" is refused. An
  // unknown name goes to anonymous only when it is enabled, and the guest text is logged only when
  // it looks like an address. With the domain off, nothing is logged.
  const Case cases[] = {
      {"bob", "right", 0, 1, "bob", "Connection from 10.0.0.9 logged into account bob", LogLevelNote},
      {"BoB", "right", 0, 1, "bob", "Connection from 10.0.0.9 logged into account BoB", LogLevelNote},
      {"bob", "wrong", 0, 1, nullptr, "Connection from 10.0.0.9 rejected - bad password for account bob",
       LogLevelWarn},
      {"bob", "righ", 0, 1, nullptr, "Connection from 10.0.0.9 rejected - bad password for account bob",
       LogLevelWarn},
      {"bob", "", 0, 1, nullptr, "Connection from 10.0.0.9 rejected - bad password for account bob", LogLevelWarn},
      {"carl", "right", 1, 1, nullptr, "Connection from 10.0.0.9 rejected - account carl is disabled",
       LogLevelWarn},
      {"zed", "guest@example.org", 1, 1, "",
       "Connection from 10.0.0.9 logged into anonymous account. Guest email was guest@example.org", LogLevelNote},
      // A password typed under a mistyped name must not reach the log.
      {"bobb", "right", 1, 1, "", "Connection from 10.0.0.9 logged into anonymous account. Guest email was ",
       LogLevelNote},
      {"zed", "my secret@x", 1, 1, "", "Connection from 10.0.0.9 logged into anonymous account. Guest email was ",
       LogLevelNote},
      {"", "", 1, 1, "", "Connection from 10.0.0.9 logged into anonymous account. Guest email was ", LogLevelNote},
      {"zed", "guest@example.org", 0, 1, nullptr, "", 0},
      {"bob", "right", 1, 0, nullptr, "", 0},
      {"zed", "guest@example.org", 1, 0, nullptr, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " / " + c.password);
    // Both flags are set on the shared domain on every pass, so no case inherits the previous
    // one's settings.
    domain_->anonymous.enabled = c.anonymous;
    domain_->enabled = c.domainEnabled;
    Account* account = login(c.name, c.password);
    if (!c.account) {
      EXPECT_EQ(account, nullptr);
    } else if (!c.account[0]) {
      // An empty expected name means the domain's own embedded anonymous account, compared by
      // address.
      EXPECT_EQ(account, &domain_->anonymous);
    } else {
      ASSERT_NE(account, nullptr);
      EXPECT_STREQ(account->name, c.account);
    }
    LoggedLine line = takeLine();
    EXPECT_EQ(line.text, c.line);
    // Level and flag are checked only when a line is expected; a silent case leaves both at 0.
    if (c.line[0]) {
      EXPECT_EQ(line.level, c.level);
      EXPECT_EQ(line.flag, 1);
    }
  }
}

TEST_F(Authentication, LongNameIsLoggedWholeAndPeerComesFromTheConnection) {
  // The name is 390 characters long. With anonymous logins off, an unknown name is refused without
  // any log line.
  std::string name(390, 'n');
  EXPECT_EQ(login(name.c_str(), "x"), nullptr);  // anonymous off: silent
  EXPECT_EQ(takeLine().text, "");
  // Adding the account afterwards lets the same long name log in, so the second half checks that
  // it is logged whole.
  Account* longOne = addAccount(domain_, name.c_str(), hashOf("pw").c_str(), "/srv/l", 0x44);
  longOne->enabled = 1;

  // initConnection and releaseConnection bracket the connection's use; the object itself is freed
  // separately with delete.
  auto* connection = new Connection;
  initConnection(connection);
  snprintf(connection->peerAddressText, sizeof connection->peerAddressText, "%s", "127.0.0.7");
  EXPECT_EQ(authenticateUser(domain_, name.c_str(), connection, "pw", nullptr), longOne);
  EXPECT_EQ(takeLine().text, "Connection from 127.0.0.7 logged into account " + name);
  releaseConnection(connection);
  delete connection;
}

// A test matcher that accepts any key, but only for an account whose key file is "/keys/bob.pub".
// The key record is ignored.
int acceptKeys(const char* publicKeyFile, KeyRecord*) { return strcmp(publicKeyFile, "/keys/bob.pub") == 0; }

TEST_F(Authentication, KeyDecidesInsteadOfPassword) {
  KeyRecord* key = keyRecordNew(KeyKindRsa);
  Account* bob = findAccount(domain_, "bob");
  const std::string refused = "Connection from 10.0.0.9 rejected - bad password for account bob";

  // No key check installed yet: every key is refused, the right password does not help.
  snprintf(bob->publicKeyFile, sizeof bob->publicKeyFile, "%s", "/keys/bob.pub");
  // When a key is given the key decides, so even the right password fails while no matcher is
  // installed. The refusal reuses the bad-password line.
  EXPECT_EQ(login("bob", "right", key), nullptr);
  EXPECT_EQ(takeLine().text, refused);

  setAccountKeyMatcher(acceptKeys);
  EXPECT_EQ(login("bob", "", key), bob);
  EXPECT_EQ(takeLine().text, "Connection from 10.0.0.9 logged into account bob");
  // With the key file path cleared, the same key and matcher are refused again.
  bob->publicKeyFile[0] = '\0';
  EXPECT_EQ(login("bob", "", key), nullptr);
  EXPECT_EQ(takeLine().text, refused);
  keyRecordFree(key);
}

// On a connection: a refused password holds the answer back, and a password sent while
// it is held is refused unchecked; a key is refused at once; a login ends the deadline.
TEST_F(Authentication, ConnectionsDelayRefusedPasswordsAndLoginsEndTheDeadline) {
  setAccountKeyMatcher(acceptKeys);
  Account* bob = findAccount(domain_, "bob");
  KeyRecord* key = keyRecordNew(KeyKindRsa);
  auto* connection = new Connection;
  initConnection(connection);
  snprintf(connection->peerAddressText, sizeof connection->peerAddressText, "%s", kPeer);
  // The deadline is copied before the logins. A refused password must leave it unchanged, while a
  // successful login resets it.
  armDeadline(connection, std::chrono::seconds(300));
  const auto deadline = connection->deadline;

  // bob has no key file here, so the key is refused at once and, unlike a bad password, starts no
  // delay.
  EXPECT_EQ(authenticateUser(domain_, "bob", connection, "", key), nullptr);  // no key file
  EXPECT_EQ(takeLine().text, "Connection from 10.0.0.9 rejected - bad password for account bob");
  EXPECT_FALSE(loginDelayRunning(connection));

  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(authenticateUser(domain_, "bob", connection, "wrong", nullptr), nullptr);
  EXPECT_EQ(takeLine().text, "Connection from 10.0.0.9 rejected - bad password for account bob");
  ASSERT_TRUE(loginDelayRunning(connection));
  // The delay is measured from before the call, so its end lies at least kFailedLoginDelay after
  // the refusal.
  EXPECT_GE(connection->loginDelayEnd - before, kFailedLoginDelay);
  EXPECT_EQ(connection->deadline, deadline);
  // While the delay runs, even the right password is refused without being checked, and nothing is
  // logged.
  EXPECT_EQ(authenticateUser(domain_, "bob", connection, "right", nullptr), nullptr);
  EXPECT_EQ(takeLine().text, "");

  connection->loginDelayEnd = {};  // what the worker does when the delay has passed
  EXPECT_EQ(authenticateUser(domain_, "bob", connection, "right", nullptr), bob);
  EXPECT_EQ(takeLine().text, "Connection from 10.0.0.9 logged into account bob");
  EXPECT_FALSE(loginDelayRunning(connection));
  // A login clears the deadline to the default time point and stops the delay.
  EXPECT_EQ(connection->deadline, std::chrono::steady_clock::time_point{});
  releaseConnection(connection);
  delete connection;
  keyRecordFree(key);
}

TEST_F(Authentication, SlaveUsesItsMastersAccountsButItsOwnEnabledFlag) {
  // Port and protocol differ from the master's. The accounts still come from master, so the
  // returned bob is the master's own object.
  Domain* slave = addDomain(&root_, "slave", 1, "", 2222, ProtocolSsh);
  slave->isSlave = 1;
  slave->master = domain_;
  EXPECT_EQ(login("bob", "right", nullptr, slave), findAccount(domain_, "bob"));
  EXPECT_EQ(takeLine().text, "Connection from 10.0.0.9 logged into account bob");
  domain_->anonymous.enabled = 1;
  // Anonymous access follows the master's anonymous account, which is enabled on the master only.
  EXPECT_EQ(login("nobody", "a@b", nullptr, slave), &domain_->anonymous);
  takeLine();
  // Only the slave's own enabled flag is turned off; the master stays enabled, yet the login is
  // refused silently.
  slave->enabled = 0;
  EXPECT_EQ(login("bob", "right", nullptr, slave), nullptr);
  EXPECT_EQ(takeLine().text, "");
}

TEST_F(Authentication, SystemAccountsWithoutPamRoad) {
  // This account kind makes logins check system users instead of the domain's own accounts.
  domain_->accountKind = AccountKindWindows;
  // A key never reaches PAM, where an empty password could pass for a password-less user.
  KeyRecord* key = keyRecordNew(KeyKindRsa);
  // The unknown user with a key is refused with the system-authentication line, without PAM being
  // consulted.
  EXPECT_EQ(login("no-such-user-here", "", key), nullptr);
  EXPECT_EQ(takeLine().text,
            "Connection from 10.0.0.9 rejected - windows authentication failed for user no-such-user-here");
  keyRecordFree(key);

  // The variable is saved and restored by hand here. With "9x", platformId() gives Win9x, as the
  // platform test's cases show, and system logons are refused with their own line.
  const char* saved = getenv("ORNIX_PLATFORM");
  std::string keep = saved ? saved : "";
  setenv("ORNIX_PLATFORM", "9x", 1);
  EXPECT_EQ(login("root", "pw"), nullptr);
  LoggedLine line = takeLine();
  EXPECT_EQ(line.text,
            "Connection from 10.0.0.9 rejected for user root - windows based authentication is not supported on "
            "Windows 95/98/ME");
  EXPECT_EQ(line.level, LogLevelWarn);
  if (saved) setenv("ORNIX_PLATFORM", keep.c_str(), 1); else unsetenv("ORNIX_PLATFORM");
}

// With every check thread busy and every waiting place taken, a machine login is refused
// at once (answered late, as a wrong password is) and logged as what it is, never as a
// failed password; a uid-0 name keeps its own line.
TEST_F(Authentication, FullCheckQueueRefusesWithItsOwnLine) {
  domain_->accountKind = AccountKindWindows;
  std::atomic<bool> open{false};
  std::vector<std::unique_ptr<Connection>> holders;
  auto held = [] {
    auto connection = std::make_unique<Connection>();
    initConnection(connection.get());
    snprintf(connection->peerAddressText, sizeof connection->peerAddressText, "%s", kPeer);
    return connection;
  };
  // Starts kLoginCheckThreads + kLoginCheckQueueLimit checks, each blocked until open is set. This
  // fills every thread and every queue place, so the next check cannot start.
  for (int i = 0; i < kLoginCheckThreads + kLoginCheckQueueLimit; ++i) {
    holders.push_back(held());
    ASSERT_TRUE(startLoginCheck(
        holders.back().get(), [&open] { while (!open) std::this_thread::sleep_for(std::chrono::milliseconds(5)); },
        [](Connection*) { return 0; }));
  }
  // This resume callback is passed so authenticateUser would queue a check; the queue is full, so
  // no check is started.
  const LoginResume resume = [](Connection*, Account*) { return 0; };
  struct Case {
    const char* name;
    const char* line;
  };
  // root is known to be uid 0 from its name alone, so its uid-0 line takes the place of the
  // full-queue line.
  for (const Case& c : {Case{"alice", "Connection from 10.0.0.9 rejected - login of alice refused: too many logins "
                                      "waiting to be checked"},
                        Case{"root", "Connection from 10.0.0.9 rejected - login of root refused: uid 0"}}) {
    SCOPED_TRACE(c.name);
    auto connection = held();
    EXPECT_EQ(authenticateUser(domain_, c.name, connection.get(), "secret", nullptr, resume), nullptr);
    // No check is running, yet the failed-login delay is, so the refusal is answered late, like a
    // wrong password.
    EXPECT_FALSE(loginCheckRunning(connection.get()));
    EXPECT_TRUE(loginDelayRunning(connection.get()));
    const LoggedLine line = takeLine();
    EXPECT_EQ(line.text, c.line);
    EXPECT_EQ(line.level, LogLevelWarn);
    // The connection is released here; the unique_ptr frees the object at the end of the pass.
    releaseConnection(connection.get());
  }
  // Releases the held checks, then waits up to 10 seconds for all of them to end before their
  // connections are released.
  open = true;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  auto anyHeld = [&] {
    for (const auto& connection : holders)
      if (loginCheckRunning(connection.get())) return true;
    return false;
  };
  while (anyHeld() && std::chrono::steady_clock::now() < deadline) plat::sleepEx(10, true);
  EXPECT_FALSE(anyHeld());
  for (const auto& connection : holders) releaseConnection(connection.get());
}

TEST(GuestEmail, OnlyAddressLikeTextsAreLogged) {
  EXPECT_STREQ(guestEmailForLog("a@b.c"), "a@b.c");
  // Whitespace, control characters, text without an "@" and null all give "". For example,
  // "a@b\r\nWARN: x" would otherwise start a new line in the log.
  for (const char* text : {"", "secret", "a @b", "a@b\t", "a@b\r\nWARN: x", static_cast<const char*>(nullptr)}) {
    EXPECT_STREQ(guestEmailForLog(text), "") << (text ? text : "(null)");
  }
}

// ---- system accounts through PAM ----------------------------------------------------------

constexpr const char* kWorldVariable = "ORNIX_TEST_AUTH_PAM_WORLD";

// Builds a fake passwd, group and password database with the user alice and two names
// of uid 0, then runs this test again in a child with the wrappers preloaded. Returns
// true in the parent.
bool ranInWrappedChild(std::string* world) {
  // In the re-executed child, the world folder arrives through the inherited variable. Returning
  // false lets the test body run there.
  if (const char* inherited = getenv(kWorldVariable)) {
    *world = inherited;
    return false;
  }
  const test::PamWrappers wrappers = test::findPamWrappers();
  // Without the wrappers the test fails rather than logging on real system users.
  if (!wrappers.found()) {
    ADD_FAILURE() << test::kPamWrappersNeeded;
    return true;
  }
  std::string templ = (fs::temp_directory_path() / "ornix-auth-pam-XXXXXX").string();
  // If the folder cannot be made, the parent returns true and the body is skipped.
  if (!mkdtemp(templ.data())) return true;
  *world = templ;
  // mkdtemp creates the folder owner-only; this opens reading and searching to everyone.
  chmod(world->c_str(), 0755);
  fs::create_directories(*world + "/home/alice");
  // alice has uid 2001. root and toor both have uid 0, so a test can tell a check by name from a
  // check by uid.
  test::writeText(*world + "/passwd", "alice:x:2001:2001:Alice:" + *world + "/home/alice:/bin/sh\n" +
                                          "root:x:0:0:root:" + *world + ":/bin/sh\n" +
                                          "toor:x:0:0:root again:" + *world + ":/bin/sh\n");
  test::writeText(*world + "/group", "alice:x:2001:\nroot:x:0:\n");
  // Each passdb line gives a name, its password and the service ornixd. The service file below
  // points both auth and account at the matrix module with this database.
  test::writeText(*world + "/passdb", "alice:wonderland:ornixd\nroot:rootpw:ornixd\ntoor:toorpw:ornixd\n");
  fs::create_directories(*world + "/services");
  test::writeText(*world + "/services/ornixd", "auth required " + wrappers.matrix + " passdb=" + *world + "/passdb\n" +
                                                  "account required " + wrappers.matrix + " passdb=" + *world +
                                                  "/passdb\n");
  // Runs this same test in a child with the wrappers and the world variable set. Afterwards the
  // parent removes the world and reports that it has already run.
  test::runTestWrapped(wrappers, *world, kWorldVariable);
  fs::remove_all(*world);
  return true;
}

TEST_F(Authentication, SystemAccountLogonsThroughPam) {
  std::string world;
  // The parent returns here; only the wrapped child runs the logins below.
  if (ranInWrappedChild(&world)) return;
  domain_->accountKind = AccountKindWindows;
  Account* alice = login("alice", "wonderland");
  ASSERT_NE(alice, nullptr);
  ASSERT_TRUE(alice->logonToken);
  // The token's uid comes from the fake passwd entry for alice, 2001.
  EXPECT_EQ(alice->logonToken->uid, 2001u);
  EXPECT_EQ(takeLine().text, "Connection from 10.0.0.9 logged into windows account alice");
  EXPECT_EQ(login("alice", "looking-glass"), nullptr);
  LoggedLine line = takeLine();
  EXPECT_EQ(line.text, "Connection from 10.0.0.9 rejected - windows authentication failed for user alice");
  EXPECT_EQ(line.level, LogLevelWarn);

  // uid 0 never logs in, with the right password, a wrong one, under another name or a key.
  KeyRecord* key = keyRecordNew(KeyKindRsa);
  struct Case {
    const char* name;
    const char* password;
    KeyRecord* key;
  };
  // toor is uid 0 only through its passwd entry, and root is also tried with a key, so every path
  // to a uid-0 logon is covered.
  for (const Case& c : {Case{"root", "rootpw", nullptr}, Case{"root", "wrong", nullptr}, Case{"toor", "toorpw", nullptr},
                        Case{"root", "", key}}) {
    SCOPED_TRACE(std::string(c.name) + " / " + c.password);
    EXPECT_EQ(login(c.name, c.password, c.key), nullptr);
    line = takeLine();
    EXPECT_EQ(line.text, std::string("Connection from 10.0.0.9 rejected - login of ") + c.name + " refused: uid 0");
    EXPECT_EQ(line.level, LogLevelWarn);
  }
  keyRecordFree(key);
  // Only alice's successful logon added an entry to the domain's system account list; the refused
  // uid-0 logons did not.
  EXPECT_EQ(getWindowsAccountList(domain_)->count, 1);  // alice's alone
}

// With every check place taken no user lookup runs on the worker: a uid-0 name other than
// root keeps its own line only once a check has found it to be uid 0.
TEST_F(Authentication, FullCheckQueueTellsUidZeroOnlyWhenKnownWithoutALookup) {
  std::string world;
  if (ranInWrappedChild(&world)) return;
  domain_->accountKind = AccountKindWindows;
  std::atomic<bool> open{false};
  std::vector<std::unique_ptr<Connection>> connections;
  auto connection = [&connections] {
    Connection* made = connections.emplace_back(std::make_unique<Connection>()).get();
    initConnection(made);
    snprintf(made->peerAddressText, sizeof made->peerAddressText, "%s", kPeer);
    return made;
  };
  auto held = [&open] { while (!open) std::this_thread::sleep_for(std::chrono::milliseconds(5)); };
  // Fills every check thread and queue place with checks held until open is set.
  for (int i = 0; i < kLoginCheckThreads + kLoginCheckQueueLimit; ++i)
    ASSERT_TRUE(startLoginCheck(connection(), held, [](Connection*) { return 0; }));
  // Each call uses a new connection and passes a resume callback, so the check would be queued;
  // since the queue is full, it is refused at once.
  auto refusedWhileFull = [&](const char* name) {
    EXPECT_EQ(authenticateUser(domain_, name, connection(), "toorpw", nullptr, [](Connection*, Account*) { return 0; }),
              nullptr);
    return takeLine().text;
  };
  const std::string prefix = "Connection from 10.0.0.9 rejected - login of toor refused: ";
  // Nothing has yet found toor to be uid 0, and no lookup runs on the worker, so the full-queue
  // reason is logged.
  EXPECT_EQ(refusedWhileFull("toor"), prefix + "too many logins waiting to be checked");
  // login() passes no resume callback, so toor is checked at once despite the full queue, and the
  // check finds uid 0.
  EXPECT_EQ(login("toor", "toorpw"), nullptr);  // checked at once: uid 0
  EXPECT_EQ(takeLine().text, prefix + "uid 0");
  // The uid found by the check is kept, so the next full-queue refusal of toor gives the uid-0
  // reason.
  EXPECT_EQ(refusedWhileFull("toor"), prefix + "uid 0");
  open = true;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline &&
         std::any_of(connections.begin(), connections.end(), [](const auto& c) { return loginCheckRunning(c.get()); }))
    plat::sleepEx(10, true);
  // Every check must have ended within the deadline before its connection is released.
  for (const auto& c : connections) {
    EXPECT_FALSE(loginCheckRunning(c.get()));
    releaseConnection(c.get());
  }
}

}  // namespace
}  // namespace ornix
