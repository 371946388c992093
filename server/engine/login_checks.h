// Login checks off the worker threads: the part of a login that may block for
// seconds (a machine account's PAM conversation and user lookups) runs on a small
// pool of threads of its own while its connection's answer is held, and the outcome
// goes back to the connection's worker, where the front end goes on with it. Every
// other connection of that worker is served meanwhile.
//
// startLoginCheck, dropLoginCheck and the answers run on the connection's own thread;
// the pool's threads touch nothing of a connection. The pool's threads are never
// waited for: a stop frees the connections, whose answers are then dropped, however
// long a PAM module takes. Results: as stated at each function.
#pragma once

#include <functional>

namespace ornix {

struct Connection;

constexpr int kLoginCheckThreads = 4;      // checks that run at once
constexpr int kLoginCheckQueueLimit = 64;  // checks waiting for a thread; one more is refused

// The slow part, run on a pool thread. It must not touch the connection, its domain or
// anything else a stop may free: what it needs is copied into it.
using LoginCheckWork = std::function<void()>;
// The rest, run on the connection's thread once the work is done, with the connection
// (never one that closed meanwhile); returns the HandlerResult to act on, as a front
// end's call does.
using LoginCheckAnswer = std::function<int(Connection* connection)>;

// Queues work for the pool and holds the connection's answer: nothing is sent or
// received for it and its front end is not called until answer has run, in an
// alertable wait of the calling thread. When the client has left by the time a thread
// takes the check, work is skipped and, instead of answer, the connection is closed.
// false, with nothing queued or held, when kLoginCheckQueueLimit checks of clients that
// are still there are waiting already, or no thread could be started.
bool startLoginCheck(Connection* connection, LoginCheckWork work, LoginCheckAnswer answer);
// True while a check started for the connection has not been answered (false for null).
bool loginCheckRunning(const Connection* connection);
// True while a check runs for the connection and its client has closed its side: the
// worker closes such a connection (it cannot be answered), dropping the check.
bool loginCheckClientLeft(const Connection* connection);
// The connection closes: the answer of its check is dropped when it comes, and work
// that has not started yet is skipped, its place in the queue freed. Nothing when no
// check runs.
void dropLoginCheck(Connection* connection);

}  // namespace ornix
