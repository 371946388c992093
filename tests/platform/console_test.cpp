// Console control events from signals, named events between processes, and
// the file-backed automatic-start value.
//
// A global test environment runs inside main before any test (and before any
// thread exists): it blocks the console signals, as the server's main does,
// or, when ORNIX_CONSOLE_ROLE is set, plays a console program for the
// default-handling tests and leaves with _exit. The role reports on
// descriptor 3 (standard output carries gtest's banner): "R" once its handler
// is installed, then one byte per event its handler saw.
#include "platform/console.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/sync.h"
#include "platform/system.h"

extern char** environ;

namespace plat {
namespace {

constexpr uint32_t kSettleMs = 20000;  // bound for "should happen promptly"
constexpr int kRoleReportFd = 3;

// ---- the console program role -----------------------------------------------------------

EventHandle gRoleStop;

// Handles only Ctrl-Break, so the test can tell the process survived an
// unhandled event; leaves everything else to the default handling.
bool roleHandler(uint32_t ctrlType) {
  char byte = static_cast<char>('0' + ctrlType);
  if (write(kRoleReportFd, &byte, 1) != 1) _exit(20);
  if (ctrlType == kCtrlBreakEvent) return true;
  setEvent(gRoleStop.get());
  return false;
}

// "stops": ends with 0 once told to stop; "lingers": ignores the request.
[[noreturn]] void playConsoleProgram(const std::string& role) {
  gRoleStop = createEvent(false);
  if (!setConsoleCtrlHandler(roleHandler) || write(kRoleReportFd, "R", 1) != 1) _exit(21);
  Event* stop = gRoleStop.get();
  if (role == "stops" && waitForEvents(1, &stop, kSettleMs, false) == kWaitObject0) _exit(0);
  sleepEx(kSettleMs, false);
  _exit(22);
}

class ConsoleRole : public testing::Environment {
 public:
  void SetUp() override {
    blockConsoleSignals();
    if (const char* role = getenv("ORNIX_CONSOLE_ROLE")) playConsoleProgram(role);
  }
};
[[maybe_unused]] testing::Environment* const gConsoleRole = testing::AddGlobalTestEnvironment(new ConsoleRole);

// ---- console control events in this process ------------------------------------------------

struct SeenEvent {
  uint32_t ctrlType;
  std::thread::id thread;
};
std::mutex gSeenLock;
std::condition_variable gSeenChanged;
std::deque<SeenEvent> gSeen;

bool recordingHandler(uint32_t ctrlType) {
  std::lock_guard<std::mutex> lock(gSeenLock);
  gSeen.push_back({ctrlType, std::this_thread::get_id()});
  gSeenChanged.notify_all();
  return true;
}

TEST(ConsoleControlTest, EachSignalReachesTheHandlerOnItsOwnThread) {
  ASSERT_TRUE(setConsoleCtrlHandler(recordingHandler));
  EXPECT_FALSE(setConsoleCtrlHandler(nullptr));
  const struct {
    int signal;
    uint32_t ctrlType;
  } cases[] = {
      {SIGINT, kCtrlCEvent},
      {SIGQUIT, kCtrlBreakEvent},
      {SIGHUP, kCtrlCloseEvent},
      {SIGTERM, kCtrlShutdownEvent},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(kill(getpid(), c.signal), 0);
    std::unique_lock<std::mutex> lock(gSeenLock);
    ASSERT_TRUE(gSeenChanged.wait_for(lock, std::chrono::milliseconds(kSettleMs), [] { return !gSeen.empty(); }))
        << c.signal;
    SeenEvent seen = gSeen.front();
    gSeen.pop_front();
    EXPECT_EQ(seen.ctrlType, c.ctrlType) << c.signal;
    EXPECT_NE(seen.thread, std::this_thread::get_id()) << c.signal;
  }
}

// A console program in a child process, its reports on a pipe.
class ConsoleChild {
 public:
  explicit ConsoleChild(const std::string& role) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], kRoleReportFd);
    std::vector<std::string> env{"ORNIX_CONSOLE_ROLE=" + role};
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = programPath();
    char* argv[] = {program.data(), nullptr};
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    out_ = fds[0];
  }
  ~ConsoleChild() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // The next byte the child wrote, or 0 when none came in time.
  char next() {
    pollfd p{out_, POLLIN, 0};
    char byte = 0;
    if (poll(&p, 1, kSettleMs) == 1 && read(out_, &byte, 1) == 1) return byte;
    return 0;
  }

  // The wait status once the child has ended, or -1 when it did not in time.
  int waitForEnd() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSettleMs);
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return status;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

TEST(ConsoleControlTest, UnhandledEventsLeaveTheStopToTheProgramThenEndIt) {
  const struct {
    const char* role;
    std::vector<int> signals;  // sent one by one, each acknowledged by the handler
    int exitCode;
  } cases[] = {
      // One unhandled event: the program stops by itself, with its own exit code.
      {"stops", {SIGTERM}, 0},
      // The first unhandled event does not end it (the handled Ctrl-Break after it
      // is still answered); the second one does, at once.
      {"lingers", {SIGINT, SIGQUIT, SIGHUP}, 128 + SIGHUP},
  };
  for (const auto& c : cases) {
    ConsoleChild child(c.role);
    ASSERT_TRUE(child.started()) << c.role;
    ASSERT_EQ(child.next(), 'R') << c.role;
    for (int sig : c.signals) {
      ASSERT_EQ(kill(child.pid(), sig), 0);
      ASSERT_NE(child.next(), 0) << c.role << " signal " << sig;
    }
    int status = child.waitForEnd();
    ASSERT_NE(status, -1) << c.role;
    ASSERT_TRUE(WIFEXITED(status)) << c.role;
    EXPECT_EQ(WEXITSTATUS(status), c.exitCode) << c.role;
  }
}

// ---- named events -----------------------------------------------------------------------

std::string uniqueName(const char* what) {
  static int counter = 0;
  return std::string("test-") + what + "-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
}

TEST(NamedEventTest, OpenAndSetReachTheHolderWhileItHoldsTheName) {
  const std::string name = uniqueName("life");
  EXPECT_FALSE(openNamedEvent(name));
  NamedEventHandle holder = createNamedEvent(name);
  ASSERT_TRUE(holder);
  EXPECT_FALSE(createNamedEvent(name)) << "a second holder of one name";
  Event* signal = namedEventSignal(holder);
  ASSERT_NE(signal, nullptr);
  EXPECT_FALSE(isEventSet(signal));

  NamedEventHandle opened = openNamedEvent(name);
  ASSERT_TRUE(opened);
  EXPECT_EQ(namedEventSignal(opened), nullptr);
  ASSERT_TRUE(setNamedEvent(opened));
  EXPECT_EQ(waitForEvents(1, &signal, kSettleMs, false), kWaitObject0);
  // Manual reset: it stays set until reset, and can be set again.
  EXPECT_TRUE(isEventSet(signal));
  resetEvent(signal);
  ASSERT_TRUE(setNamedEvent(openNamedEvent(name)));
  EXPECT_EQ(waitForEvents(1, &signal, kSettleMs, false), kWaitObject0);
  resetEvent(signal);
  EXPECT_TRUE(setNamedEvent(holder));
  EXPECT_TRUE(isEventSet(signal));

  holder.reset();  // releases the name
  EXPECT_FALSE(openNamedEvent(name));
  EXPECT_FALSE(setNamedEvent(opened));
  NamedEventHandle again = createNamedEvent(name);
  ASSERT_TRUE(again) << "the name is free again";
  EXPECT_TRUE(setNamedEvent(opened)) << "an old handle reaches the new holder";
  Event* next = namedEventSignal(again);
  EXPECT_EQ(waitForEvents(1, &next, kSettleMs, false), kWaitObject0);
}

TEST(NamedEventTest, BadNamesAreRefused) {
  for (const std::string& name : {std::string(), std::string(kMaxNamedEventName + 1, 'n'), std::string("a\0b", 3),
                                  std::string("a/b"), std::string("../x")}) {
    NamedEventHolder holder;
    EXPECT_FALSE(createNamedEvent(name, kNoAllowedUid, &holder)) << name.size();
    EXPECT_FALSE(holder.refusal.empty()) << name.size();
    EXPECT_FALSE(openNamedEvent(name)) << name.size();
  }
  std::string longest = uniqueName("longest");
  longest.resize(kMaxNamedEventName, 'n');
  EXPECT_TRUE(createNamedEvent(longest));
  EXPECT_FALSE(setNamedEvent(nullptr));
}

TEST(NamedEventTest, NamesAreScopedByTheStateFolder) {
  const std::string name = uniqueName("scope");
  const char* saved = getenv("ORNIX_SCM_DIR");
  const std::string before = saved ? saved : "";
  setenv("ORNIX_SCM_DIR", "/tmp/ornix-scope-a", 1);
  NamedEventHandle holder = createNamedEvent(name);
  ASSERT_TRUE(holder);
  EXPECT_TRUE(openNamedEvent(name));
  setenv("ORNIX_SCM_DIR", "/tmp/ornix-scope-b", 1);
  EXPECT_FALSE(openNamedEvent(name)) << "another state folder must not reach the event";
  EXPECT_TRUE(createNamedEvent(name)) << "the name is free in another state folder";
  if (saved) setenv("ORNIX_SCM_DIR", before.c_str(), 1); else unsetenv("ORNIX_SCM_DIR");
}

// The socket address of a name held by this process's user.
sockaddr_un eventAddress(const std::string& name, socklen_t* length) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = namedEventPath(name);
  memcpy(address.sun_path, path.c_str(), path.size() + 1);
  *length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return address;
}

// Turns the calling (forked) process into user uid with no groups; false when it could not.
bool becomeUser(uid_t uid) {
  return syscall(SYS_setgroups, 0, nullptr) == 0 && syscall(SYS_setresgid, uid, uid, uid) == 0 &&
         syscall(SYS_setresuid, uid, uid, uid) == 0;
}

// A uid nobody on the machine has, apart for each test process, so runs side by side keep apart.
uid_t spareUid(int which) { return 0x5ee00000u + (static_cast<uid_t>(getpid()) & 0xffffu) * 4 + which; }

TEST(NamedEventTest, PeerOfAnotherUserIsIgnored) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const std::string name = uniqueName("uid");
  NamedEventHandle holder = createNamedEvent(name);
  ASSERT_TRUE(holder);
  NamedEventHandle probe = openNamedEvent(name);  // gives the address of the name
  ASSERT_TRUE(probe);

  socklen_t length = 0;
  const sockaddr_un address = eventAddress(name, &length);

  // The child connects as "nobody", sends a set request and waits until the
  // holder has dropped the connection: then the request has been judged.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(20);
    if (!becomeUser(65534)) _exit(30);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) _exit(31);
    send(fd, "1", 1, MSG_NOSIGNAL);  // fails when the holder has dropped it already
    char byte;
    _exit(read(fd, &byte, 1) <= 0 ? 0 : 33);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(isEventSet(namedEventSignal(holder)));

  // The same request from this user is honoured.
  ASSERT_TRUE(setNamedEvent(probe));
  Event* signal = namedEventSignal(holder);
  EXPECT_EQ(waitForEvents(1, &signal, kSettleMs, false), kWaitObject0);
}

// An opened handle's descriptor turns readable once the holder's event is set.
bool becomesReadable(int fd, int milliseconds) {
  pollfd p = {fd, POLLIN, 0};
  return poll(&p, 1, milliseconds) == 1;
}

TEST(NamedEventTest, OpenersWaitUntilTheHolderSetsIt) {
  const std::string name = uniqueName("wait");
  NamedEventHandle holder = createNamedEvent(name);
  ASSERT_TRUE(holder);
  EXPECT_EQ(namedEventWaitDescriptor(holder), -1);
  NamedEventHandle before = openNamedEvent(name);
  ASSERT_TRUE(before);
  const int fd = namedEventWaitDescriptor(before);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(becomesReadable(fd, 100));
  ASSERT_TRUE(setNamedEvent(holder));
  EXPECT_TRUE(becomesReadable(fd, kSettleMs));
  NamedEventHandle after = openNamedEvent(name);  // opened once it was set already
  ASSERT_TRUE(after);
  EXPECT_TRUE(becomesReadable(namedEventWaitDescriptor(after), kSettleMs));
}

TEST(NamedEventTest, AllowedUserMayWaitButNotSet) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  constexpr uid_t kNobody = 65534;
  const std::string name = uniqueName("allowed");
  NamedEventHandle holder = createNamedEvent(name, kNobody);
  ASSERT_TRUE(holder);

  socklen_t length = 0;
  const sockaddr_un address = eventAddress(name, &length);

  // The child, as the allowed user, asks to set the event, tells the parent so,
  // then waits for the holder's word that the event was set.
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(20);
    if (!becomeUser(kNobody)) _exit(30);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) _exit(31);
    if (send(fd, "1", 1, MSG_NOSIGNAL) != 1) _exit(32);
    if (write(report[1], "s", 1) != 1) _exit(33);
    char byte = 0;
    _exit(read(fd, &byte, 1) == 1 && byte == '1' ? 0 : 34);
  }
  close(report[1]);
  char byte = 0;
  EXPECT_EQ(read(report[0], &byte, 1), 1);
  close(report[0]);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the holder reads the request
  EXPECT_FALSE(isEventSet(namedEventSignal(holder))) << "a wait-only peer set the event";
  ASSERT_TRUE(setNamedEvent(holder));
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the waiting peer was not told";
}

// A forked child that runs body as user uid and exits with its result (30 when
// it could not become the user). body writes to ready once the parent may go
// on, and may wait on release, which ends once the parent calls finish.
class ChildAsUser {
 public:
  ChildAsUser(uid_t uid, const std::function<int(int ready, int release)>& body) {
    if (pipe(ready_) != 0 || pipe(release_) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      alarm(20);
      close(ready_[0]);
      close(release_[1]);
      _exit(becomeUser(uid) ? body(ready_[1], release_[0]) : 30);
    }
    close(ready_[1]);
    close(release_[0]);
  }
  ~ChildAsUser() {
    if (pid_ > 0) kill(pid_, SIGKILL);
    finish();
    close(ready_[0]);
  }
  pid_t pid() const { return pid_; }
  // True once the child said it is ready; false when it ended first.
  bool ready() {
    char byte = 0;
    return pid_ > 0 && read(ready_[0], &byte, 1) == 1;
  }
  // Lets the child go and waits for its end: its exit code, -1 when it did not exit.
  int finish() {
    if (release_[1] >= 0) close(release_[1]);
    release_[1] = -1;
    int status = 0;
    const bool exited = pid_ > 0 && waitpid(pid_, &status, 0) == pid_ && WIFEXITED(status);
    pid_ = -1;
    return exited ? WEXITSTATUS(status) : -1;
  }

 private:
  int ready_[2] = {-1, -1};
  int release_[2] = {-1, -1};
  pid_t pid_ = -1;
};

TEST(NamedEventTest, AnotherUserCannotTakeAName) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const uid_t other = spareUid(0);
  const std::string otherFolder = kUserEventFolderPrefix + std::to_string(other);
  const std::string name = uniqueName("taken");
  ASSERT_TRUE(createNamedEvent(uniqueName("folder")));  // root's folder is there
  struct stat folder {};
  ASSERT_EQ(lstat(kRootEventFolder, &folder), 0);
  EXPECT_TRUE(S_ISDIR(folder.st_mode));
  EXPECT_EQ(folder.st_uid, 0u);
  EXPECT_EQ(folder.st_mode & 07777, 0711u) << "others may reach a socket, but neither list nor add one";

  // The other user, first to come, cannot bind root's path; its own event lives in its own folder.
  socklen_t length = 0;
  const sockaddr_un address = eventAddress(name, &length);
  ChildAsUser child(other, [&](int ready, int release) {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0 || errno != EACCES) return 31;
    NamedEventHandle own = createNamedEvent(name);
    if (!own || namedEventPath(name).rfind(otherFolder + "/", 0) != 0) return 32;
    char byte;
    if (write(ready, "h", 1) != 1) return 33;
    return read(release, &byte, 1) == 0 ? 0 : 34;  // holds its event until the parent is done
  });
  EXPECT_TRUE(child.ready());
  NamedEventHolder holder;
  NamedEventHandle mine = createNamedEvent(name, kNoAllowedUid, &holder);
  EXPECT_TRUE(mine) << holder.refusal;
  EXPECT_EQ(holder.path, namedEventPath(name));
  EXPECT_TRUE(openNamedEvent(name, &holder));
  EXPECT_EQ(holder.pid, getpid());
  EXPECT_EQ(child.finish(), 0);
  std::filesystem::remove_all(otherFolder);
}

TEST(NamedEventTest, AHolderOfAnotherUserIsNamedAndNeverSignalled) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const uid_t other = spareUid(1);
  const std::string name = uniqueName("foreign");
  NamedEventHandle first = createNamedEvent(name);
  ASSERT_TRUE(first);
  NamedEventHandle opened = openNamedEvent(name);
  ASSERT_TRUE(opened);
  first.reset();

  // Root binds the released path; a child listens on it as another user, so the
  // name's holder is of that user (a squatter, as on a machine where anyone
  // could bind the name first). It counts the bytes it is sent.
  socklen_t length = 0;
  const sockaddr_un address = eventAddress(name, &length);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), length), 0);
  ChildAsUser child(other, [&](int ready, int release) {
    if (listen(fd, 8) != 0 || write(ready, "l", 1) != 1) return 31;
    std::vector<pollfd> waits{{release, POLLIN, 0}, {fd, POLLIN, 0}};
    size_t received = 0;
    for (;;) {
      if (poll(waits.data(), waits.size(), -1) < 0) return 32;
      for (size_t i = 2; i < waits.size(); ++i) {
        char bytes[16];
        const ssize_t n = waits[i].revents ? read(waits[i].fd, bytes, sizeof bytes) : -1;
        if (n > 0) received += static_cast<size_t>(n);
        if (n == 0) waits[i].fd = -1;
      }
      if (waits[0].revents) break;
      if (waits[1].revents) waits.push_back({accept(fd, nullptr, nullptr), POLLIN, 0});
    }
    return received == 0 ? 0 : 33;
  });
  close(fd);
  ASSERT_TRUE(child.ready());

  const std::string heldBy =
      "is held by process " + std::to_string(child.pid()) + " (uid " + std::to_string(other) + ")";
  NamedEventHolder holder;
  EXPECT_FALSE(createNamedEvent(name, kNoAllowedUid, &holder));
  EXPECT_EQ(holder.pid, child.pid());
  EXPECT_EQ(holder.uid, other);
  EXPECT_EQ(holder.refusal, heldBy);
  holder = {};
  EXPECT_FALSE(openNamedEvent(name, &holder));
  EXPECT_EQ(holder.pid, child.pid());
  EXPECT_EQ(holder.uid, other);
  EXPECT_EQ(holder.refusal.rfind(heldBy + ", neither root nor this user", 0), 0u) << holder.refusal;
  EXPECT_FALSE(setNamedEvent(opened)) << "an old handle must not signal the new holder";
  EXPECT_EQ(child.finish(), 0) << "the holder of another user was sent a set request";

  // Its holder gone, the socket it left is taken over.
  EXPECT_TRUE(createNamedEvent(name));
}

TEST(NamedEventTest, AFolderAnotherUserMadeIsPassedOver) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const uid_t shellUser = spareUid(2), intruder = spareUid(3);
  const std::string name = uniqueName("decoy");
  NamedEventHandle real = createNamedEvent(name, shellUser);
  ASSERT_TRUE(real);
  // The intruder made the shell user's folder first, open to all, and a socket
  // under the name waits in it; it never tells anyone anything.
  const std::string decoyFolder = kUserEventFolderPrefix + std::to_string(shellUser);
  std::filesystem::remove_all(decoyFolder);
  ASSERT_EQ(mkdir(decoyFolder.c_str(), 0755), 0);
  ASSERT_EQ(chown(decoyFolder.c_str(), intruder, intruder), 0);
  sockaddr_un decoy{};
  decoy.sun_family = AF_UNIX;
  const std::string decoyPath = decoyFolder + namedEventPath(name).substr(std::strlen(kRootEventFolder));
  memcpy(decoy.sun_path, decoyPath.c_str(), decoyPath.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&decoy), sizeof decoy), 0);
  ASSERT_EQ(chmod(decoyPath.c_str(), 0666), 0);
  ASSERT_EQ(listen(fd, 8), 0);

  // The shell user's program opens the name and is told once the real holder sets it.
  ChildAsUser child(shellUser, [&](int ready, int) {
    NamedEventHandle event = openNamedEvent(name);
    const int wait = namedEventWaitDescriptor(event);
    if (wait < 0 || write(ready, "o", 1) != 1) return 31;
    char byte = 0;
    return becomesReadable(wait, kSettleMs) && read(wait, &byte, 1) == 1 && byte == '1' ? 0 : 32;
  });
  EXPECT_TRUE(child.ready());
  ASSERT_TRUE(setNamedEvent(real));
  EXPECT_EQ(child.finish(), 0) << "the shell user's program waited on the intruder's socket";
  close(fd);
  std::filesystem::remove_all(decoyFolder);
}

// ---- the automatic-start value ---------------------------------------------------------------

TEST(RunServicesValueTest, SetQueryAndDelete) {
  char pattern[] = "/tmp/ornix-run-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string folder = pattern;
  setenv("ORNIX_SCM_DIR", folder.c_str(), 1);

  std::string value = "untouched";
  EXPECT_FALSE(queryRunServicesValue("OrnixVelmora", &value));
  EXPECT_EQ(value, "untouched");
  EXPECT_FALSE(deleteRunServicesValue("OrnixVelmora"));

  for (const std::string& v : {std::string("/opt/ornix/ornixd"), std::string("x"), std::string()}) {
    ASSERT_TRUE(setRunServicesValue("OrnixVelmora", v));
    ASSERT_TRUE(queryRunServicesValue("OrnixVelmora", &value));
    EXPECT_EQ(value, v);
  }
  struct stat st {};
  ASSERT_EQ(stat((folder + "/RunServices/OrnixVelmora").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_TRUE(deleteRunServicesValue("OrnixVelmora"));
  EXPECT_FALSE(queryRunServicesValue("OrnixVelmora", &value));
  EXPECT_FALSE(deleteRunServicesValue("OrnixVelmora"));

  for (const char* bad : {"", "../escape", "a/b", ".hidden"}) {
    EXPECT_FALSE(setRunServicesValue(bad, "v")) << bad;
    EXPECT_FALSE(queryRunServicesValue(bad, &value)) << bad;
  }
  EXPECT_FALSE(std::filesystem::exists(folder + "/escape"));

  unsetenv("ORNIX_SCM_DIR");
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace plat
