// The session record: defaults, data-channel parameters, reset helpers, the
// Telnet table, whom descriptor claims count against, and the bounded end of a shell link.
#include "server/engine/session.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "foundation/config_model.h"
#include "foundation/windows_accounts.h"
#include "server/engine/connection.h"

extern char** environ;

namespace {

using namespace ornix;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

TEST(SessionTest, FreshSessionDefaults) {
  Session session;
  initSession(&session);
  EXPECT_EQ(session.keepConnection, 1);
  EXPECT_EQ(session.tlsActive, 0);
  EXPECT_STREQ(session.currentFolder, "");
  EXPECT_EQ(session.dataChannel, nullptr);
  EXPECT_EQ(session.nextHandleId, 0x0F0F0F0Fu);
  EXPECT_EQ(session.uploadFile, nullptr);
  EXPECT_EQ(session.downloadFile, nullptr);
  // The read-ahead buffer exists from the start even though no upload or download file is set.
  EXPECT_NE(session.transferFile.readAhead, nullptr);
  EXPECT_FALSE(session.userName);
  releaseSession(&session);
}

TEST(SessionTest, DataChannelParameters) {
  Session session;
  initSession(&session);
  // The parameters are created on the first call; the second call must return the same pointer.
  DataChannelParams* params = getDataChannelParams(&session);
  ASSERT_NE(params, nullptr);
  EXPECT_EQ(getDataChannelParams(&session), params) << "created once";
  EXPECT_EQ(params->passive, 1);
  EXPECT_EQ(params->serverSends, 1);
  // The seven counters are checked together as one sum.
  EXPECT_EQ(params->setupOk + params->transferComplete + params->closeWaitTicks + params->uploadEnded +
                params->protectData + params->pbszGiven + params->port,
            0);
  EXPECT_STREQ(params->address, "");
  EXPECT_STREQ(params->renameFrom, "");

  std::strcpy(params->renameFrom, "/srv/source");
  std::strcpy(params->address, "127.0.0.1");
  params->port = 10001;
  params->passive = 0;
  params->pbszGiven = 1;
  // copy's renameFrom is set first to show that copyDataChannelParams leaves it alone while it
  // copies the address, port and flags.
  DataChannelParams copy;
  std::strcpy(copy.renameFrom, "/srv/kept");
  copyDataChannelParams(&copy, params);
  EXPECT_STREQ(copy.renameFrom, "/srv/kept");
  EXPECT_STREQ(copy.address, "127.0.0.1");
  EXPECT_EQ(copy.port, 10001);
  EXPECT_EQ(copy.passive, 0);
  EXPECT_EQ(copy.pbszGiven, 1);
  releaseSession(&session);
}

TEST(SessionTest, ResetsAndLoginName) {
  // The path carries the process id, so parallel runs use separate files.
  const fs::path path = fs::temp_directory_path() / ("ornix-session-" + std::to_string(getpid()));
  std::ofstream(path) << "content";
  Session session;
  initSession(&session);
  appendQueueBytes(&session.receiveQueue, "USER a\r\n", 8);
  appendQueueBytes(&session.sendQueue, "331\r\n", 5);
  session.uploadFile = &session.transferFile;
  // resetReceiveSide empties the receive queue and drops the upload pointer; the send queue filled
  // above stays for the next step.
  resetReceiveSide(&session);
  EXPECT_EQ(session.receiveQueue.total, 0);
  EXPECT_EQ(session.uploadFile, nullptr);

  setFilePath(&session.transferFile, path.c_str());
  ASSERT_EQ(openFile(&session.transferFile, FileModeRead), 0);
  session.downloadFile = &session.transferFile;
  // resetSendSide empties the send queue, clears the download pointer and closes the file's
  // handle, but the file keeps its path.
  resetSendSide(&session);
  EXPECT_EQ(session.sendQueue.total, 0);
  EXPECT_EQ(session.downloadFile, nullptr);
  EXPECT_EQ(session.transferFile.handle, plat::kInvalidFile) << "the download's handle is closed";
  EXPECT_STREQ(session.transferFile.path, path.c_str()) << "its path stays";

  // The second name replaces the first; only the last one set is read back.
  setLoginName(&session, "anna");
  setLoginName(&session, "bert");
  EXPECT_STREQ(session.userName.get(), "bert");
  releaseSession(&session);
  fs::remove(path);
}

TEST(SessionTest, TelnetTableStartsWithItsOffersAndSevenRows) {
  Session session;
  initSession(&session);
  unsigned char answers[16] = {};
  ASSERT_EQ(peekQueueBytes(&session.telnetOptions.answers, answers, sizeof answers), 6);
  const unsigned char offers[] = {0xFF, 0xFB, 0x01, 0xFF, 0xFB, 0x03};
  EXPECT_EQ(std::memcmp(answers, offers, 6), 0);
  // Each of the seven rows holds a three-byte request and a three-byte answer, checked against
  // rows[i] in list order, and every row starts pending.
  ASSERT_EQ(session.telnetOptions.options.count, 7);
  const unsigned char rows[7][6] = {
      {0xFF, 0xFB, 32, 0xFF, 0xFE, 32}, {0xFF, 0xFB, 24, 0xFF, 0xFE, 24}, {0xFF, 0xFD, 1, 0xFF, 0xFB, 1},
      {0xFF, 0xFB, 3, 0xFF, 0xFD, 3},   {0xFF, 0xFD, 3, 0xFF, 0xFB, 3},   {0xFF, 0xFB, 39, 0xFF, 0xFE, 39},
      {0xFF, 0xFB, 36, 0xFF, 0xFE, 36},
  };
  int i = 0;
  for (TelnetOptionRow* row = session.telnetOptions.options.first; row; row = row->next, ++i) {
    EXPECT_EQ(std::memcmp(row->request, rows[i], 3), 0) << i;
    EXPECT_EQ(std::memcmp(row->answer, rows[i] + 3, 3), 0) << i;
    EXPECT_EQ(row->pending, 1);
  }
  releaseSession(&session);
}

TEST(SessionTest, SshModeWithoutAnSshSession) {
  Connection* connection = new Connection;
  initConnection(connection);
  // A connection with no SSH session reports mode 1.
  EXPECT_EQ(getSshSessionMode(connection), 1);
  freeConnection(connection);
}

// ---- whom descriptor claims count against ----------------------------------------------------

// Under a low limit (a share of 128 handles), in a child of its own: for each pair, the
// first holds all the handles it may (half the share), then the second asks for one,
// which it gets only when the two are counted apart. The exit code is the number of
// pairs that failed.
int checkClaimHolders() {
  // The limit is lowered to 256 before initDescriptorReserve runs, so the reserve sees this limit;
  // a holder may then take 64 handles.
  rlimit low{256, 256};
  if (setrlimit(RLIMIT_NOFILE, &low) != 0) return 1;
  plat::initDescriptorReserve();
  // slave points at one as its master; the pairs below expect claims through slave to count
  // against one.
  Domain one, two, slave;
  slave.isSlave = 1;
  slave.master = &one;
  Account userOne, userTwo, machineUser;
  fillAccount(&userOne, "u", "/", "", 0);
  fillAccount(&userTwo, "u", "/", "", 0);
  fillAccount(&machineUser, "u", "/", "", 0);
  // machineUser has the same name as userOne but carries a logon token, which makes it the system
  // account of the second pair.
  machineUser.logonToken = std::make_unique<WindowsToken>();
  struct Holder {
    const Domain* domain;
    const Account* account;
  };
  struct Pair {
    Holder first, second;
    bool apart;
    const char* what;
  };
  const Pair pairs[] = {
      {{&one, &userOne}, {&two, &userTwo}, true, "one name in two domains"},
      {{&one, &userOne}, {&one, &machineUser}, true, "a custom and a system account of one name"},
      {{&one, &one.anonymous}, {&two, &two.anonymous}, true, "two domains' anonymous accounts"},
      {{&one, &one.anonymous}, {&one, nullptr}, true, "the anonymous account and no account"},
      {{&one, nullptr}, {&one, &one.anonymous}, true, "no account and the anonymous account"},
      {{&one, &userOne}, {&one, &userOne}, false, "one account in two sessions"},
      {{&one, &userOne}, {&slave, &userOne}, false, "an account reached through a slave domain"},
      {{&slave, &one.anonymous}, {&one, &one.anonymous}, false, "the anonymous account through a slave"},
  };
  // For each pair the first holder takes claims one by one until refused; held is destroyed at the
  // end of the iteration, and every pair again expects 64, so a pair's claims must not outlast it.
  int failed = 0;
  for (const Pair& pair : pairs) {
    std::vector<plat::DescriptorClaim> held;
    const plat::DescriptorHolder first = descriptorHolder(pair.first.domain, pair.first.account);
    for (plat::DescriptorClaim claim; claim.take(plat::DescriptorUse::Held, first, 1);)
      held.push_back(std::move(claim));
    plat::DescriptorClaim next;
    const bool taken =
        next.take(plat::DescriptorUse::Held, descriptorHolder(pair.second.domain, pair.second.account), 1);
    // A pair fails if the first holder did not get exactly 64, or if the second's claim was taken
    // when it should have been refused, or the other way round.
    if (held.size() != 64 || taken != pair.apart) {
      std::fprintf(stderr, "failed: %s (%zu held, the next %s)\n", pair.what, held.size(),
                   taken ? "taken" : "refused");
      ++failed;
    }
  }
  return failed;
}

TEST(SessionTest, DescriptorClaimsCountPerAccount) {
  // The threadsafe style runs the check in a freshly started child, so the lowered limit and the
  // reserve never touch this test process; _Exit skips destructors and atexit handlers, and the
  // exit code is the count of failed pairs.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(checkClaimHolders()), ::testing::ExitedWithCode(0), "");
}

// ---- the shell link's end -----------------------------------------------------------------

// A stand-in for the shell bridge: a shell in its own process group writing into
// a pipe, a reader thread queuing its output and a watcher thread reaping it.
struct FakeShell {
  std::atomic<int> outputCalls{0};
  std::atomic<int> endedCalls{0};

  // Both callbacks only count calls on the FakeShell passed as context.
  static void onOutput(void* context) { ++static_cast<FakeShell*>(context)->outputCalls; }
  static void onEnded(void* context) { ++static_cast<FakeShell*>(context)->endedCalls; }

  static unsigned reader(void* argument) {
    auto* link = static_cast<ShellLink*>(argument);
    char buffer[256];
    for (;;) {
      // The read loop ends on end of file or on any error except EINTR; end of file comes only
      // when every holder of the pipe's write end has closed it, including a child the shell left
      // behind.
      ssize_t n = ::read(link->outputRead, buffer, sizeof buffer);
      if (n == 0 || (n < 0 && errno != EINTR)) return 0;
      if (n < 0) continue;
      {
        // Output is appended under outputLock, and onOutput is called after the lock is released.
        std::lock_guard<plat::CriticalSection> guard(link->outputLock);
        appendQueueBytes(&link->output, buffer, static_cast<int>(n));
      }
      link->onOutput(link->outputContext);
    }
  }

  static unsigned watcher(void* argument) {
    auto* link = static_cast<ShellLink*>(argument);
    // A pidfd becomes readable when its process exits; waitid then reaps it through the same pidfd
    // before onEnded runs.
    pollfd p = {link->process, POLLIN, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    siginfo_t info;
    ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(link->process), &info, WEXITED);
    link->onEnded(link->endedContext);
    return 0;
  }

  // Starts sh -c script as the link's shell; false on failure.
  bool start(ShellLink* link, const char* script) {
    int pipe[2];
    // Both ends are close-on-exec; the dup2 onto descriptor 1 is not, so in the child only the
    // shell's standard output keeps the write end open.
    if (::pipe2(pipe, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe[1], 1);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Process group 0 puts the shell in a new group whose id is its own pid, which is why
    // processGroup is set to pid below.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    const char* argv[] = {"sh", "-c", script, nullptr};
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, "/bin/sh", &actions, &attributes, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(pipe[1]);
    if (spawned != 0) {
      ::close(pipe[0]);
      return false;
    }
    link->outputRead = pipe[0];
    // pidfd_open gives -1 on failure, which the return value reports.
    link->process = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    link->processId = pid;
    link->processGroup = pid;
    link->onOutput = onOutput;
    link->outputContext = this;
    link->onEnded = onEnded;
    link->endedContext = this;
    // The event name joins this process's id with the shell's pid, so each shell gets its own
    // name.
    link->stopEvent = plat::createNamedEvent("ornix-test-shell-" + std::to_string(getpid()) + "-" +
                                             std::to_string(pid));
    link->readerThread = plat::beginThread(reader, link);
    link->watcherThread = plat::beginThread(watcher, link);
    // The threads are started before this check, so a false result can come with threads already
    // running.
    return link->process >= 0 && link->readerThread && link->watcherThread;
  }
};

// Processes of the group that still run (zombies waiting for their reaper do not).
int livingMembers(pid_t group) {
  // Each /proc entry's stat line is read; the command name is in parentheses and may itself hold
  // spaces or ')', so parsing starts after the last ')' with state, parent and group.
  int living = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long parent = 0, processGroup = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %ld %ld", &state, &parent, &processGroup) != 3) continue;
    // States Z and X are left out: such processes are zombies or already dead, not running.
    if (processGroup == group && state != 'Z' && state != 'X') ++living;
  }
  return living;
}

// Each case must end within the grace periods, with both bridge threads gone.
TEST(ShellLinkTest, ReleaseEndsEveryShellWithinItsGrace) {
  struct Case {
    const char* name;
    const char* script;
  };
  // The first shell ignores TERM, HUP and INT, so only a kill ends it; in the second, sleep
  // inherits the pipe and keeps it open after the shell exits, so the reader sees no end of file.
  const Case cases[] = {
      {"a shell that ignores its stop event", "echo started; trap '' TERM HUP INT; sleep 60"},
      {"a shell that ended but left a child holding its output", "echo started; sleep 60 & exit 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session session;
    initSession(&session);
    FakeShell shell;
    ASSERT_TRUE(shell.start(&session.shellLink, c.script));
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (shell.outputCalls.load() == 0 && Clock::now() < deadline) plat::sleepEx(10, false);
    ASSERT_GT(shell.outputCalls.load(), 0);
    // The thread handles and the group are copied out first, because the checks after release use
    // them and release resets the link's descriptors to -1.
    plat::ThreadHandle reader = session.shellLink.readerThread;
    plat::ThreadHandle watcher = session.shellLink.watcherThread;
    const pid_t group = session.shellLink.processGroup;

    const auto begin = Clock::now();
    releaseSession(&session);
    const auto took = Clock::now() - begin;
    // The bound allows three grace periods for the whole release.
    EXPECT_LT(took, std::chrono::milliseconds(3 * kShellStopGraceMs)) << "the release is bounded";
    EXPECT_FALSE(plat::isThreadRunning(reader));
    EXPECT_FALSE(plat::isThreadRunning(watcher));
    // The watcher's callback must run exactly once, so the shell was reaped once.
    EXPECT_EQ(shell.endedCalls.load(), 1);
    // The group was sent its kill; the kernel takes a moment to end what it reached.
    const auto killDeadline = Clock::now() + std::chrono::seconds(5);
    while (livingMembers(group) != 0 && Clock::now() < killDeadline) plat::sleepEx(10, false);
    EXPECT_EQ(livingMembers(group), 0) << "nothing of the shell's process group runs on";
    EXPECT_EQ(session.shellLink.process, -1);
    EXPECT_EQ(session.shellLink.outputRead, -1);
  }
}

TEST(ShellLinkTest, ReleaseWithoutAShellReturnsAtOnce) {
  Session session;
  initSession(&session);
  const auto begin = Clock::now();
  releaseSession(&session);
  // With no shell, release must finish well inside a single grace period, and no profile binding
  // is held.
  EXPECT_LT(Clock::now() - begin, std::chrono::milliseconds(kShellStopGraceMs));
  EXPECT_FALSE(session.shellLink.profileBinding.held);
}

}  // namespace
