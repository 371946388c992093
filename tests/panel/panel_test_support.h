// Shared main of the panel's test programs.
//
// The panel finds ornixd, its settings file and the service state beside
// itself, so a test program that needs that runs from a program folder of
// its own: it links (or copies) itself into a temporary folder, with a link
// named "ornixd" to itself, and re-runs from there. Started under the name
// "ornixd" the program plays a small server (service or 9x console mode);
// under "xdg-open" it records how it was started. GUI tests get a private
// Xvfb (no window flashes on a desktop, no race for display numbers), and
// every toolkit assertion is a test failure.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/settings_file.h"
#include "platform/console.h"
#include "platform/service_manager.h"
#include "platform/sync.h"
#include "platform/system.h"

#ifdef ORNIX_PANEL_TEST_GUI
#include <wx/app.h>
#include <wx/dialog.h>
#include <wx/init.h>
#include <wx/modalhook.h>
#endif

namespace paneltest {

constexpr const char* kFolderEnv = "ORNIX_PANEL_TEST_FOLDER";
// "hang": never reports running; "fail": reports stopped after a moment without running
constexpr const char* kFakeModeEnv = "ORNIX_PANEL_FAKE_SERVER";
constexpr uint32_t kFakeFailAfterMs = 300;
constexpr const char* kIsolatedEnv = "ORNIX_PANEL_TEST_ISOLATED";  // "1": named events are private
constexpr const char* kServiceName = "OrnixVelmora";
constexpr const char* kEventName = "OrnixVelmora_event_";
constexpr uint32_t kFakeServerLifeMs = 60000;  // a fake server left behind ends by itself

// The temporary program folder, with a trailing "/" (empty when not relocated).
inline std::string programFolder() {
  const char* folder = std::getenv(kFolderEnv);
  return folder ? std::string(folder) + "/" : std::string();
}

// Polls until ready() holds or limitMs have passed.
inline bool waitUntil(const std::function<bool()>& ready, int limitMs = 5000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The whole file; empty when it cannot be read.
inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Replaces the file's bytes with text.
inline void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

inline void expectSameSettings(const ornix::SettingsRecord& a, const ornix::SettingsRecord& b) {
  EXPECT_EQ(a.startMode, b.startMode);
  EXPECT_EQ(a.carriedNumberA, b.carriedNumberA);
  EXPECT_STREQ(a.carriedTextA, b.carriedTextA);
  EXPECT_STREQ(a.carriedTextB, b.carriedTextB);
  EXPECT_EQ(a.carriedPortA, b.carriedPortA);
  EXPECT_EQ(a.carriedSwitch, b.carriedSwitch);
  EXPECT_STREQ(a.carriedAddress, b.carriedAddress);
  EXPECT_EQ(a.carriedPortB, b.carriedPortB);
  EXPECT_STREQ(a.carriedTextC, b.carriedTextC);
  EXPECT_STREQ(a.logFolder, b.logFolder);
  EXPECT_EQ(a.logOn, b.logOn);
  EXPECT_EQ(a.rollOverOn, b.rollOverOn);
  EXPECT_EQ(a.rollOverSize, b.rollOverSize);
  EXPECT_EQ(a.carriedNumberB, b.carriedNumberB);
  EXPECT_EQ(a.carriedNumberC, b.carriedNumberC);
}

// Makes this process's writes past a file size fail (EFBIG, not SIGXFSZ) for the
// object's life; set() tells whether the limit is in place.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    if (::getrlimit(RLIMIT_FSIZE, &saved_) != 0) return;
    struct rlimit small = saved_;
    small.rlim_cur = bytes;
    previous_ = ::signal(SIGXFSZ, SIG_IGN);
    set_ = ::setrlimit(RLIMIT_FSIZE, &small) == 0;
  }
  ~FileSizeLimit() {
    if (previous_ == SIG_ERR) return;
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, previous_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  bool set() const { return set_; }

 private:
  struct rlimit saved_ {};
  sighandler_t previous_ = SIG_ERR;
  bool set_ = false;
};

// ---- the fake server ------------------------------------------------------------

namespace fake {

inline plat::EventHandle& stopEvent() {
  static plat::EventHandle event = plat::createEvent(false);
  return event;
}
inline plat::scm::StatusHandle statusHandle = 0;

inline void report(uint32_t state) {
  plat::scm::ServiceStatus status;
  status.currentState = state;
  status.controlsAccepted = plat::scm::kAcceptStop | plat::scm::kAcceptShutdown;
  plat::scm::setServiceStatus(statusHandle, status);
}

inline void control(uint32_t code) {
  if (code == plat::scm::kControlStop || code == plat::scm::kControlShutdown) {
    report(plat::scm::kServiceStopPending);
    plat::setEvent(stopEvent().get());
  }
}

inline void serviceMain(int, char**) {
  statusHandle = plat::scm::registerServiceCtrlHandler(kServiceName, control);
  if (!statusHandle) return;
  report(plat::scm::kServiceStartPending);
  const char* mode = std::getenv(kFakeModeEnv);
  const bool fail = mode && std::strcmp(mode, "fail") == 0;
  if (!mode || (std::strcmp(mode, "hang") != 0 && !fail)) report(plat::scm::kServiceRunning);
  plat::Event* stop = stopEvent().get();
  plat::waitForEvents(1, &stop, fail ? kFakeFailAfterMs : kFakeServerLifeMs, false);
  report(plat::scm::kServiceStopped);
}

// The server: a service when the service manager started it, else the 9x
// console server that holds the named event until it is set.
inline int runServer() {
  if (std::getenv("ORNIX_SCM_SERVICE"))
    return plat::scm::startServiceCtrlDispatcher(kServiceName, serviceMain) ? 0 : 1;
  plat::NamedEventHandle event = plat::createNamedEvent(kEventName);
  if (!event) return 1;
  plat::Event* signal = plat::namedEventSignal(event);
  plat::waitForEvents(1, &signal, kFakeServerLifeMs, false);
  return 0;
}

// The document opener: writes its arguments (NUL-separated) and how it runs
// into <folder>/opened, then a line "sid=<session id> nullio=<0|1> extrafds=<n>".
inline int runOpener(int argc, char** argv) {
  struct stat null {};
  ::stat("/dev/null", &null);
  bool nullio = true;
  for (int fd = 0; fd < 3; ++fd) {
    struct stat st {};
    nullio = nullio && ::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == null.st_rdev;
  }
  int extra = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      int fd = std::atoi(entry->d_name);
      if (fd > 2 && fd != ::dirfd(dir)) ++extra;
    }
    ::closedir(dir);
  }
  std::string record;
  for (int i = 1; i < argc; ++i) record += std::string(argv[i]) + '\0';
  record += "sid=" + std::to_string(::getsid(0)) + " nullio=" + std::to_string(nullio) +
            " extrafds=" + std::to_string(extra) + "\n";
  const std::string path = programFolder() + "opened";
  std::ofstream(path + ".part", std::ios::binary) << record;
  std::rename((path + ".part").c_str(), path.c_str());
  return 0;
}

}  // namespace fake

// ---- running from a program folder of its own ---------------------------------------

// True when the run has a network namespace of its own, so the machine-wide
// event name of the 9x road is not shared with servers of other tests.
inline bool namesIsolated() { return std::getenv(kIsolatedEnv) != nullptr; }

// Re-runs the program from a temporary program folder and removes the folder
// afterwards; returns the run's exit code. With isolateNames (and root), the
// run gets a network namespace of its own.
inline int relocateAndRun(char** originalArgv, bool isolateNames) {
  char pattern[] = "/tmp/ornixpanel-test-XXXXXX";
  if (!::mkdtemp(pattern)) {
    std::perror("mkdtemp");
    return 1;
  }
  namespace fs = std::filesystem;
  const fs::path folder = pattern;
  const fs::path self = plat::programPath();
  const fs::path copy = folder / self.filename();
  std::error_code error;
  fs::create_hard_link(self, copy, error);
  if (error) fs::copy_file(self, copy, error);
  if (!error) fs::create_symlink(copy.filename(), folder / "ornixd", error);
  if (!error) fs::create_directory(folder / "services", error);
  if (error) {
    std::fprintf(stderr, "cannot prepare %s: %s\n", pattern, error.message().c_str());
    fs::remove_all(folder, error);
    return 1;
  }
  ::setenv(kFolderEnv, pattern, 1);
  ::setenv("ORNIX_SCM_DIR", (folder / "services").c_str(), 1);
  ::setenv("HOME", pattern, 1);  // the single-instance lock lives there
  ::unsetenv("ORNIX_PLATFORM");

  pid_t child = ::fork();
  if (child == 0) {
    if (isolateNames && ::unshare(CLONE_NEWNET) == 0) ::setenv(kIsolatedEnv, "1", 1);
    ::execv(copy.c_str(), originalArgv);
    std::perror("execv");
    ::_exit(127);
  }
  int status = 0;
  while (child > 0 && ::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  fs::remove_all(folder, error);
  if (child < 0) return 1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// ---- a display of its own ---------------------------------------------------------

// The screen of a private display unless a test asks for another: width x height x depth.
constexpr const char* kDefaultScreen = "1600x1200x24";

class PrivateDisplay {
 public:
  // Starts Xvfb with screen (as kDefaultScreen) on a free display it picks itself;
  // false when there is none to start.
  bool start(const char* screen) {
    int fds[2];
    if (::pipe(fds) != 0) return false;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      std::string fd = std::to_string(fds[1]);
      ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen, "-nolisten", "tcp",
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string number;
    char c;
    while (pid_ > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (number.empty()) {
      stop();
      return false;
    }
    ::setenv("DISPLAY", (":" + number).c_str(), 1);
    return true;
  }
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }
  ~PrivateDisplay() { stop(); }

 private:
  pid_t pid_ = -1;
};

class SkipEverything : public testing::Environment {
 public:
  void SetUp() override { GTEST_SKIP() << "no X display: Xvfb is not installed and DISPLAY is unset"; }
};

#ifdef ORNIX_PANEL_TEST_GUI

}  // namespace paneltest

// Fontconfig keeps its font cache for the life of the process; nothing of
// ours allocates through it.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace paneltest {

// Presses the button with id inside window as a user would: the event starts at the
// button and travels up; a missing button fails the test.
inline void pressButton(wxWindow* window, int id) {
  wxWindow* button = window->FindWindow(id);
  ASSERT_TRUE(button) << "no button " << id;
  wxCommandEvent event(wxEVT_BUTTON, id);
  event.SetEventObject(button);
  button->ProcessWindowEvent(event);
}

inline void failOnAssert(const wxString& file, int line, const wxString& func, const wxString& cond,
                         const wxString& msg) {
  ADD_FAILURE_AT(file.utf8_str().data(), line)
      << "toolkit assertion in " << func.utf8_str().data() << ": " << cond.utf8_str().data() << " "
      << msg.utf8_str().data();
}

// Answers the modal dialogs a test expects, in order, without showing them;
// an unexpected one fails the test and is cancelled.
class ScriptedModals : public wxModalDialogHook {
 public:
  using Answer = std::function<int(wxDialog*)>;
  explicit ScriptedModals(std::vector<Answer> answers) : answers_(std::move(answers)) { Register(); }
  ~ScriptedModals() override {
    Unregister();
    EXPECT_EQ(next_, answers_.size()) << "expected modal dialogs were not shown";
  }
  std::vector<std::string> titles;

 protected:
  int Enter(wxDialog* dialog) override {
    titles.push_back(dialog->GetTitle().utf8_str().data());
    if (next_ >= answers_.size()) {
      ADD_FAILURE() << "unexpected modal dialog \"" << titles.back() << "\"";
      return wxID_CANCEL;
    }
    return answers_[next_++](dialog);
  }
  void Exit(wxDialog*) override {}

 private:
  std::vector<Answer> answers_;
  size_t next_ = 0;
};

#endif

struct Setup {
  bool relocate = false;      // run from a temporary program folder
  bool gui = false;           // initialise the toolkit on a display
  bool isolateNames = false;  // relocated into a network namespace of its own
  const char* screen = kDefaultScreen;  // the private display's screen (as kDefaultScreen)
};

inline int testMain(int argc, char** argv, Setup setup) {
  const std::string name = std::filesystem::path(argv[0]).filename();
  if (name == "ornixd") return fake::runServer();
  if (name == "xdg-open") return fake::runOpener(argc, argv);

  std::vector<char*> original(argv, argv + argc);
  original.push_back(nullptr);
  testing::InitGoogleTest(&argc, argv);
  if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
  if (setup.relocate && !std::getenv(kFolderEnv)) return relocateAndRun(original.data(), setup.isolateNames);
  if (!setup.gui) return RUN_ALL_TESTS();

#ifdef ORNIX_PANEL_TEST_GUI
  PrivateDisplay display;
  if (!display.start(setup.screen) && !std::getenv("DISPLAY")) {
    testing::AddGlobalTestEnvironment(new SkipEverything);
    return RUN_ALL_TESTS();
  }
  ::setenv("GDK_BACKEND", "x11", 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);
  ::setenv("GSETTINGS_BACKEND", "memory", 1);
  wxApp::SetInstance(new wxApp);
  int wxArgc = 1;
  char* wxArgv[] = {argv[0], nullptr};
  if (!wxEntryStart(wxArgc, wxArgv) || !wxTheApp->CallOnInit()) {
    std::fprintf(stderr, "cannot initialise the toolkit\n");
    return 1;
  }
  wxSetAssertHandler(failOnAssert);
  int result = RUN_ALL_TESTS();
  wxTheApp->OnExit();
  wxEntryCleanup();
  return result;
#else
  return RUN_ALL_TESTS();
#endif
}

}  // namespace paneltest
