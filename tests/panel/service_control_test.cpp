// Service control against a service state folder of its own, on both roads,
// with the test program itself playing ornixd.
#include "panel/service_control.h"

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>

#include "panel/detached_process.h"
#include "panel/main_window.h"
#include "panel_test_support.h"
#include "platform/console.h"
#include "platform/service_manager.h"

namespace ornix {
namespace {

namespace scm = plat::scm;
using Clock = std::chrono::steady_clock;

// Each test runs inside the temporary program folder that testMain prepares, with ORNIX_SCM_DIR
// pointing at its own "services" folder, so the installed service records belong to this run alone
// and the "ornixd" beside the panel is this test program.
class ServiceControlTest : public testing::Test {
 protected:
  void SetUp() override {
    // Both checks must hold before any test runs. The first proves that the relocation happened.
    // The second proves that the panel's own idea of its folder matches, so the paths it derives
    // for the server and its settings land in the temporary folder.
    ASSERT_FALSE(paneltest::programFolder().empty()) << "runs only from its own program folder";
    ASSERT_EQ(plat::programFolder(), paneltest::programFolder());
  }

  void TearDown() override {
    // The service a test started is stopped and its record goes. (The 9x
    // road's server is stopped by its own test: its name is machine-wide.)
    ::unsetenv("ORNIX_PLATFORM");
    // ORNIX_PLATFORM is cleared first so these queries take the service road. Installed but not
    // stopped covers a server stuck in start pending (the "hang" mode), which is neither running
    // nor stopped.
    if (isServerRunning() == 1 || (isServerInstalled() == 1 && isServerStopped() == 0)) {
      requestServerStop();
      waitForServerStopped(5000);
    }
    // The record is deleted so that the next test starts with nothing installed. The first test
    // relies on that to see every query answer 0.
    if (auto manager = scm::openManager(scm::kManagerConnect)) {
      if (auto service = scm::openService(manager.get(), kServerServiceName, scm::kServiceDelete))
        scm::deleteService(service.get());
    }
    ::unsetenv(paneltest::kFakeModeEnv);
  }

  // Installs the service as "ornixd -installman" would: on demand, the program beside the panel.
  static void install(uint32_t startType = scm::kServiceDemandStart) {
    // The service is created with only query-status access; the code under test opens its own
    // handles with the rights it needs.
    auto manager = scm::openManager(scm::kManagerConnect | scm::kManagerCreateService);
    ASSERT_TRUE(manager);
    auto service = scm::createService(manager.get(), kServerServiceName, "Ornix Velmora Service",
                                      scm::kServiceQueryStatus, startType, serverProgramPath());
    ASSERT_TRUE(service) << "error " << scm::lastServiceError();
  }

  // Each call opens fresh handles and reads the current configuration. On failure it records a
  // non-fatal failure and returns a default-constructed value, since an ASSERT cannot return one.
  static scm::ServiceConfig config() {
    scm::ServiceConfig result;
    auto manager = scm::openManager(scm::kManagerConnect);
    auto service = manager ? scm::openService(manager.get(), kServerServiceName, scm::kServiceQueryConfig) : nullptr;
    EXPECT_TRUE(service && scm::queryServiceConfig(service.get(), &result));
    return result;
  }

  // Same pattern as config(). Its processId is 0 until the manager has a server process.
  static scm::ServiceStatus status() {
    scm::ServiceStatus result;
    auto manager = scm::openManager(scm::kManagerConnect);
    auto service = manager ? scm::openService(manager.get(), kServerServiceName, scm::kServiceQueryStatus) : nullptr;
    EXPECT_TRUE(service && scm::queryServiceStatus(service.get(), &result));
    return result;
  }
};

// Queries answer 0 for "no" and requests answer 1 for failure, even though nothing is installed to
// act on.
TEST_F(ServiceControlTest, WithoutServiceEveryQueryAnswersNoAndEveryRequestFails) {
  EXPECT_EQ(isServerInstalled(), 0);
  EXPECT_EQ(isServerRunning(), 0);
  EXPECT_EQ(isServerStopped(), 0);
  EXPECT_EQ(isAutoStart(), 0);
  std::string why;
  EXPECT_EQ(requestServerStart(&why), 1);
  EXPECT_EQ(why, "the service is not installed");
  EXPECT_EQ(requestServerStop(), 1);
  EXPECT_EQ(setAutoStart(), 1);
  EXPECT_EQ(setManualStart(), 1);

  // The poll gives up after its limit instead of waiting for ever.
  const auto begun = Clock::now();
  // Each wait is limited to 300 ms, and both together must end well within 3 s.
  EXPECT_FALSE(waitForServerRunning(300));
  EXPECT_FALSE(waitForServerStopped(300));
  EXPECT_LT(Clock::now() - begun, std::chrono::seconds(3));
}

TEST_F(ServiceControlTest, StartTypeSwitchesToAutomaticAndBack) {
  install();
  EXPECT_EQ(isServerInstalled(), 1);
  EXPECT_EQ(isAutoStart(), 0);
  // Switching to the start type the service already has is a success, not an error.
  EXPECT_EQ(setManualStart(), 0) << "already on demand: nothing to change, still done";
  EXPECT_EQ(config().startType, scm::kServiceDemandStart);

  EXPECT_EQ(setAutoStart(), 0);
  EXPECT_EQ(isAutoStart(), 1);
  EXPECT_EQ(config().startType, scm::kServiceAutoStart);
  EXPECT_EQ(setAutoStart(), 0) << "already automatic";
  EXPECT_EQ(config().startType, scm::kServiceAutoStart);

  EXPECT_EQ(setManualStart(), 0);
  EXPECT_EQ(isAutoStart(), 0);
  EXPECT_EQ(config().startType, scm::kServiceDemandStart);
  // The binary path is checked after two switches, so rewriting the start type must carry the path
  // through unchanged.
  EXPECT_EQ(config().binaryPath, serverProgramPath()) << "the start type is all that changes";
}

TEST_F(ServiceControlTest, StartsPollsToRunningStopsPollsToStopped) {
  install();
  EXPECT_EQ(isServerStopped(), 1);
  EXPECT_EQ(isServerRunning(), 0);

  EXPECT_EQ(requestServerStart(), 0);
  EXPECT_TRUE(waitForServerRunning(10000));
  EXPECT_EQ(isServerRunning(), 1);
  EXPECT_EQ(isServerStopped(), 0);
  EXPECT_EQ(requestServerStart(), 1) << "a running service cannot be started again";

  EXPECT_EQ(requestServerStop(), 0);
  EXPECT_TRUE(waitForServerStopped(10000));
  EXPECT_EQ(isServerRunning(), 0);
  EXPECT_EQ(isServerStopped(), 1);
}

// SIGKILL denies the fake server any chance to report stopped, so the stop must be noticed some
// other way than its own report.
TEST_F(ServiceControlTest, KilledServerIsSeenAsStopped) {
  install();
  ASSERT_EQ(requestServerStart(), 0);
  ASSERT_TRUE(waitForServerRunning(10000));
  const pid_t pid = static_cast<pid_t>(status().processId);
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  EXPECT_TRUE(waitForServerStopped(5000));
  EXPECT_EQ(isServerRunning(), 0);
}

TEST_F(ServiceControlTest, ServerThatNeverSettlesEndsTheWaitAtItsLimit) {
  install();
  ::setenv(paneltest::kFakeModeEnv, "hang", 1);
  ASSERT_EQ(requestServerStart(), 0);
  // The clock starts only once a process exists. That way the 500 ms limit measures the wait
  // itself and not the launch.
  ASSERT_TRUE(paneltest::waitUntil([] { return status().processId != 0; }));
  const auto begun = Clock::now();
  EXPECT_FALSE(waitForServerRunning(500));
  EXPECT_LT(Clock::now() - begun, std::chrono::seconds(3));
  // Starting is neither running nor stopped.
  EXPECT_EQ(isServerRunning(), 0);
  EXPECT_EQ(isServerStopped(), 0);
  // In "hang" mode the fake server still accepts stop. Its control handler reports stop pending
  // and sets the event that ends serviceMain.
  EXPECT_EQ(requestServerStop(), 0);
  EXPECT_TRUE(waitForServerStopped(10000));
}

// ---- the 9x road ---------------------------------------------------------------

TEST_F(ServiceControlTest, NinetyEightRoadStartsTheProgramBesideThePanelAndStopsItByItsEvent) {
  // kIsolatedEnv is set only in the relocated child whose unshare(CLONE_NEWNET) succeeded.
  if (!paneltest::namesIsolated())
    GTEST_SKIP() << "needs a network namespace of its own (root): the event name would be shared with other tests";
  ::setenv("ORNIX_PLATFORM", "9x", 1);
  // Its destructor runs at the end of the test body. It stops a server the stop below left
  // running, which would otherwise hold the event for up to kFakeServerLifeMs.
  struct StopLeftover {
    ~StopLeftover() {
      if (isServerRunning() == 1) requestServerStop();
    }
  } stopLeftover;
  // The 9x road needs no service record: the program beside the panel is expected to count as
  // installed.
  EXPECT_EQ(isServerInstalled(), 1);
  EXPECT_EQ(isServerRunning(), 0);
  EXPECT_EQ(isServerStopped(), 1);
  EXPECT_EQ(requestServerStop(), 1) << "no server: nothing to stop";

  EXPECT_EQ(requestServerStart(), 0);
  EXPECT_TRUE(waitForServerRunning(10000));
  EXPECT_EQ(isServerStopped(), 0);
  // The named event can be opened only while the fake runServer holds it.
  EXPECT_TRUE(plat::openNamedEvent(paneltest::kEventName)) << "the program holds the event";

  EXPECT_EQ(requestServerStop(), 0);
  EXPECT_TRUE(waitForServerStopped(10000));
  EXPECT_EQ(isServerRunning(), 0);
}

TEST_F(ServiceControlTest, NinetyEightRoadAutomaticStartIsTheRunServicesValue) {
  ::setenv("ORNIX_PLATFORM", "9x", 1);
  // A value left over from an earlier run is removed first, so the starting state is known.
  plat::deleteRunServicesValue(kServerServiceName);
  EXPECT_EQ(isAutoStart(), 0);
  EXPECT_EQ(setManualStart(), 0) << "no value: already manual";

  EXPECT_EQ(setAutoStart(), 0);
  std::string value;
  ASSERT_TRUE(plat::queryRunServicesValue(kServerServiceName, &value));
  EXPECT_EQ(value, paneltest::programFolder() + "ornixd");
  EXPECT_EQ(isAutoStart(), 1);

  EXPECT_EQ(setManualStart(), 0);
  EXPECT_FALSE(plat::queryRunServicesValue(kServerServiceName, &value));
  EXPECT_EQ(isAutoStart(), 0);

  // A one-character value is present, yet isAutoStart must still answer 0.
  ASSERT_TRUE(plat::setRunServicesValue(kServerServiceName, "x"));
  EXPECT_EQ(isAutoStart(), 0) << "a single character counts as manual start";
  plat::deleteRunServicesValue(kServerServiceName);
}

TEST_F(ServiceControlTest, NinetyEightRoadStartFailsWithoutTheProgram) {
  ::setenv("ORNIX_PLATFORM", "9x", 1);
  const std::string program = paneltest::programFolder() + "ornixd";
  const std::string aside = program + ".aside";
  // The "ornixd" link is moved aside and restored right after. EXPECT does not stop the test, so
  // the restore is reached even when the start wrongly succeeds.
  ASSERT_EQ(std::rename(program.c_str(), aside.c_str()), 0);
  EXPECT_EQ(requestServerStart(), 1);
  ASSERT_EQ(std::rename(aside.c_str(), program.c_str()), 0);
}

TEST_F(ServiceControlTest, AStartThatCannotRunTheProgramSaysWhy) {
  install();
  const std::string program = serverProgramPath();
  const std::string aside = program + ".aside";
  ASSERT_EQ(std::rename(program.c_str(), aside.c_str()), 0);
  // Two cases per road: no file at all gives ENOENT, and a file without the execute bit gives
  // EACCES. Each reason is the system's error text.
  const struct {
    const char* platform;
    bool present;  // a file that is not executable; else none
    const char* reason;
  } cases[] = {{nullptr, false, "No such file or directory"},
               {nullptr, true, "Permission denied"},
               {"9x", false, "No such file or directory"},
               {"9x", true, "Permission denied"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.platform ? c.platform : "NT") << " " << c.reason);
    if (c.platform)
      ::setenv("ORNIX_PLATFORM", c.platform, 1);
    else
      ::unsetenv("ORNIX_PLATFORM");
    if (c.present) {
      paneltest::writeFile(program, "#!/bin/sh\n");
      ::chmod(program.c_str(), 0644);
    }
    std::string why;
    EXPECT_EQ(requestServerStart(&why), 1);
    EXPECT_EQ(why, "the program " + program + " could not be run: " + c.reason);
    // The file is removed after every case, so the next case that expects no file starts without
    // one.
    std::remove(program.c_str());
  }
  EXPECT_EQ(std::rename(aside.c_str(), program.c_str()), 0);
}

// ---- starting other programs ------------------------------------------------------

class DocumentOpenerTest : public testing::Test {
 protected:
  // The folder "bin", put first on PATH, holds an "xdg-open" link to this program. testMain then
  // runs the fake opener, which records into <program folder>/opened through the inherited
  // ORNIX_PANEL_TEST_FOLDER.
  void SetUp() override {
    ASSERT_FALSE(paneltest::programFolder().empty());
    bin_ = paneltest::programFolder() + "bin";
    std::filesystem::create_directory(bin_);
    std::filesystem::create_symlink(plat::programPath(), bin_ + "/xdg-open");
    const char* path = std::getenv("PATH");
    savedPath_ = path ? path : "";
    ::setenv("PATH", (bin_ + ":" + savedPath_).c_str(), 1);
  }
  // PATH, the link folder and the record are removed, so a later waitUntil cannot find a stale
  // "opened".
  void TearDown() override {
    ::setenv("PATH", savedPath_.c_str(), 1);
    std::filesystem::remove_all(bin_);
    std::filesystem::remove(opened());
  }
  static std::string opened() { return paneltest::programFolder() + "opened"; }

  std::string bin_;
  std::string savedPath_;
};

TEST_F(DocumentOpenerTest, OpensTheFileWithOneArgumentAndNoShell) {
  // Characters a shell would act on arrive unchanged, as one argument.
  const std::string file = paneltest::programFolder() + "my manual; $(touch pwned) 'x' *.htm";
  ASSERT_EQ(openDocument(file.c_str(), ""), 0);
  // The opener writes "opened.part" and then renames it, so "opened" exists only once it is
  // complete.
  ASSERT_TRUE(paneltest::waitUntil([] { return std::filesystem::exists(opened()); }));
  const std::string record = paneltest::readFile(opened());
  const size_t end = record.find('\0');
  ASSERT_NE(end, std::string::npos);
  EXPECT_EQ(record.substr(0, end), file) << "one argument, unchanged";
  // Detached: a session of its own, stdio on /dev/null, nothing of the panel's open.
  const std::string mySession = "sid=" + std::to_string(::getsid(0)) + " ";
  EXPECT_EQ(record.substr(end + 1, 4), "sid=");
  // The session id must differ from the test program's own.
  EXPECT_EQ(record.find(mySession), std::string::npos);
  EXPECT_NE(record.find(" nullio=1 extrafds=0\n"), std::string::npos) << record.substr(end + 1);
  // A shell that expanded the $(...) would have created "pwned" in the working directory.
  EXPECT_FALSE(std::filesystem::exists("pwned"));
}

TEST_F(DocumentOpenerTest, RefusesWhatItCannotOpen) {
  EXPECT_EQ(openDocument("", ""), 1);
  EXPECT_EQ(openDocument("/tmp/index.htm", "--print"), 1) << "the opener takes no parameters";
  EXPECT_EQ(openDocument(std::string(400, 'a').c_str(), ""), 1) << "longer than the path field";
  // A missing absolute path and a name found nowhere on PATH both fail at once, rather than
  // seeming started.
  EXPECT_EQ(startDetachedProcess({paneltest::programFolder() + "no-such-program"}), 1);
  EXPECT_EQ(startDetachedProcess({"no-such-program-in-path"}), 1);
  int error = 0;
  EXPECT_EQ(startDetachedProcess({paneltest::programFolder() + "no-such-program"}, &error), 1);
  // With an error pointer, the errno from the failed exec comes back to the caller.
  EXPECT_EQ(error, ENOENT) << "the exec's own reason";
  // An empty argument list has no program to run and fails.
  EXPECT_EQ(startDetachedProcess({}), 1);
  EXPECT_FALSE(std::filesystem::exists(opened()));
}

}  // namespace
}  // namespace ornix

// The same program serves as test, fake "ornixd" and fake "xdg-open", chosen by argv[0]. It
// relocates into its own folder and asks for a network namespace, which only root gets.
int main(int argc, char** argv) {
  return paneltest::testMain(argc, argv, {.relocate = true, .gui = false, .isolateNames = true});
}
