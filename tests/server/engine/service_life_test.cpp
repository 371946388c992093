// ornixd under the service manager: installed by its own verbs, started by
// the manager, answering controls, stopped, removed.
#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/service_manager.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace scm = plat::scm;

// A port that is free on the loopback address right now.
unsigned freeLoopbackPort() {
  // Binding to port 0 makes the kernel pick a free port, which getsockname reads back into
  // address; the socket is closed again before returning, so the port is only known to be free at
  // this moment.
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
  getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
  close(s);
  return ntohs(address.sin_port);
}

class ServiceLifeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder name carries this process's id, so test processes running side by side each get
    // their own folder; remove_all first clears anything left by an earlier run with the same id.
    folder_ = fs::temp_directory_path() / ("ornixd-svc-" + std::to_string(getpid()));
    fs::remove_all(folder_);
    fs::create_directories(folder_ / "logs");
    exe_ = (folder_ / "ornixd").string();
    // The binary is copied into the test folder, which then serves as its program folder: the
    // configuration below and the logs folder checked after the first test both live there.
    fs::copy_file(fs::path(ORNIX_BINARY_DIR) / "server" / "ornixd", exe_);
    // One plain FTP domain on a loopback port, so parallel runs never meet.
    port_ = freeLoopbackPort();
    // Only the port in this configuration is computed at run time; everything else is fixed text.
    std::ofstream(folder_ / "ornixd.fsi") << "INIVER+!~*#$\r\n4\r\nDOMOPT+!~*#$\r\nTest\r\n127.0.0.1\r\n"
                                         << port_ << "\r\n11\r\n1\r\n0\r\n0\r\n12\r\n\r\n";
    // Set in this process before any verb runs, so every child started by verb inherits it through
    // environ, and this process's own manager calls see the same value.
    setenv("ORNIX_SCM_DIR", (folder_ / "services").c_str(), 1);
    // Removed so a value from the surrounding environment never reaches the spawned ornixd.
    unsetenv("ORNIX_PLATFORM");
  }

  void TearDown() override {
    // Stops a service that a failed assertion left running, so the copied binary's folder can be
    // removed; waitForState gives up after about 10 s.
    if (scm::ManagerHandle manager = scm::openManager(scm::kManagerConnect)) {
      if (scm::ServiceHandle service = scm::openService(manager.get(), "OrnixVelmora", scm::kServiceStop)) {
        scm::ServiceStatus status;
        scm::controlService(service.get(), scm::kControlStop, &status);
        waitForState(scm::kServiceStopped);
      }
    }
    unsetenv("ORNIX_SCM_DIR");
    fs::remove_all(folder_);
  }

  // Runs ornixd with one verb and returns its exit code.
  int verb(const char* word) {
    const char* argv[] = {exe_.c_str(), word, nullptr};
    pid_t pid;
    // A failed spawn returns -1, which no real exit code can be; a child ended by a signal also
    // gives -1 below.
    if (posix_spawn(&pid, exe_.c_str(), nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Returns 0 when the manager or the service cannot be opened or queried, so a removed service
  // reads as state 0 (used after -remove below).
  uint32_t state() {
    scm::ManagerHandle manager = scm::openManager(scm::kManagerConnect);
    if (!manager) return 0;
    scm::ServiceHandle service = scm::openService(manager.get(), "OrnixVelmora", scm::kServiceQueryStatus);
    scm::ServiceStatus status;
    if (!service || !scm::queryServiceStatus(service.get(), &status)) return 0;
    return status.currentState;
  }

  // Polls up to 200 times at 50 ms, so about 10 s before it returns false.
  bool waitForState(uint32_t wanted) {
    for (int i = 0; i < 200; ++i) {
      if (state() == wanted) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  fs::path folder_;
  std::string exe_;
  unsigned port_ = 0;
};

TEST_F(ServiceLifeTest, StartedByTheManagerRunsUntilStopped) {
  // -installman installs the service to be started on demand, as the config check below confirms.
  ASSERT_EQ(verb("-installman"), 0);
  scm::ManagerHandle manager = scm::openManager(scm::kManagerConnect);
  ASSERT_TRUE(manager);
  scm::ServiceHandle service = scm::openService(
      manager.get(), "OrnixVelmora",
      scm::kServiceStart | scm::kServiceStop | scm::kServiceQueryStatus | scm::kServiceQueryConfig |
          scm::kServiceInterrogate);
  ASSERT_TRUE(service);

  scm::ServiceConfig config;
  ASSERT_TRUE(scm::queryServiceConfig(service.get(), &config));
  EXPECT_EQ(config.startType, scm::kServiceDemandStart);
  EXPECT_EQ(config.binaryPath, exe_);
  EXPECT_EQ(config.displayName, "Ornix Velmora Service");

  ASSERT_TRUE(scm::startService(service.get()));
  ASSERT_TRUE(waitForState(scm::kServiceRunning));
  // The second start must fail while the first instance is running.
  EXPECT_FALSE(scm::startService(service.get())) << "a running service must not start twice";

  scm::ServiceStatus status;
  ASSERT_TRUE(scm::controlService(service.get(), scm::kControlInterrogate, &status));
  ASSERT_TRUE(scm::controlService(service.get(), scm::kControlStop, &status));
  ASSERT_TRUE(waitForState(scm::kServiceStopped));

  // The service logged its life into the program folder's default log folder.
  ASSERT_TRUE(fs::exists(folder_ / "logs" / "ornixd.log"));

  EXPECT_EQ(verb("-remove"), 0);
  // After -remove the service record can no longer be opened.
  EXPECT_FALSE(scm::openService(manager.get(), "OrnixVelmora", scm::kServiceQueryStatus));
}

TEST_F(ServiceLifeTest, RemoveStopsARunningService) {
  // -installauto installs the same service with automatic start.
  ASSERT_EQ(verb("-installauto"), 0);
  scm::ManagerHandle manager = scm::openManager(scm::kManagerConnect);
  scm::ServiceHandle service =
      scm::openService(manager.get(), "OrnixVelmora", scm::kServiceStart | scm::kServiceQueryConfig);
  ASSERT_TRUE(service);
  scm::ServiceConfig config;
  ASSERT_TRUE(scm::queryServiceConfig(service.get(), &config));
  EXPECT_EQ(config.startType, scm::kServiceAutoStart);
  ASSERT_TRUE(scm::startService(service.get()));
  ASSERT_TRUE(waitForState(scm::kServiceRunning));

  EXPECT_EQ(verb("-remove"), 0);
  // A state of 0 means the status query failed, so -remove both stopped the running service and
  // deleted its record.
  EXPECT_EQ(state(), 0u) << "the service is stopped and its record gone";
}

TEST_F(ServiceLifeTest, AStartThatFailsStopsWithTheServicesExitCode) {
  // The configuration's only port is taken.
  const int holder = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port_));
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(holder, 1), 0);

  ASSERT_EQ(verb("-installman"), 0);
  scm::ManagerHandle manager = scm::openManager(scm::kManagerConnect);
  scm::ServiceHandle service =
      scm::openService(manager.get(), "OrnixVelmora", scm::kServiceStart | scm::kServiceQueryStatus);
  ASSERT_TRUE(service);
  ASSERT_TRUE(scm::startService(service.get()));
  // The failed start ends in the stopped state rather than running.
  ASSERT_TRUE(waitForState(scm::kServiceStopped));
  scm::ServiceStatus status;
  ASSERT_TRUE(scm::queryServiceStatus(service.get(), &status));
  // The exit code says the service set its own code, and that code is 1.
  EXPECT_EQ(status.win32ExitCode, scm::kErrorServiceSpecificError);
  EXPECT_EQ(status.serviceSpecificExitCode, 1u);
  close(holder);
}

}  // namespace
