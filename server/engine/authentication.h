// The one login decision of every front end (FTP PASS, Telnet, web login, SSH
// password and public-key requests): custom accounts, the anonymous account and
// system accounts, with the outcome written to the domain's log hook.
//
// A disabled domain, and an unknown name while the anonymous account is off, are
// refused without a log line; every other refusal logs a WARN line. May run on
// several workers at once; it only reads the configuration (system-account logons
// keep the domain's own locked list).
#pragma once

#include <cstdint>
#include <functional>

namespace ornix {

struct Account;
struct Connection;
struct Domain;
struct KeyRecord;

// How a front end goes on with a login whose outcome comes later: called on the
// connection's worker with the account (nullptr when refused), logged, delayed and
// with the deadline ended as authenticateUser does; it answers the client as the
// front end does after authenticateUser, and returns the HandlerResult to act on.
using LoginResume = std::function<int(Connection* connection, Account* account)>;

// The account the connection is to use, or nullptr. With a key (an SSH public-key
// login whose signature the engine has verified) the password is ignored and the
// account's public-key file decides; system accounts never log in with a key, and a
// system account of uid 0 never at all. On the connection, a login ends its login
// deadline, and a refused password delays its answer (delayLoginAnswer), counted
// from the call; a password that comes while that delay runs is refused unchecked
// and unlogged. Key refusals are answered at once.
// A system account's check, which may block for seconds, runs off the worker when the
// front end gives resume: nullptr comes back at once with loginCheckRunning(connection)
// true, the front end returns (its result is not acted on), and resume goes on once
// the check is done. When kLoginCheckQueueLimit checks wait already, the login is
// refused here as a wrong password is.
Account* authenticateUser(Domain* domain, const char* userName, Connection* connection, const char* password,
                          KeyRecord* key, const LoginResume& resume = {});
// The same with the peer address text given directly (what authenticateUser logs
// for the connection); for front ends and tests that hold no Connection.
Account* authenticateUserFrom(Domain* domain, const char* userName, const char* peerAddress,
                              const char* password, KeyRecord* key);

// 1 when password (its full length) verifies against the account's password hash, else 0.
int verifyAccountPassword(const char* password, const Account* account);

// The check of an offered key against an account's public-key file: 1 when the file
// holds the key, 0 otherwise (an empty path, a missing or unreadable file included).
using AccountKeyMatcher = int (*)(const char* publicKeyFile, KeyRecord* key);
// Installs the key check used by authenticateUser (nullptr: none). Until one is
// installed every key is refused with the bad-password line. Set once at start-up,
// before any listener runs.
void setAccountKeyMatcher(AccountKeyMatcher matcher);

// The text logged as a guest's e-mail: the password when it looks like an address
// (holds "@" and no blank or control character), else the empty text, so that a
// password typed under a mistyped name never reaches the log.
const char* guestEmailForLog(const char* password);

}  // namespace ornix
