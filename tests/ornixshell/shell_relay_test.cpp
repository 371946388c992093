// The shell program run as the server runs it: two pipes and a named event.
// A real /bin/sh on a pseudo-terminal takes the commands; the test reads what
// comes back and the program's exit status.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <regex>
#include <string>

#include "platform/console.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kBoundMs = 10000;  // for anything the shell should do promptly
constexpr uid_t kAccountUid = 65534;  // who the program runs as when the test runs as root (nobody)

const char* programPath() { return ORNIX_BINARY_DIR "/ornixshell/ornixshell"; }

// One run of the program: the test's ends of both pipes, the event it holds.
// asAccount runs it as the server runs it for an account: without privileges
// (kAccountUid when the test runs as root) and holding a descriptor of the
// server's that it does not need. withSignalsIgnored starts it as a server
// started by a script's `&` would: SIGINT and SIGQUIT ignored, and SIGCHLD
// too, SIGINT also blocked.
class ShellRun {
 public:
  explicit ShellRun(bool ssh, bool asAccount = false, bool withSignalsIgnored = false) {
    static int counter = 0;
    char folder[] = "/tmp/ornix-shell-XXXXXX";
    if (mkdtemp(folder)) {
      folder_ = folder;
      setenv("ORNIX_SCM_DIR", folder, 1);
    }
    eventName_ = "_t" + std::to_string(getpid()) + "_" + std::to_string(counter++) + "_";
    const uid_t account = asAccount && geteuid() == 0 ? kAccountUid : plat::kNoAllowedUid;
    event_ = plat::createNamedEvent(eventName_, account);
    int in[2], out[2];
    if (!event_ || pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    char readHex[16], writeHex[16];
    std::snprintf(readHex, sizeof readHex, "%x", in[0]);
    std::snprintf(writeHex, sizeof writeHex, "%x", out[1]);
    pid_ = fork();
    if (pid_ == 0) {
      fcntl(in[0], F_SETFD, 0);
      fcntl(out[1], F_SETFD, 0);
      // Opened before the uid changes, as the server does: the build may lie where that user cannot go.
      const int program = open(programPath(), O_PATH | O_CLOEXEC);
      if (program < 0) _exit(126);
      if (asAccount) {
        if (open("/dev/null", O_RDONLY) < 0) _exit(126);  // inherited, not close-on-exec
        if (account != plat::kNoAllowedUid &&
            (chdir("/") != 0 || setgroups(0, nullptr) != 0 || setresgid(account, account, account) != 0 ||
             setresuid(account, account, account) != 0))
          _exit(126);
      }
      if (withSignalsIgnored) {
        for (int sig : {SIGINT, SIGQUIT, SIGCHLD}) signal(sig, SIG_IGN);
        sigset_t blocked;
        sigemptyset(&blocked);
        sigaddset(&blocked, SIGINT);
        sigprocmask(SIG_BLOCK, &blocked, nullptr);
      }
      setenv("SHELL", "/bin/sh", 1);
      setenv("ENV", "/dev/null", 1);
      setenv("PS1", "$ ", 1);
      const char* argv[] = {"ornixshell", "/pread", readHex, "/pwrite", writeHex, "/isssh", ssh ? "1" : "0",
                            "/evname", eventName_.c_str(), nullptr};
      fexecve(program, const_cast<char* const*>(argv), environ);
      _exit(126);
    }
    close(in[0]);
    close(out[1]);
    toShell_ = in[1];
    fromShell_ = out[0];
  }
  ~ShellRun() {
    if (toShell_ >= 0) close(toShell_);
    if (fromShell_ >= 0) close(fromShell_);
    if (pid_ > 0 && status_ < 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (!folder_.empty()) rmdir(folder_.c_str());  // it only scopes the event's name, and stays empty
  }
  bool started() const { return pid_ > 0; }

  void send(const std::string& bytes) { ASSERT_EQ(write(toShell_, bytes.data(), bytes.size()), ssize_t(bytes.size())); }
  void closeInput() {
    close(toShell_);
    toShell_ = -1;
  }
  void stop() { ASSERT_TRUE(plat::setNamedEvent(event_)); }

  // Everything the program writes until it closes its output (bounded).
  std::string readToEnd() {
    std::string all;
    const auto deadline = Clock::now() + std::chrono::milliseconds(kBoundMs);
    while (Clock::now() < deadline) {
      pollfd p = {fromShell_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char bytes[4096];
      const ssize_t n = read(fromShell_, bytes, sizeof bytes);
      if (n <= 0) return all;
      all.append(bytes, static_cast<size_t>(n));
    }
    ADD_FAILURE() << "the program's output did not end; so far: " << all;
    return all;
  }
  // Reads until text appears (bounded); true when it did.
  bool waitFor(const std::string& text) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(kBoundMs);
    while (Clock::now() < deadline && seen_.find(text) == std::string::npos) {
      pollfd p = {fromShell_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char bytes[4096];
      const ssize_t n = read(fromShell_, bytes, sizeof bytes);
      if (n <= 0) break;
      seen_.append(bytes, static_cast<size_t>(n));
    }
    return seen_.find(text) != std::string::npos;
  }
  // The exit status, -1 when the program did not end within the bound.
  int exitStatus() {
    const auto deadline = Clock::now() + std::chrono::milliseconds(kBoundMs);
    while (status_ < 0 && Clock::now() < deadline) {
      int raw = 0;
      if (waitpid(pid_, &raw, WNOHANG) == pid_) status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      else usleep(20000);
    }
    return status_;
  }

 private:
  std::string folder_;     // the state folder made for this run
  std::string eventName_;
  plat::NamedEventHandle event_;
  pid_t pid_ = -1;
  int toShell_ = -1, fromShell_ = -1;
  int status_ = -1;
  std::string seen_;
};

TEST(ShellRelayTest, SshSessionRunsCommandsAndEndsWithTheShellsStatus) {
  ShellRun run(true);
  ASSERT_TRUE(run.started());
  run.send("echo product=$((6*7)); stty size; exit 3\n");
  const std::string out = run.readToEnd();
  EXPECT_NE(out.find("product=42"), std::string::npos) << out;
  EXPECT_NE(out.find("24 80"), std::string::npos) << "the terminal's size: " << out;
  EXPECT_EQ(run.exitStatus(), 3);
}

TEST(ShellRelayTest, TelnetSessionFiltersInputAndEscapesOutput) {
  ShellRun run(false);
  ASSERT_TRUE(run.started());
  // Options and a subnegotiation amid the command, CR NUL and CR LF as line ends.
  using namespace std::string_literals;
  run.send("ec\xff\xfb\x18ho \xff\xfa\x18\x01\xff\xf0sum=$((6*7))\r\0"s);
  ASSERT_TRUE(run.waitFor("sum=42"));
  run.send("printf 'A\\377B\\n'; exit 5\r\n");
  const std::string out = run.readToEnd();
  EXPECT_NE(out.find("A\xff\xff" "B"), std::string::npos) << out;
  EXPECT_EQ(run.exitStatus(), 5);
}

TEST(ShellRelayTest, StopEventOrClosedInputEndsTheShell) {
  for (bool byEvent : {true, false}) {
    ShellRun run(true);
    ASSERT_TRUE(run.started());
    run.send("echo ready; sleep 60\n");
    ASSERT_TRUE(run.waitFor("ready\r\n"));
    if (byEvent)
      run.stop();
    else
      run.closeInput();
    run.readToEnd();
    EXPECT_EQ(run.exitStatus(), 0) << (byEvent ? "event" : "input closed");
  }
}

TEST(ShellRelayTest, TheShellCannotReadTheProgramAndHoldsOnlyItsTerminal) {
  // The shell runs under the program's uid: only the program's own doing keeps
  // its descriptors and environment from the shell.
  ShellRun run(true, true);
  ASSERT_TRUE(run.started());
  run.send("ls /proc/$PPID/fd >/dev/null 2>&1; echo relay-fd=$?; cat /proc/$PPID/environ >/dev/null 2>&1;"
           " echo relay-environ=$?; ls -l /proc/$$/fd; exit\n");
  const std::string out = run.readToEnd();
  std::smatch facts;
  ASSERT_TRUE(std::regex_search(out, facts, std::regex("relay-fd=(\\d+)\r\nrelay-environ=(\\d+)"))) << out;
  EXPECT_NE(facts[1], "0") << "the shell lists the program's descriptors";
  EXPECT_NE(facts[2], "0") << "the shell reads the program's environment";
  int descriptors = 0;
  const std::regex link(" -> (\\S+)");
  for (auto it = std::sregex_iterator(out.begin(), out.end(), link); it != std::sregex_iterator(); ++it, ++descriptors)
    EXPECT_TRUE(std::regex_match((*it)[1].str(), std::regex("/dev/pts/\\d+|/dev/tty"))) << out;
  EXPECT_GE(descriptors, 3) << out;
  EXPECT_EQ(run.exitStatus(), 0);
}

// Whether a process has arg among its command line's arguments.
bool processWithArgument(const std::string& arg) {
  std::unique_ptr<DIR, int (*)(DIR*)> processes(opendir("/proc"), closedir);
  while (const dirent* entry = processes ? readdir(processes.get()) : nullptr) {
    std::ifstream in(std::string("/proc/") + entry->d_name + "/cmdline");
    for (std::string word; std::getline(in, word, '\0');)
      if (word == arg) return true;
  }
  return false;
}

TEST(ShellRelayTest, CtrlCReachesTheShellWhateverSignalsTheProgramInherited) {
  ShellRun run(true, false, true);
  ASSERT_TRUE(run.started());
  const std::string marker = "30." + std::to_string(getpid());  // sleep's argument, to find it
  run.send("sleep " + marker + "\n");
  const auto deadline = Clock::now() + std::chrono::milliseconds(kBoundMs);
  while (!processWithArgument(marker) && Clock::now() < deadline) usleep(20000);
  ASSERT_TRUE(processWithArgument(marker)) << "sleep did not start";
  run.send("\x03");  // the terminal's interrupt character: SIGINT to the foreground command
  run.send("echo after-$((2+3)); exit 3\n");
  EXPECT_TRUE(run.waitFor("after-5")) << "Ctrl-C did not end sleep";
  EXPECT_EQ(run.exitStatus(), 3) << "the shell's status was lost";
}

TEST(ShellRelayTest, BadCommandLineGivesUsageAndStatus2) {
  const std::string command = std::string(programPath()) + " /pread 3 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char line[256] = {};
  ASSERT_NE(fgets(line, sizeof line, pipe), nullptr);
  EXPECT_EQ(std::string(line).rfind("usage: ornixshell", 0), 0u) << line;
  const int status = pclose(pipe);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2);
}

}  // namespace
