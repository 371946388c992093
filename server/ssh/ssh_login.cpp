/*
 * Answers the SSH engine's login questions from the server's domain and account data, and fills
 * the engine table through which the connection layer drives an SSH session. authenticateSshUser
 * gets the Connection as its context. A public-key query only goes through keyWouldBeAccepted. A
 * password login or a signed-key login goes through authenticateUser, whose deferred check
 * finishes through the lambda that stores the account and answers the engine. The kEngine table is
 * a set of thin wrappers over the SshSession functions, installed by registerSshEngine together
 * with the key matcher.
 */
#include "server/ssh/ssh_login.h"

#include "foundation/config_model.h"
#include "server/engine/authentication.h"
#include "server/engine/connection.h"
#include "server/engine/login_checks.h"
#include "server/engine/worker_thread.h"
#include "ssh/key_files.h"
#include "ssh/server_state.h"
#include "ssh/ssh_session.h"

namespace ornix {

namespace {

// The question without side effects: would this key log this user in?
bool keyWouldBeAccepted(Domain* domain, const char* userName, KeyRecord* key) {
  // A missing or disabled domain, or one whose account kind is Windows, accepts no key, and this
  // is checked before any account is looked up.
  if (!domain || domain->enabled == 0 || getAccountKind(domain) == AccountKindWindows) return false;
  // A null user name is looked up as the empty string. When a named account exists it decides
  // alone, so it never falls back to the anonymous account below.
  if (Account* account = findAccount(domain, userName ? userName : ""))
    return account->enabled == 1 && matchAccountKey(account->publicKeyFile, key) == 1;
  // This is reached only when no account has that name: an enabled anonymous account makes any key
  // acceptable.
  const Account* anonymous = getAnonymousAccount(domain);
  return anonymous && anonymous->enabled == 1;
}

// ---- the engine table ----

SshSession* engineCreate(LogCallback callback, uintptr_t userData) {
  // The caller owns the new session and hands it back through engineRelease.
  SshSession* session = new SshSession;
  sshSessionInit(session, callback, userData);
  return session;
}

void engineRelease(SshSession* session) { delete session; }  // the destructor releases everything

int engineLoadHostKeyFile(const char* path, SshSession* session, const char* passPhrase) {
  return loadHostKeyFile(path, session, passPhrase);
}

void engineCopyHostKeys(SshSession* to, SshSession* from) {
  // If either session is missing, nothing is copied; the keys go from the from session into the to
  // session.
  if (to && from) copyHostKeys(&from->hostKeys, to);
}

void engineSetAuthCallback(SshSession* session, SshAuthCallback callback, void* context) {
  session->authCallback = callback;
  session->authContext = context;
}

SshAuthCallback engineAuthCallback(SshSession* session) { return session->authCallback; }

void engineFeedReceived(SshSession* session, const void* data, int length) {
  sshFeedReceived(session, data, length);
}

int engineReadChannelData(SshSession* session, void* buffer, int max) {
  return sshReadChannelData(session, buffer, max);
}

void engineAppendChannelDataOut(SshSession* session, const void* data, int length) {
  // Null data or a non-positive length queues nothing.
  if (data && length > 0) appendQueueBytes(&session->channelDataOut, data, length);
}

void engineServerStep(SshSession* session) { sshServerStep(session); }

int engineTransportOutputPending(SshSession* session) { return session->transportOut.total; }

int engineReadTransportOutput(SshSession* session, void* buffer, int max) {
  return sshReadTransportOutput(session, buffer, max);
}

int engineSessionMode(SshSession* session) { return session->mode; }

int engineInputUnfinished(SshSession* session) { return sshInputUnfinished(session); }

// Aggregate initialization is positional, so these entries must stay in the SshEngine structure's
// field order.
const SshEngine kEngine = {
    engineCreate,          engineRelease,         engineLoadHostKeyFile,       engineCopyHostKeys,
    engineSetAuthCallback, engineAuthCallback,    engineFeedReceived,          engineReadChannelData,
    engineAppendChannelDataOut, engineServerStep, engineTransportOutputPending, engineReadTransportOutput,
    engineSessionMode,     engineInputUnfinished,
};

}  // namespace

int matchAccountKey(const char* publicKeyFile, KeyRecord* key) {
  // A null or empty path means the account has no key file, so no key can match.
  if (!publicKeyFile || !publicKeyFile[0]) return 0;
  return matchAuthorizedKey(key, publicKeyFile);
}

int authenticateSshUser(void* context, int kind, const char* userName, const char* password, KeyRecord* key,
                        int query) {
  Connection* connection = static_cast<Connection*>(context);
  // Other kinds are refused before the connection is touched.
  if (!connection || (kind != SshAuthPassword && kind != SshAuthPublicKey)) return 1;
  // A query only probes and stores nothing, so a later real login still runs the full check.
  if (kind == SshAuthPublicKey && query) return keyWouldBeAccepted(connection->domain, userName, key) ? 0 : 1;
  // A machine account's check answers later: the engine waits, then sends the answer.
  auto later = [](Connection* c, Account* account) {
    // This runs when a deferred check ends. It stores the account (null on refusal) and answers
    // the engine only if the SSH session still exists. It then asks for a send so the answer goes
    // out.
    c->session.account = account;
    if (c->sshSession) sshAnswerUserAuth(c->sshSession, account ? 1 : 0);
    return static_cast<int>(HandlerResultSend);
  };
  // A key login without a key must never fall through to a password check.
  Account* account = kind == SshAuthPublicKey && !key
                         ? nullptr
                         : authenticateUser(connection->domain, userName, connection, password ? password : "",
                                            kind == SshAuthPublicKey ? key : nullptr, later);
  // While the check is still running, the lambda sets the account later, so it is left alone here.
  if (loginCheckRunning(connection)) return SshAuthLater;
  // The account is stored even when it is null, so a refused login clears any account left from an
  // earlier attempt.
  connection->session.account = account;
  return account ? SshAuthAccepted : SshAuthRefused;
}

void registerSshEngine() {
  setAccountKeyMatcher(matchAccountKey);
  setSshEngine(&kEngine);
}

}  // namespace ornix
