// The SSH login callback: what each kind of question decides, what it stores
// in the connection's Session and what reaches the log; and the engine link.
#include "server/ssh/ssh_login.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "foundation/config_model.h"
#include "foundation/log_writer.h"
#include "foundation/password_hash.h"
#include "server/engine/authentication.h"
#include "server/engine/connection.h"
#include "server/engine/server_config.h"
#include "server/engine/server_instance.h"
#include "ssh/key_record.h"
#include "ssh/ssh_session.h"
#include "tests/server/server_test_support.h"
#include "tests/ssh/ssh_test_support.h"

namespace ornix {
namespace {

// One captured log line: the message text and its level.
struct LoggedLine {
  std::string text;
  int level;
};

// Log hook callback that appends each line to the std::vector<LoggedLine> whose address arrives as
// userData; the third argument is ignored.
void collectLine(const char* text, int level, int, uintptr_t userData) {
  reinterpret_cast<std::vector<LoggedLine>*>(userData)->push_back({text, level});
}

using test_support::hashOf;

using test::Key;

class SshLogin : public ::testing::Test {
 protected:
  // Runs once per suite: it makes two RSA key pairs and an authorized file holding a comment line
  // plus only the "listed" public key, so the "stranger" key is never in it.
  static void SetUpTestSuite() {
    dir_ = new test::TempDir;
    for (const char* name : {"listed", "stranger"}) test::sshKeygen("rsa", dir_->file(name));
    std::string listed;
    // The public key file is read as bytes and rebuilt into a string so it can be appended after
    // the comment line.
    for (uint8_t b : test::readFile(dir_->file("listed.pub"))) listed += static_cast<char>(b);
    test::writeFile(dir_->file("authorized"), "# keys of alice\n" + listed);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    registerSshEngine();
    // The hook carries &lines_ as userData, so every log line reaches collectLine and lands in
    // this fixture's vector.
    hook_ = {1, collectLine, reinterpret_cast<uintptr_t>(&lines_)};
    root_.logHook = &hook_;
    domain_ = addDomain(&root_, "main", 1, "", 22, ProtocolFtp);
    alice_ = addAccount(domain_, "alice", hashOf("right").c_str(), "/srv/alice", 0x44);
    alice_->enabled = 1;
    snprintf(alice_->publicKeyFile, sizeof alice_->publicKeyFile, "%s", dir_->file("authorized").c_str());
    Account* bob = addAccount(domain_, "bob", hashOf("right").c_str(), "/srv/bob", 0x44);
    bob->enabled = 1;  // no public-key file
    initConnection(&connection_);
    connection_.domain = domain_;
    snprintf(connection_.peerAddressText, sizeof connection_.peerAddressText, "10.0.0.9");
    listed_ = test::publicKeyFromFile(dir_->file("listed.pub"));
    stranger_ = test::publicKeyFromFile(dir_->file("stranger.pub"));
    // An ASSERT in SetUp ends the test before it runs if either key failed to load.
    ASSERT_TRUE(listed_ && stranger_);
  }
  // The matcher and engine are cleared so that each test starts again from SetUp's
  // registerSshEngine.
  void TearDown() override {
    releaseConnection(&connection_);
    setAccountKeyMatcher(nullptr);
    setSshEngine(nullptr);
  }
  // Runs the login callback on the fixture's connection; query 1 asks for a decision only, query 0
  // performs a real login.
  int ask(int kind, const char* user, const char* password, KeyRecord* key, int query) {
    return authenticateSshUser(&connection_, kind, user, password, key, query);
  }

  static test::TempDir* dir_;
  DomainRoot root_;
  LogHook hook_;
  std::vector<LoggedLine> lines_;
  Domain* domain_ = nullptr;
  Account* alice_ = nullptr;
  Connection connection_;
  Key listed_;
  Key stranger_;
};
test::TempDir* SshLogin::dir_ = nullptr;

// Real logins return 0 on success and 1 on refusal; every attempt logs exactly one line, and a
// refused key is logged as a bad password.
TEST_F(SshLogin, PasswordAndSignedKeyLoginsStoreTheResult) {
  struct Case {
    const char* user;
    const char* password;
    KeyRecord* key;
    int result;
    const char* account;  // null: none stored
    const char* line;
  } cases[] = {
      {"alice", "right", nullptr, 0, "alice", "Connection from 10.0.0.9 logged into account alice"},
      {"alice", "wrong", nullptr, 1, nullptr, "Connection from 10.0.0.9 rejected - bad password for account alice"},
      {"alice", "", listed_.get(), 0, "alice", "Connection from 10.0.0.9 logged into account alice"},
      {"alice", "", stranger_.get(), 1, nullptr,
       "Connection from 10.0.0.9 rejected - bad password for account alice"},
      // An account without a public-key file refuses every key.
      {"bob", "", listed_.get(), 1, nullptr, "Connection from 10.0.0.9 rejected - bad password for account bob"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.user) + (c.key ? " key" : " password"));
    lines_.clear();
    // Presetting an account shows that a refusal clears it to null rather than leaving the old
    // value.
    connection_.session.account = alice_;  // a refusal must overwrite it
    EXPECT_EQ(ask(c.key ? SshAuthPublicKey : SshAuthPassword, c.user, c.password, c.key, 0), c.result);
    if (c.account) {
      ASSERT_NE(connection_.session.account, nullptr);
      EXPECT_STREQ(connection_.session.account->name, c.account);
    } else {
      EXPECT_EQ(connection_.session.account, nullptr);
    }
    // Exactly one line per attempt, so neither success nor refusal logs twice.
    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_EQ(lines_[0].text, c.line);
  }
}

// With query 1 the callback returns the decision but stores no account and logs nothing; "ALICE"
// matching alice shows the user lookup ignores case, and a disabled domain refuses even alice's
// listed key.
TEST_F(SshLogin, KeyQueriesDecideWithoutSideEffects) {
  struct Case {
    const char* user;
    KeyRecord* key;
    int anonymous;
    int domainEnabled;
    int result;
  } cases[] = {
      {"alice", listed_.get(), 0, 1, 0},
      {"ALICE", listed_.get(), 0, 1, 0},
      {"alice", stranger_.get(), 1, 1, 1},
      {"bob", listed_.get(), 1, 1, 1},
      {"nobody", stranger_.get(), 1, 1, 0},  // the anonymous account takes any key
      {"nobody", stranger_.get(), 0, 1, 1},
      {"alice", listed_.get(), 0, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    // Anonymous and domain enabled flags are set per case, since the same domain is reused across
    // the loop.
    domain_->anonymous.enabled = c.anonymous;
    domain_->enabled = c.domainEnabled;
    connection_.session.account = nullptr;
    EXPECT_EQ(ask(SshAuthPublicKey, c.user, "", c.key, 1), c.result);
    EXPECT_EQ(connection_.session.account, nullptr);
    EXPECT_TRUE(lines_.empty());
  }
  // Other kinds and a missing connection are refused at once.
  connection_.session.account = alice_;
  EXPECT_EQ(ask(112, "alice", "right", nullptr, 0), 1);
  EXPECT_EQ(authenticateSshUser(nullptr, SshAuthPassword, "alice", "right", nullptr, 0), 1);
  // The account preset before both refusals survives them, so these early refusals leave the
  // Session untouched.
  EXPECT_EQ(connection_.session.account, alice_);
  EXPECT_TRUE(lines_.empty());
  // matchAccountKey reports 1 for a match and 0 otherwise, the reverse of the callback's
  // 0-for-success; an empty path matches nothing.
  EXPECT_EQ(matchAccountKey("", listed_.get()), 0);
  EXPECT_EQ(matchAccountKey(dir_->file("authorized").c_str(), listed_.get()), 1);
}

// A listener session holds the host key and login callback, and both are handed on to the
// connection's own session.
TEST_F(SshLogin, RegisteredEngineRunsSessionsForConnections) {
  const SshEngine* engine = sshEngine();
  ASSERT_NE(engine, nullptr);
  SshSession* listener = engine->create(collectLine, reinterpret_cast<uintptr_t>(&lines_));
  // A missing host key file fails with 1; the private key file "listed" loads with 0.
  EXPECT_EQ(engine->loadHostKeyFile(dir_->file("missing").c_str(), listener, ""), 1);
  EXPECT_EQ(engine->loadHostKeyFile(dir_->file("listed").c_str(), listener, ""), 0);
  engine->setAuthCallback(listener, authenticateSshUser, nullptr);
  EXPECT_EQ(engine->authCallback(listener), authenticateSshUser);

  // attachSshSession gives the connection its sshSession, which the calls below need.
  ASSERT_EQ(attachSshSession(&connection_), 0);
  engine->copyHostKeys(connection_.sshSession, listener);
  engine->setAuthCallback(connection_.sshSession, engine->authCallback(listener), &connection_);
  engine->release(listener);  // the shared host key lives on in the connection's session
  // Pending output is reported as 0 here, yet the version line can still be read from the
  // transport.
  EXPECT_EQ(engine->transportOutputPending(connection_.sshSession), 0);
  char buffer[kIoBufferSize];
  const int n = engine->readTransportOutput(connection_.sshSession, buffer, sizeof buffer);
  EXPECT_EQ(std::string(buffer, static_cast<size_t>(n)), "SSH-2.0-OrnixSSH_1.0\r\n");
  const std::string hello = "SSH-2.0-Test_1.0\r\n";
  // Once the peer's version line arrives, the engine queues its own next message.
  engine->feedReceived(connection_.sshSession, hello.data(), static_cast<int>(hello.size()));
  EXPECT_GT(engine->transportOutputPending(connection_.sshSession), 0);  // our KEXINIT
  // No channel has been opened, so there is no channel data and the mode stays SshModeNone.
  EXPECT_EQ(engine->readChannelData(connection_.sshSession, buffer, sizeof buffer), 0);
  EXPECT_EQ(engine->sessionMode(connection_.sshSession), SshModeNone);
}

// The listeners built for SSH domains carry the server's login callback; others none.
TEST(SshListeners, CarryTheLoginCallback) {
  // Three domains are added in order; the expected callbacks rely on buildListeners keeping that
  // order, giving Sftp and Ssh the callback and Ftp none.
  ServerConfig config;
  initServerConfig(&config);
  addDomain(&config, "sftp", 1, "127.0.0.1", 2222, ProtocolSftp);
  addDomain(&config, "shell", 1, "127.0.0.1", 2223, ProtocolSsh);
  addDomain(&config, "ftp", 1, "127.0.0.1", 2121, ProtocolFtp);
  ListenerList* listeners = buildListeners(&config);
  std::vector<SshAuthCallback> callbacks;
  // The listeners form a singly linked list that ends at a null next.
  for (ListenerEntry* entry = listeners->first; entry; entry = entry->next) callbacks.push_back(entry->sshAuth);
  EXPECT_EQ(callbacks, (std::vector<SshAuthCallback>{authenticateSshUser, authenticateSshUser, nullptr}));
  releaseServerConfig(&config);
}

}  // namespace
}  // namespace ornix
