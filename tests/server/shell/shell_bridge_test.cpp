// The shell bridge with a probe program in place of ornixshell: the command
// line, the identity and environment it runs with, both pipes, the exit
// status, and the stop that does not wait for ever.
#include "server/shell/shell_bridge.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/system.h"

namespace ornix {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kBoundMs = 10000;

// A program in the test's own folder (where the bridge looks), removed afterwards.
class ProbeProgram {
 public:
  ProbeProgram(const std::string& tag, const std::string& script)
      : name_("shell-probe-" + tag + "-" + std::to_string(getpid())), path_(plat::programFolder() + name_) {
    std::ofstream(path_) << "#!/bin/sh\n" << script;
    chmod(path_.c_str(), 0755);
  }
  ~ProbeProgram() { fs::remove(path_); }
  const char* name() const { return name_.c_str(); }

 private:
  std::string name_, path_;
};

// A folder every user may write, for the probe's report.
class OpenFolder {
 public:
  OpenFolder() {
    char pattern[] = "/tmp/ornix-bridge-XXXXXX";
    path_ = mkdtemp(pattern);
    chmod(path_.c_str(), 0777);
  }
  ~OpenFolder() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }
  std::string read(const char* file) const {
    std::ifstream in(path_ + "/" + file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  std::string path_;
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

// The probe reports its arguments, identity and environment, answers one
// line from its input on its output, and ends with status 3.
constexpr char kReportingProbe[] =
    "{ echo \"args:$*\"; echo \"uid:$(id -u)\"; echo \"pwd:$(pwd)\"; echo \"home:$HOME\"; echo \"user:$USER\";\n"
    "  echo \"shell:$SHELL\"; echo \"term:$TERM\"; echo \"path:$PATH\"; echo \"inherited:$ORNIX_PROBE_INHERITED\"; } > report\n"
    "read line <&$((0x$2)); printf 'got %s\\n' \"$line\" >&$((0x$4))\n"
    "exit 3\n";

TEST(ShellBridgeTest, CustomAccountShellRunsAsTheShellUserWithItsOwnEnvironment) {
  // A descriptor the server holds without close-on-exec must still stay behind.
  const int serverSocket = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(serverSocket, 0);
  const std::string fd = std::to_string(serverSocket);
  ProbeProgram probe("report", "[ -e /proc/$$/fd/" + fd + " ] && echo leaked > leak\n" + kReportingProbe);
  OpenFolder home;
  setenv("ORNIX_PROBE_INHERITED", "leaked", 1);  // the server's environment must not reach the program
  unsetenv("ORNIX_SHELL_USER");
  Session session;
  initSession(&session);
  Callbacks callbacks;
  callbacks.attach(&session.shellLink);
  ASSERT_EQ(startShellProcess(&session.shellLink, probe.name(), "", 1, home.path().c_str(), nullptr, "bob"), 0);
  ChunkQueue input;
  appendQueueBytes(&input, "ping\n", 5);
  EXPECT_EQ(writeShellInput(&session.shellLink, &input), 0);
  EXPECT_EQ(input.total, 0);
  ASSERT_TRUE(waitFor([&] { return callbacks.ended.load() == 1; })) << "the end was not signalled";
  EXPECT_GE(callbacks.outputs.load(), 1);
  EXPECT_EQ(shellExitStatus(&session.shellLink), 3);
  ChunkQueue output;
  takeShellOutput(&output, &session.shellLink);
  EXPECT_EQ(contents(&output), "got ping\n");

  const std::string report = home.read("report");
  EXPECT_NE(report.find(" /isssh 1 /evname _"), std::string::npos) << report;
  EXPECT_NE(report.find("args:/pread "), std::string::npos) << report;
  EXPECT_NE(report.find("pwd:" + home.path() + "\n"), std::string::npos) << report;
  EXPECT_NE(report.find("home:" + home.path() + "\n"), std::string::npos) << report;
  EXPECT_NE(report.find("user:bob\n"), std::string::npos) << report;
  EXPECT_NE(report.find("shell:/bin/sh\n"), std::string::npos) << report;
  EXPECT_NE(report.find("term:xterm\n"), std::string::npos) << report;
  EXPECT_NE(report.find("path:" + std::string(kAccountSearchPath) + "\n"), std::string::npos) << report;
  EXPECT_NE(report.find("inherited:\n"), std::string::npos) << "the server's environment leaked: " << report;
  if (geteuid() == 0) {
    EXPECT_NE(report.find("uid:65534\n"), std::string::npos) << "not nobody: " << report;
  }
  EXPECT_EQ(home.read("leak"), "") << "descriptor " << fd << " reached the program";
  releaseSession(&session);
  close(serverSocket);
  unsetenv("ORNIX_PROBE_INHERITED");
}

TEST(ShellBridgeTest, StartFailuresQueueTheMessageAndCallNothing) {
  ProbeProgram probe("never", "exit 0\n");
  OpenFolder home;
  struct Case {
    const char* what;
    const char* program;
    const char* shellUser;  // null: unset
    bool needsRoot;
  } cases[] = {
      {"missing program", "no-such-shell-program", nullptr, false},
      {"root as the shell user", probe.name(), "root", true},
      {"unknown shell user", probe.name(), "no-such-user-ornix", true},
  };
  for (const Case& c : cases) {
    if (c.needsRoot && geteuid() != 0) continue;
    if (c.shellUser) setenv("ORNIX_SHELL_USER", c.shellUser, 1); else unsetenv("ORNIX_SHELL_USER");
    Session session;
    initSession(&session);
    Callbacks callbacks;
    callbacks.attach(&session.shellLink);
    EXPECT_EQ(startShellProcess(&session.shellLink, c.program, "", 0, home.path().c_str(), nullptr, "bob"), 1)
        << c.what;
    ChunkQueue output;
    takeShellOutput(&output, &session.shellLink);
    EXPECT_EQ(contents(&output), std::string("Unable to start ") + c.program + "\n") << c.what;
    EXPECT_EQ(session.shellLink.inputWrite, -1) << c.what;
    EXPECT_EQ(session.shellLink.outputRead, -1) << c.what;
    releaseSession(&session);
    EXPECT_EQ(callbacks.outputs.load() + callbacks.ended.load(), 0) << c.what;
  }
  unsetenv("ORNIX_SHELL_USER");
}

TEST(ShellBridgeTest, StopEndsAProgramThatIgnoresItsEventAndSigterm) {
  ProbeProgram probe("stubborn", "trap '' TERM HUP\necho started > started\nwhile :; do sleep 1; done\n");
  OpenFolder home;
  Session session;
  initSession(&session);
  Callbacks callbacks;
  callbacks.attach(&session.shellLink);
  ASSERT_EQ(startShellProcess(&session.shellLink, probe.name(), "", 0, home.path().c_str(), nullptr, "bob"), 0);
  ASSERT_TRUE(waitFor([&] { return !home.read("started").empty(); }));
  const pid_t pid = session.shellLink.processId;
  const auto begin = Clock::now();
  EXPECT_EQ(stopShellProcess(&session.shellLink), 0);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin).count();
  EXPECT_GE(took, static_cast<long>(kShellStopGraceMs) - 100);
  EXPECT_LT(took, 3 * static_cast<long>(kShellStopGraceMs));
  EXPECT_NE(::kill(pid, 0), 0) << "the program still runs";
  EXPECT_EQ(callbacks.ended.load(), 0) << "a stopped program is not reported as ended";
  releaseSession(&session);
}

}  // namespace
}  // namespace ornix
