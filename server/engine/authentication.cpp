#include "server/engine/authentication.h"

#include <atomic>
#include <cstring>
#include <string>

#include "foundation/config_model.h"
#include "foundation/log_writer.h"
#include "foundation/password_hash.h"
#include "foundation/windows_accounts.h"
#include "server/engine/connection.h"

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

Account* authenticateWindowsUser(Domain* domain, const char* userName, const char* peer, const char* password,
                                 KeyRecord* key) {
  if (!isWindowsNT()) {
    logLine(domain, LogLevelWarn, "Connection from ", peer, " rejected for user ", userName,
            " - windows based authentication is not supported on Windows 95/98/ME");
    return nullptr;
  }
  // System users have no public-key file here; an empty password must never reach PAM
  // on a key login, where a password-less user would be let in without any check.
  bool superuser = false;
  Account* account = nullptr;
  if (key)
    superuser = isSuperuserName(userName) == 1;
  else
    account = logonWindowsAccount(domain, orEmpty(userName), orEmpty(password), &superuser);
  if (superuser) {
    logLine(domain, LogLevelWarn, "Connection from ", peer, " rejected - login of ", userName, " refused: uid 0");
    return nullptr;
  }
  if (!account) {
    logLine(domain, LogLevelWarn, "Connection from ", peer, " rejected - windows authentication failed for user ",
            userName);
    return nullptr;
  }
  logLine(domain, LogLevelNote, "Connection from ", peer, " logged into windows account ", userName);
  return account;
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
                          KeyRecord* key) {
  if (!connection) return authenticateUserFrom(domain, userName, "", password, key);
  // A password that comes while the delay of a failed one runs (sent ahead, as no real
  // client does) is refused unchecked: sending many at once gains a guesser nothing.
  if (!key && loginDelayRunning(connection)) return nullptr;
  Account* account = authenticateUserFrom(domain, userName, connection->peerAddressText, password, key);
  if (account)
    clearDeadline(connection);  // logged in: the deadline of the login is over
  else if (!key)
    delayLoginAnswer(connection);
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
