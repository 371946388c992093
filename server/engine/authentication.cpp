#include "server/engine/authentication.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/config_model.h"
#include "foundation/log_writer.h"
#include "foundation/password_hash.h"
#include "foundation/windows_accounts.h"
#include "server/engine/connection.h"
#include "server/engine/login_checks.h"

namespace ornix {

namespace {

// No key check until the SSH login callback installs one: keys are refused.
std::atomic<AccountKeyMatcher> keyMatcher{nullptr};

const char* orEmpty(const char* text) { return text ? text : ""; }

// "<prefix><peer><middle><name><suffix>", formatted in full whatever the lengths.
void logLine(Domain* domain, int level, const char* prefix, const char* peer, const char* middle,
             const char* name, const char* suffix = "") {
  std::string text = std::string(prefix) + orEmpty(peer) + middle + orEmpty(name) + suffix;
  logThroughHook(domain->logHook, text.c_str(), level, 1);
}

int matchOfferedKey(const Account* account, KeyRecord* key) {
  AccountKeyMatcher matcher = keyMatcher.load();
  if (!matcher || !account->publicKeyFile[0]) return 0;
  return matcher(account->publicKeyFile, key) == 1 ? 1 : 0;
}

bool windowsRoadOff(Domain* domain, const char* userName, const char* peer) {
  if (isWindowsNT()) return false;
  logLine(domain, LogLevelWarn, "Connection from ", peer, " rejected for user ", userName,
          " - windows based authentication is not supported on Windows 95/98/ME");
  return true;
}

void logWindowsRefusal(Domain* domain, const char* userName, const char* peer) {
  logLine(domain, LogLevelWarn, "Connection from ", peer, " rejected - windows authentication failed for user ",
          userName);
}

// The names known to be uid 0 without a lookup: root, and each name a check found to be
// uid 0 (only real ones, so a handful).
struct KnownSuperusers {
  std::mutex lock;
  std::vector<std::string> names{"root"};
};

KnownSuperusers& knownSuperusers() {
  static KnownSuperusers known;
  return known;
}

// Records a name a check found to be uid 0.
void rememberSuperuser(const char* name) {
  KnownSuperusers& known = knownSuperusers();
  std::lock_guard<std::mutex> hold(known.lock);
  if (std::find(known.names.begin(), known.names.end(), orEmpty(name)) == known.names.end())
    known.names.emplace_back(orEmpty(name));
}

// True when name is known to be uid 0 (no lookup made).
bool knownSuperuser(const char* name) {
  KnownSuperusers& known = knownSuperusers();
  std::lock_guard<std::mutex> hold(known.lock);
  return std::find(known.names.begin(), known.names.end(), orEmpty(name)) != known.names.end();
}

// A system account's login refused unchecked because every waiting place of the
// checks is taken: said as such, so that log watchers do not count it as a wrong
// password. A name known to be uid 0 keeps its own line; no user lookup runs here, on a
// worker, exactly when the checks are saturated.
void logCheckQueueFull(Domain* domain, const char* userName, const char* peer) {
  if (knownSuperuser(userName)) {
    logLine(domain, LogLevelWarn, "Connection from ", peer, " rejected - login of ", userName, " refused: uid 0");
    return;
  }
  logLine(domain, LogLevelWarn, "Connection from ", peer, " rejected - login of ", userName,
          " refused: too many logins waiting to be checked");
}

// The outcome of a system account's check: logged, and the account made or found.
Account* settleWindowsUser(Domain* domain, const char* userName, const char* peer, WindowsLogonCheck* check) {
  if (check->superuser) {
    rememberSuperuser(userName);
    logLine(domain, LogLevelWarn, "Connection from ", peer, " rejected - login of ", userName, " refused: uid 0");
    return nullptr;
  }
  Account* account = adoptWindowsAccount(domain, check);
  if (!account) {
    logWindowsRefusal(domain, userName, peer);
    return nullptr;
  }
  logLine(domain, LogLevelNote, "Connection from ", peer, " logged into windows account ", userName);
  return account;
}

// The protocol PAM is told as the terminal (PAM_TTY), named as vsftpd and sshd name theirs.
const char* pamTerminal(int mode) {
  switch (mode) {
    case ConnectionModeSsh: return "ssh";
    case ConnectionModeTelnet: return "telnet";
    case ConnectionModeHttp:
    case ConnectionModeHttps: return "http";
    default: return "ftp";
  }
}

// System users have no public-key file here: a key login only looks the name up for
// the uid-0 line. An empty password must never reach PAM on a key login, where a
// password-less user would be let in without any check.
const char* windowsPassword(const char* password, const KeyRecord* key) { return key ? nullptr : orEmpty(password); }

Account* authenticateWindowsUser(Domain* domain, const char* userName, const char* peer, const char* password,
                                 KeyRecord* key) {
  if (windowsRoadOff(domain, userName, peer)) return nullptr;
  WindowsLogonCheck check;
  checkWindowsLogon(orEmpty(userName), windowsPassword(password, key), &check, peer);
  return settleWindowsUser(domain, userName, peer, &check);
}

// A login decided on a connection: the deadline ends, or a refused password is delayed.
void settleOnConnection(Connection* connection, Account* account, bool withKey,
                        std::chrono::steady_clock::time_point asked) {
  if (account)
    clearDeadline(connection);  // logged in: the deadline of the login is over
  else if (!withKey)
    delayLoginAnswer(connection, asked);
}

// What a system account's check off the worker shares with its answer.
struct WindowsLogin {
  std::string name;
  std::string password;
  std::string peer;           // PAM_RHOST
  const char* terminal = "";  // PAM_TTY
  bool withKey = false;
  WindowsLogonCheck check;
  std::chrono::steady_clock::time_point asked = std::chrono::steady_clock::now();
  ~WindowsLogin() { OPENSSL_cleanse(password.data(), password.size()); }
};

// Starts the check of a system account off the worker; false when the pool is full.
bool checkWindowsUserLater(Domain* domain, const char* userName, Connection* connection, const char* password,
                           KeyRecord* key, const LoginResume& resume) {
  auto login = std::make_shared<WindowsLogin>();
  login->name = orEmpty(userName);
  login->withKey = key != nullptr;
  if (!key) login->password = orEmpty(password);
  login->peer = connection->peerAddressText;
  login->terminal = pamTerminal(connection->mode);
  auto work = [login] {
    checkWindowsLogon(login->name.c_str(), login->withKey ? nullptr : login->password.c_str(), &login->check,
                      login->peer.c_str(), login->terminal);
    OPENSSL_cleanse(login->password.data(), login->password.size());
  };
  auto answer = [login, domain, resume](Connection* c) {
    Account* account = settleWindowsUser(domain, login->name.c_str(), c->peerAddressText, &login->check);
    settleOnConnection(c, account, login->withKey, login->asked);
    return resume(c, account);
  };
  return startLoginCheck(connection, work, answer);
}

}  // namespace

const char* guestEmailForLog(const char* password) {
  if (!password || !strchr(password, '@')) return "";
  for (const char* p = password; *p; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c <= ' ' || c == 0x7F) return "";
  }
  return password;
}

void setAccountKeyMatcher(AccountKeyMatcher matcher) { keyMatcher.store(matcher); }

int verifyAccountPassword(const char* password, const Account* account) {
  if (!account) return 0;
  const char* text = orEmpty(password);
  return verifyPassword(account->password, text, static_cast<int>(strlen(text))) == 1 ? 1 : 0;
}

Account* authenticateUser(Domain* domain, const char* userName, Connection* connection, const char* password,
                          KeyRecord* key, const LoginResume& resume) {
  if (!connection) return authenticateUserFrom(domain, userName, "", password, key);
  // A password that comes while the delay of a failed one runs (sent ahead, as no real
  // client does) is refused unchecked: sending many at once gains a guesser nothing.
  if (!key && loginDelayRunning(connection)) return nullptr;
  const auto asked = std::chrono::steady_clock::now();
  const char* peer = connection->peerAddressText;
  if (resume && domain && domain->enabled != 0 && getAccountKind(domain) == AccountKindWindows && isWindowsNT()) {
    if (checkWindowsUserLater(domain, userName, connection, password, key, resume)) return nullptr;
    logCheckQueueFull(domain, userName, peer);  // too many checks wait: refused unchecked
    settleOnConnection(connection, nullptr, key != nullptr, asked);
    return nullptr;
  }
  Account* account = authenticateUserFrom(domain, userName, peer, password, key);
  settleOnConnection(connection, account, key != nullptr, asked);
  return account;
}

Account* authenticateUserFrom(Domain* domain, const char* userName, const char* peerAddress,
                              const char* password, KeyRecord* key) {
  if (!domain || domain->enabled == 0) return nullptr;
  if (getAccountKind(domain) == AccountKindWindows) {
    return authenticateWindowsUser(domain, userName, peerAddress, password, key);
  }

  Account* account = findAccount(domain, orEmpty(userName));
  if (!account) {
    Account* anonymous = getAnonymousAccount(domain);
    if (!anonymous || anonymous->enabled != 1) return nullptr;
    logLine(domain, LogLevelNote, "Connection from ", peerAddress, " logged into anonymous account. Guest email was ",
            guestEmailForLog(password));
    return anonymous;
  }
  if (account->enabled != 1) {
    logLine(domain, LogLevelWarn, "Connection from ", peerAddress, " rejected - account ", userName, " is disabled");
    return nullptr;
  }
  int accepted = key ? matchOfferedKey(account, key) : verifyAccountPassword(password, account);
  if (accepted != 1) {
    logLine(domain, LogLevelWarn, "Connection from ", peerAddress, " rejected - bad password for account ",
            userName);
    return nullptr;
  }
  logLine(domain, LogLevelNote, "Connection from ", peerAddress, " logged into account ", userName);
  return account;
}

}  // namespace ornix
