// The shell bridge with a probe program in place of ornixshell: the command
// line, the identity, folder, environment and session it runs with, both
// pipes, the exit status, the starts it refuses with their reasons, and the
// stop that returns at once while the program is ended behind it; the stop
// event's name, which passes over a name already held.
#include "server/shell/shell_bridge.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "platform/system.h"

namespace ornix {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kBoundMs = 10000;
constexpr char kProbe[] = "shell_bridge_probe";  // built beside this test, where the bridge looks

long msSince(Clock::time_point start) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

bool waitFor(const std::function<bool()>& done) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(kBoundMs);
  while (!done() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return done();
}

std::string contents(ChunkQueue* queue) {
  std::string text(static_cast<size_t>(queue->total), '\0');
  takeQueueBytes(queue, text.data(), queue->total);
  return text;
}

// A home every user may write, inside a folder only its owner may enter: the
// shell must still start in it.
class ClosedHome {
 public:
  ClosedHome() {
    char pattern[] = "/tmp/ornix-bridge-XXXXXX";
    root_ = mkdtemp(pattern);
    chmod(root_.c_str(), 0700);
    path_ = root_ + "/home";
    fs::create_directory(path_);
    chmod(path_.c_str(), 0777);
  }
  ~ClosedHome() { fs::remove_all(root_); }
  const std::string& path() const { return path_; }
  std::string read(const char* file) const {
    std::ifstream in(path_ + "/" + file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  std::string root_, path_;
};

// A copy of the probe in the program folder, made as a test needs it; removed afterwards.
class ProbeCopy {
 public:
  ProbeCopy(const char* tag, mode_t mode, uid_t owner = 0)
      : name_(std::string("shell-probe-") + tag + "-" + std::to_string(getpid())), path_(plat::programFolder() + name_) {
    fs::copy_file(plat::programFolder() + kProbe, path_, fs::copy_options::overwrite_existing);
    chmod(path_.c_str(), mode);
    if (owner != 0 && chown(path_.c_str(), owner, owner) != 0) ADD_FAILURE() << "chown " << path_;
  }
  ~ProbeCopy() { fs::remove(path_); }
  const char* name() const { return name_.c_str(); }

 private:
  std::string name_, path_;
};

struct Callbacks {
  std::atomic<int> outputs{0};
  std::atomic<int> ended{0};
  static void output(void* self) { ++static_cast<Callbacks*>(self)->outputs; }
  static void end(void* self) { ++static_cast<Callbacks*>(self)->ended; }
  void attach(ShellLink* link) {
    link->onOutput = output;
    link->outputContext = this;
    link->onEnded = end;
    link->endedContext = this;
  }
};

// Each test's sessions are released in the tear-down, also after a failed assertion.
class ShellBridgeTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (Session& s : sessions_) releaseSession(&s);
    unsetenv(kShellUserVariable);
    unsetenv("ORNIX_PROBE_INHERITED");
  }
  Session* session(Callbacks* callbacks) {
    Session* s = &sessions_[used_++];
    initSession(s);
    callbacks->attach(&s->shellLink);
    return s;
  }

 private:
  Session sessions_[4];
  int used_ = 0;
};

TEST_F(ShellBridgeTest, CustomAccountShellRunsUnderItsOwnUidWithItsOwnEnvironment) {
  // A descriptor the server holds without close-on-exec must still stay behind.
  const int serverSocket = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(serverSocket, 0);
  ClosedHome home;
  setenv("ORNIX_PROBE_INHERITED", "leaked", 1);  // the server's environment must not reach the program
  Callbacks callbacks;
  Session* s = session(&callbacks);
  ShellStart start;
  ASSERT_EQ(startShellProcess(&s->shellLink, kProbe, "report", 1, home.path().c_str(), nullptr, "bob", &start), 0)
      << start.failure;
  ChunkQueue input;
  appendQueueBytes(&input, "ping\n", 5);
  EXPECT_EQ(writeShellInput(&s->shellLink, &input), 0);
  EXPECT_EQ(input.total, 0);
  ASSERT_TRUE(waitFor([&] { return callbacks.ended.load() == 1; })) << "the end was not signalled";
  close(serverSocket);
  EXPECT_GE(callbacks.outputs.load(), 1);
  EXPECT_EQ(shellExitStatus(&s->shellLink), 3);
  EXPECT_FALSE(shellLinkBusy(&s->shellLink));
  ChunkQueue output;
  takeShellOutput(&output, &s->shellLink);
  EXPECT_EQ(contents(&output), "got ping\n");

  const std::string report = home.read("report");
  EXPECT_NE(report.find(" /isssh 1 /evname _"), std::string::npos) << report;
  EXPECT_NE(report.find("args: /pread "), std::string::npos) << report;
  EXPECT_NE(report.find("pwd:" + home.path() + "\n"), std::string::npos) << report;
  EXPECT_NE(report.find("home:" + home.path() + "\n"), std::string::npos) << report;
  EXPECT_NE(report.find("user:bob\n"), std::string::npos) << report;
  EXPECT_NE(report.find("shell:/bin/sh\n"), std::string::npos) << report;
  EXPECT_NE(report.find("term:xterm\n"), std::string::npos) << report;
  EXPECT_NE(report.find("path:" + std::string(kAccountSearchPath) + "\n"), std::string::npos) << report;
  EXPECT_NE(report.find("inherited:\n"), std::string::npos) << "the server's environment leaked: " << report;
  EXPECT_NE(report.find("fds:\n"), std::string::npos) << "a descriptor reached the program: " << report;
  // Out of the server's session and away from its terminal, should it have one.
  EXPECT_NE(report.find("session:own\nterminal:none\n"), std::string::npos) << report;
  if (geteuid() == 0) {
    // Its own uid and gid, unprivileged, with no supplementary groups.
    EXPECT_NE(start.user.find("uid "), std::string::npos) << start.user;
    const std::string own = start.user.substr(start.user.find("uid ") + 4);
    EXPECT_GE(std::stoul(own), kShellUidBase);
    EXPECT_LT(std::stoul(own), kShellUidBase + kShellUidSpan);
    EXPECT_NE(report.find("uid:" + own + "\ngid:" + own + "\ngroups:\n"), std::string::npos) << report;
  }
}

// Another account can read a relay's descriptors from its command line and
// guess the tick: the name's random part is what it cannot know. Two starts in
// one millisecond with the same descriptors get different names, also when
// the first has let go of its name.
TEST(StopEvent, NamesCannotBePredicted) {
  const uint32_t tick = 0x5f01ea;
  const int input = static_cast<int>(getpid());
  char known[64];
  std::snprintf(known, sizeof known, "_%x_%x_8_", tick, static_cast<unsigned>(input));
  std::set<std::string> names;
  for (int i = 0; i < 3; ++i) {
    std::string name;
    const plat::NamedEventHandle event = createStopEvent(tick, input, 8, plat::kNoAllowedUid, &name);
    ASSERT_TRUE(event);
    EXPECT_EQ(name.rfind(known, 0), 0u) << name;
    EXPECT_EQ(name.size(), std::strlen(known) + 17) << name;
    names.insert(name);
  }
  EXPECT_EQ(names.size(), 3u);
  // It is the holder's name that a program opens and sets.
  std::string name;
  const plat::NamedEventHandle event = createStopEvent(tick, input, 8, plat::kNoAllowedUid, &name);
  ASSERT_TRUE(event);
  const plat::NamedEventHandle opened = plat::openNamedEvent(name);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(plat::setNamedEvent(opened));
  EXPECT_TRUE(waitFor([&] { return plat::isEventSet(plat::namedEventSignal(event)); }));
}

TEST_F(ShellBridgeTest, RefusedStartsSayWhyQueueTheMessageAndCallNothing) {
  ClosedHome home;
  const bool root = geteuid() == 0;
  ProbeCopy groupWritable("open", 0775);
  ProbeCopy ownerOnly("private", 0700);
  ProbeCopy foreign("foreign", 0755, root ? 4321 : 0);
  const struct Case {
    const char* what;
    const char* program;
    const char* shellUser;  // null: unset
    bool needsRoot;
    const char* cause;      // a part of the failure
  } cases[] = {
      {"missing program", "no-such-shell-program", nullptr, false, "no-such-shell-program not found"},
      {"program others may write", groupWritable.name(), nullptr, false, "writable by others than its owner"},
      {"program of another user", foreign.name(), nullptr, true, "owned by uid 4321"},
      {"program the shell's user may not run", ownerOnly.name(), nullptr, true, "Permission denied"},
      {"root as the shell user", kProbe, "root", true, "refused: uid 0"},
      {"unknown shell user", kProbe, "no-such-user-ornix", true, "refused: no such user"},
  };
  for (const Case& c : cases) {
    if (c.needsRoot && !root) continue;
    if (c.shellUser) setenv(kShellUserVariable, c.shellUser, 1); else unsetenv(kShellUserVariable);
    Session s;
    initSession(&s);
    Callbacks callbacks;
    callbacks.attach(&s.shellLink);
    ShellStart start;
    EXPECT_EQ(startShellProcess(&s.shellLink, c.program, "", 0, home.path().c_str(), nullptr, "bob", &start), 1)
        << c.what;
    EXPECT_NE(start.failure.find(c.cause), std::string::npos) << c.what << ": " << start.failure;
    ChunkQueue output;
    takeShellOutput(&output, &s.shellLink);
    EXPECT_EQ(contents(&output), std::string("Unable to start ") + c.program + "\n") << c.what;
    EXPECT_EQ(s.shellLink.inputWrite, -1) << c.what;
    EXPECT_EQ(s.shellLink.outputRead, -1) << c.what;
    EXPECT_FALSE(shellLinkBusy(&s.shellLink)) << c.what;
    releaseSession(&s);
    EXPECT_EQ(callbacks.outputs.load() + callbacks.ended.load(), 0) << c.what;
  }
}

TEST_F(ShellBridgeTest, StopReturnsAtOnceAndTheWatcherEndsAProgramThatIgnoresItsEvent) {
  // One program ignores its event and SIGTERM; the other was stopped (kill -STOP).
  ClosedHome homes[2];
  Callbacks stubborn, frozen;
  Session* programs[] = {session(&stubborn), session(&frozen)};
  for (int i = 0; i < 2; ++i) {
    ShellStart start;
    ASSERT_EQ(startShellProcess(&programs[i]->shellLink, kProbe, "stubborn", 0, homes[i].path().c_str(), nullptr,
                                "bob", &start),
              0)
        << start.failure;
  }
  for (const ClosedHome& home : homes) ASSERT_TRUE(waitFor([&] { return fs::exists(home.path() + "/started"); }));
  ::kill(programs[1]->shellLink.processId, SIGSTOP);
  const auto begin = Clock::now();
  for (Session* s : programs) EXPECT_EQ(stopShellProcess(&s->shellLink), 0);
  EXPECT_LT(msSince(begin), 200) << "the stop waited for the program";
  EXPECT_TRUE(shellLinkBusy(&programs[0]->shellLink));
  ASSERT_TRUE(waitFor([&] { return stubborn.ended.load() == 1 && frozen.ended.load() == 1; }));
  EXPECT_GE(msSince(begin), static_cast<long>(kShellStopGraceMs) - 100) << "not given its grace period";
  for (Session* s : programs) {
    EXPECT_FALSE(shellLinkBusy(&s->shellLink));
    EXPECT_NE(::kill(s->shellLink.processId, 0), 0) << "the program still runs";
    EXPECT_EQ(shellExitStatus(&s->shellLink), 128 + SIGKILL);
  }
}

}  // namespace
}  // namespace ornix
