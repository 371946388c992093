// The service manager stand-in: records, rights, start and controls of a real
// spawned process, and the dispatcher's side.
//
// The service process is this test program itself: startService runs it with
// ORNIX_SCM_SERVICE=<name>, and a global test environment, which runs inside
// main once every static object exists, plays the service instead of running
// the tests and leaves with _exit. The service it plays is chosen by name:
// "quitter" ends without reaching its dispatcher; "starting" stays start
// pending until stopped, then stop pending until interrogated, then stops;
// every other name is a
// service shaped like the server's (start pending, running, stop pending and
// stopped on stop or shutdown, running on interrogate) that also writes what
// it saw at start into <name>.probe and each control it got into
// <name>.controls in the state folder.
#include "platform/service_manager.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/sync.h"
#include "platform/system.h"

namespace plat::scm {
namespace {

// This is the timeout of each alertable sleepEx in the role. If no control arrives, the sleep ends
// on its own, the role reports stopped, and the process leaves.
constexpr uint32_t kRoleLifetimeMs = 60000;  // a forgotten service process ends by itself
// This bounds each polling loop, waitForState and the reported lambda alike.
constexpr int kSettleMs = 20000;             // bound for "should happen promptly"

// ---- the service role ------------------------------------------------------------------

std::string gRoleFolder;
// These globals are shared by roleServiceMain and roleHandler. The handler reads the name to pick
// its behaviour and the thread to wake. gRoleStatus stays 0 until registration succeeds.
std::string gRoleName;
ThreadHandle gRoleStartup;
StatusHandle gRoleStatus = 0;

// Every report advertises stop and shutdown as accepted, whatever the state.
// StartInterrogateStopAndRestart checks for exactly this pair.
void roleReport(uint32_t state, uint32_t checkPoint, uint32_t waitHint) {
  ServiceStatus status;
  status.currentState = state;
  status.controlsAccepted = kAcceptStop | kAcceptShutdown;
  status.checkPoint = checkPoint;
  status.waitHint = waitHint;
  setServiceStatus(gRoleStatus, status);
}

// The body is empty on purpose. Queuing this APC only wakes the startup thread out of its
// alertable sleepEx.
void roleStopApc(uintptr_t) {}

// Each control is appended to <name>.controls before it is acted on, so the file lists every
// control received, in order, even those that change nothing. For "starting", any control wakes
// the current sleep: the first ends start pending, the second ends stop pending. Other names
// report stop pending and wake the main thread on stop or shutdown, and report running on
// interrogate.
void roleHandler(uint32_t control) {
  std::ofstream(gRoleFolder + "/" + gRoleName + ".controls", std::ios::app) << control << "\n";
  if (gRoleName == "starting") {
    queueUserApc(roleStopApc, gRoleStartup, 0);  // each control moves it one step on
  } else if (control == kControlStop || control == kControlShutdown) {
    roleReport(kServiceStopPending, 1, 7000);
    queueUserApc(roleStopApc, gRoleStartup, 0);
  } else if (control == kControlInterrogate) {
    roleReport(kServiceRunning, 0, 0);
  }
}

// What the test checks about the detached start.
void roleWriteProbe(int argc, char** argv) {
  // The text built here is compared verbatim in StartInterrogateStopAndRestart. It holds the
  // arguments joined by "|", one letter for each of descriptors 0 to 2 ("n" when it points at
  // /dev/null), the count of descriptors open on the canary, the working folder, and whether
  // ORNIX_SCM_SERVICE is still set.
  std::ostringstream probe;
  probe << "args=";
  for (int i = 0; i < argc; ++i) probe << (i ? "|" : "") << argv[i];
  int inherited = 0;
  std::string stdio;
  if (DIR* fds = opendir("/proc/self/fd")) {
    while (dirent* entry = readdir(fds)) {
      if (entry->d_name[0] == '.') continue;
      // readlink does not add a terminator. The zeroed buffer, read with one byte less than its
      // size, keeps the result terminated.
      char target[4096] = {};
      std::string link = std::string("/proc/self/fd/") + entry->d_name;
      if (readlink(link.c_str(), target, sizeof target - 1) < 0) continue;
      int fd = atoi(entry->d_name);
      if (fd <= 2) stdio += std::string(target) == "/dev/null" ? "n" : "x";
      if (std::string(target) == gRoleFolder + "/canary") ++inherited;
    }
    closedir(fds);
  }
  char cwd[4096] = {};
  probe << "\nstdio=" << stdio << "\ninherited=" << inherited << "\ncwd=" << (getcwd(cwd, sizeof cwd) ? cwd : "?")
        << "\nmarked=" << (getenv("ORNIX_SCM_SERVICE") ? "yes" : "no") << "\n";
  // argv[0] is the service name (the probe shows "svc" first), so each service writes its own
  // probe file.
  std::ofstream(gRoleFolder + "/" + argv[0] + ".probe") << probe.str();
}

void roleServiceMain(int argc, char** argv) {
  // The thread is recorded before the handler is registered, so a control that arrives right after
  // registration already has a thread to wake.
  gRoleStartup = currentThread();
  gRoleStatus = registerServiceCtrlHandler(argv[0], roleHandler);
  // If registration fails, the role ends without writing a probe or reporting any state.
  if (gRoleStatus == 0) return;
  roleWriteProbe(argc, argv);
  roleReport(kServiceStartPending, 1, 7000);
  // The "starting" role never reports running. Each of its two sleeps waits for one control from
  // roleHandler, and only then does it move on to the next state.
  if (gRoleName == "starting") {
    sleepEx(kRoleLifetimeMs, true);
    roleReport(kServiceStopPending, 1, 7000);
    sleepEx(kRoleLifetimeMs, true);
    roleReport(kServiceStopped, 0, 0);
    return;
  }
  roleReport(kServiceRunning, 0, 0);
  // When the sleep returns, either through the APC or after kRoleLifetimeMs, the role reports
  // stopped and returns from service main.
  sleepEx(kRoleLifetimeMs, true);  // ends when the stop APC arrives
  roleReport(kServiceStopped, 0, 0);
}

class ServiceRole : public testing::Environment {
 public:
  // In a normal test run the variable is unset, this returns, and the tests run. "quitter" exits
  // with 3 before reaching the dispatcher, and the start sees this as a request timeout. _exit
  // skips gtest's remaining work and static destructors, so the spawned copy never runs a test.
  void SetUp() override {
    const char* name = getenv("ORNIX_SCM_SERVICE");
    if (name == nullptr) return;
    std::string role = name;
    if (role == "quitter") _exit(3);
    gRoleFolder = stateFolder();
    gRoleName = role;
    _exit(startServiceCtrlDispatcher(role, roleServiceMain) ? 0 : 1);
  }
};
// Registration happens during static initialization, so the role is in place before RUN_ALL_TESTS
// sets up environments. gtest owns the object. The pointer itself is never read.
[[maybe_unused]] testing::Environment* const gServiceRole = testing::AddGlobalTestEnvironment(new ServiceRole);

// ---- the manager's side -----------------------------------------------------------------

std::string readText(const std::string& path) {
  // A missing file gives an empty string. The "killed" case relies on this, because its handler
  // never writes a controls file.
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class ServiceManagerTest : public testing::Test {
 protected:
  // Each test gets its own records folder through ORNIX_SCM_DIR, set before openManager. The
  // service files checked later appear under folder_. program_ is this test program, so every
  // started service re-enters it and meets ServiceRole.
  void SetUp() override {
    char pattern[] = "/tmp/ornix-scm-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
    setenv("ORNIX_SCM_DIR", folder_.c_str(), 1);
    manager_ = openManager(kManagerAllAccess);
    ASSERT_TRUE(manager_);
    program_ = programPath();
    ASSERT_FALSE(program_.empty());
  }

  // Kills whatever service process a failed test left running.
  void TearDown() override {
    // For each name this test started, a still-recorded process id is killed and the record is
    // waited down to stopped. This keeps a failed test from leaving a service process running.
    for (const std::string& name : started_) {
      ServiceHandle service = openService(manager_.get(), name, kServiceQueryStatus);
      ServiceStatus status;
      if (service && queryServiceStatus(service.get(), &status) && status.processId != 0) {
        kill(static_cast<pid_t>(status.processId), SIGKILL);
        waitForState(service.get(), kServiceStopped);
      }
    }
    manager_.reset();
    unsetenv("ORNIX_SCM_DIR");
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  ServiceHandle create(const std::string& name, uint32_t startType = kServiceDemandStart) {
    // The display name prefix is what RecordsCreateQueryChangeAndDelete expects to read back.
    return createService(manager_.get(), name, "Display " + name, kServiceAllAccess, startType, program_);
  }

  bool start(Service* service, const std::string& name, const std::vector<std::string>& args = {}) {
    // The name is recorded before the attempt, so TearDown also covers a start that reported
    // failure but left a process behind.
    started_.push_back(name);
    return startService(service, args);
  }

  // Polls until the service reads state (bounded); returns the last status.
  ServiceStatus waitForState(Service* service, uint32_t state) {
    // The loop ends when the state is reached, a query fails, or the deadline passes, polling
    // every 10 ms. Callers must check the returned state themselves.
    ServiceStatus status;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSettleMs);
    while (queryServiceStatus(service, &status) && status.currentState != state &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return status;
  }

  std::string folder_;
  std::string program_;
  ManagerHandle manager_;
  std::vector<std::string> started_;
};

TEST_F(ServiceManagerTest, RecordsCreateQueryChangeAndDelete) {
  ServiceHandle service = create("OrnixVelmora", kServiceAutoStart);
  ASSERT_TRUE(service) << lastServiceError();
  EXPECT_EQ(lastServiceError(), 0u);
  struct stat st {};
  ASSERT_EQ(stat((folder_ + "/OrnixVelmora.service").c_str(), &st), 0);
  // Records are created readable by all and writable only by their owner.
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  ServiceConfig config;
  ASSERT_TRUE(queryServiceConfig(service.get(), &config));
  EXPECT_EQ(config.serviceType, kServiceWin32OwnProcess);
  EXPECT_EQ(config.startType, kServiceAutoStart);
  EXPECT_EQ(config.binaryPath, program_);
  EXPECT_EQ(config.displayName, "Display OrnixVelmora");

  EXPECT_FALSE(create("OrnixVelmora"));
  EXPECT_EQ(lastServiceError(), kErrorServiceExists);
  EXPECT_FALSE(openService(manager_.get(), "Missing", kServiceAllAccess));
  EXPECT_EQ(lastServiceError(), kErrorServiceDoesNotExist);

  // Start type: no-change keeps it, a bad value changes nothing.
  const struct {
    uint32_t requested;
    bool ok;
    uint32_t after;
  } changes[] = {
      {kServiceNoChange, true, kServiceAutoStart},
      {kServiceDemandStart, true, kServiceDemandStart},
      {4, false, kServiceDemandStart},
      {kServiceAutoStart, true, kServiceAutoStart},
  };
  // The table is walked in order and each row sees the start type the previous rows left. The
  // value 4 is refused and leaves demand start in place.
  for (const auto& c : changes) {
    EXPECT_EQ(changeServiceStartType(service.get(), c.requested), c.ok) << c.requested;
    ServiceConfig now;
    ASSERT_TRUE(queryServiceConfig(service.get(), &now));
    EXPECT_EQ(now.startType, c.after) << c.requested;
  }
  // A second handle sees the change made through the first.
  ServiceHandle other = openService(manager_.get(), "OrnixVelmora", kServiceQueryConfig);
  ASSERT_TRUE(other);
  ASSERT_TRUE(queryServiceConfig(other.get(), &config));
  EXPECT_EQ(config.startType, kServiceAutoStart);

  ServiceStatus status;
  ASSERT_TRUE(queryServiceStatus(service.get(), &status));
  EXPECT_EQ(status.currentState, kServiceStopped);
  EXPECT_EQ(status.processId, 0u);

  // Deleting a stopped service takes effect at once. The same handle's second delete then reports
  // that the service does not exist.
  ASSERT_TRUE(deleteService(service.get()));
  EXPECT_FALSE(openService(manager_.get(), "OrnixVelmora", kServiceQueryStatus));
  EXPECT_EQ(lastServiceError(), kErrorServiceDoesNotExist);
  EXPECT_FALSE(deleteService(service.get()));
  EXPECT_EQ(lastServiceError(), kErrorServiceDoesNotExist);
  EXPECT_TRUE(create("OrnixVelmora"));  // the name is free again
}

TEST_F(ServiceManagerTest, BadNamesPathsAndStartTypesAreRefused) {
  const struct {
    const char* name;
    const char* path;  // null: the test program
    uint32_t startType;
    uint32_t error;
  } cases[] = {
      {"", nullptr, kServiceDemandStart, kErrorInvalidName},
      {"a/b", nullptr, kServiceDemandStart, kErrorInvalidName},
      {"a\\b", nullptr, kServiceDemandStart, kErrorInvalidName},
      {".database", nullptr, kServiceDemandStart, kErrorInvalidName},
      {"a\nb", nullptr, kServiceDemandStart, kErrorInvalidName},
      {"ok", "relative/ornixd", kServiceDemandStart, kErrorInvalidParameter},
      {"ok", "/bin/x\nstartType=2", kServiceDemandStart, kErrorInvalidParameter},
      {"ok", nullptr, 4, kErrorInvalidParameter},
      {"ok", nullptr, kServiceNoChange, kErrorInvalidParameter},
  };
  // Names containing a separator, a leading dot or a newline are refused as invalid names. A
  // relative program path, a newline in the path, start type 4 or no-change are refused as invalid
  // parameters.
  for (const auto& c : cases) {
    EXPECT_FALSE(createService(manager_.get(), c.name, "d", kServiceAllAccess, c.startType,
                               c.path ? c.path : program_))
        << c.name;
    EXPECT_EQ(lastServiceError(), c.error) << c.name;
  }
  // openService checks names the same way, so a parent step is refused before any lookup.
  EXPECT_FALSE(openService(manager_.get(), "a/../b", kServiceAllAccess));
  EXPECT_EQ(lastServiceError(), kErrorInvalidName);
  // No refused create leaves a record behind.
  EXPECT_FALSE(std::filesystem::exists(folder_ + "/ok.service"));
}

TEST_F(ServiceManagerTest, EveryOperationNeedsItsRight) {
  // A program that cannot be executed, so a start that passes the check spawns nothing.
  ASSERT_TRUE(createService(manager_.get(), "svc", "d", kServiceAllAccess, kServiceDemandStart, "/nonexistent/ornixd"));
  using Op = bool (*)(Service*);
  const struct {
    const char* what;
    uint32_t right;
    Op op;
    uint32_t errorWithRight;  // the service is installed and stopped
  } cases[] = {
      {"query status", kServiceQueryStatus, [](Service* s) { ServiceStatus st; return queryServiceStatus(s, &st); }, 0},
      {"query config", kServiceQueryConfig, [](Service* s) { ServiceConfig c; return queryServiceConfig(s, &c); }, 0},
      {"change config", kServiceChangeConfig, [](Service* s) { return changeServiceStartType(s, kServiceAutoStart); }, 0},
      {"stop", kServiceStop,
       [](Service* s) { ServiceStatus st; return controlService(s, kControlStop, &st); }, kErrorServiceNotActive},
      {"interrogate", kServiceInterrogate,
       [](Service* s) { ServiceStatus st; return controlService(s, kControlInterrogate, &st); },
       kErrorServiceNotActive},
      {"start", kServiceStart, [](Service* s) { return startService(s, {}); }, kErrorServiceStartFailed},
      {"delete", kServiceDelete, [](Service* s) { return deleteService(s); }, 0},  // last: it removes the record
  };
  // Each operation is tried twice. A handle with every right but its own is refused with access
  // denied. A handle with that right alone passes the check and gets the outcome for an installed,
  // stopped service: start fails only because the program cannot run. Delete runs last because it
  // removes the record the other rows need.
  for (const auto& c : cases) {
    ServiceHandle without = openService(manager_.get(), "svc", kServiceAllAccess & ~c.right);
    ASSERT_TRUE(without) << c.what;
    EXPECT_FALSE(c.op(without.get())) << c.what;
    EXPECT_EQ(lastServiceError(), kErrorAccessDenied) << c.what;
    ServiceHandle with = openService(manager_.get(), "svc", c.right);
    ASSERT_TRUE(with) << c.what;
    EXPECT_EQ(c.op(with.get()), c.errorWithRight == 0) << c.what;
    EXPECT_EQ(lastServiceError(), c.errorWithRight) << c.what;
  }

  // Manager rights are checked too: connect alone cannot create, and create alone cannot open a
  // service.
  ManagerHandle connectOnly = openManager(kManagerConnect);
  ASSERT_TRUE(connectOnly);
  EXPECT_FALSE(createService(connectOnly.get(), "other", "d", kServiceAllAccess, kServiceDemandStart, program_));
  EXPECT_EQ(lastServiceError(), kErrorAccessDenied);
  ManagerHandle createOnly = openManager(kManagerCreateService);
  ASSERT_TRUE(createOnly);
  EXPECT_FALSE(openService(createOnly.get(), "svc", kServiceQueryStatus));
  EXPECT_EQ(lastServiceError(), kErrorAccessDenied);
}

TEST_F(ServiceManagerTest, StartInterrogateStopAndRestart) {
  ServiceHandle service = create("svc");
  ASSERT_TRUE(service);
  // A descriptor without close-on-exec that the service must not inherit.
  int canary = open((folder_ + "/canary").c_str(), O_CREAT | O_RDWR, 0644);
  ASSERT_GE(canary, 0);
  // The space inside "one two" and the empty argument must reach the service intact. The probe
  // expects "svc|one two||three", with the service name first.
  ASSERT_TRUE(start(service.get(), "svc", {"one two", "", "three"})) << lastServiceError();
  close(canary);

  // start returns once the dispatcher runs: never stopped from then on.
  ServiceStatus status;
  ASSERT_TRUE(queryServiceStatus(service.get(), &status));
  EXPECT_NE(status.currentState, kServiceStopped);
  EXPECT_NE(status.processId, 0u);
  // A second start while the service is not stopped is refused.
  EXPECT_FALSE(startService(service.get(), {}));
  EXPECT_EQ(lastServiceError(), kErrorServiceAlreadyRunning);

  status = waitForState(service.get(), kServiceRunning);
  ASSERT_EQ(status.currentState, kServiceRunning);
  EXPECT_EQ(status.controlsAccepted, kAcceptStop | kAcceptShutdown);
  const pid_t pid = static_cast<pid_t>(status.processId);
  // The service runs in a session other than the test's.
  EXPECT_NE(getsid(pid), getsid(0));
  EXPECT_NE(getsid(pid), pid);  // not a session leader: it can never get a terminal

  // All three standard streams lead to /dev/null, the working folder is the root, and the start
  // marker is no longer visible to service main.
  EXPECT_EQ(readText(folder_ + "/svc.probe"),
            "args=svc|one two||three\nstdio=nnn\ninherited=0\ncwd=/\nmarked=no\n");

  ASSERT_TRUE(controlService(service.get(), kControlInterrogate, &status)) << lastServiceError();
  EXPECT_EQ(status.currentState, kServiceRunning);
  EXPECT_EQ(status.processId, static_cast<uint32_t>(pid));

  // Stop returns after the handler ran, so its stop-pending report is seen.
  ASSERT_TRUE(controlService(service.get(), kControlStop, &status)) << lastServiceError();
  EXPECT_TRUE(status.currentState == kServiceStopPending || status.currentState == kServiceStopped)
      << status.currentState;
  status = waitForState(service.get(), kServiceStopped);
  EXPECT_EQ(status.currentState, kServiceStopped);
  EXPECT_EQ(status.processId, 0u);
  // The controls arrive in the order sent: the interrogate first, then the stop.
  EXPECT_EQ(readText(folder_ + "/svc.controls"), "4\n1\n");
  EXPECT_FALSE(controlService(service.get(), kControlStop, &status));
  EXPECT_EQ(lastServiceError(), kErrorServiceNotActive);
  // A shutdown cannot be sent through controlService.
  // EndedProcessReadsStoppedAndShutdownReachesTheHandler reaches the handler with it by SIGTERM
  // instead.
  EXPECT_FALSE(controlService(service.get(), kControlShutdown, &status));
  EXPECT_EQ(lastServiceError(), kErrorInvalidParameter);

  // A restart is not confused by the last run's status.
  ASSERT_TRUE(start(service.get(), "svc")) << lastServiceError();
  status = waitForState(service.get(), kServiceRunning);
  ASSERT_EQ(status.currentState, kServiceRunning);
  // A new process id shows that the status comes from the new run and not from the old one.
  EXPECT_NE(status.processId, static_cast<uint32_t>(pid));
  ASSERT_TRUE(controlService(service.get(), kControlStop, &status));
  EXPECT_EQ(waitForState(service.get(), kServiceStopped).currentState, kServiceStopped);
}

TEST_F(ServiceManagerTest, StopIsTakenWhileStartingButNotWhileStopping) {
  ServiceHandle service = create("starting");
  ASSERT_TRUE(service);
  ASSERT_TRUE(start(service.get(), "starting")) << lastServiceError();
  ServiceStatus status;
  // Waits for a state and checkpoint pair together, within kSettleMs. It returns whether that pair
  // was finally read.
  const auto reported = [&](uint32_t state, uint32_t checkPoint) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSettleMs);
    while (queryServiceStatus(service.get(), &status) &&
           !(status.currentState == state && status.checkPoint == checkPoint) &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return status.currentState == state && status.checkPoint == checkPoint;
  };
  ASSERT_TRUE(reported(kServiceStartPending, 1));
  ASSERT_TRUE(controlService(service.get(), kControlStop, &status)) << lastServiceError();
  ASSERT_TRUE(reported(kServiceStopPending, 1));
  // A second stop during stop pending is refused as a control the service cannot take now. The
  // interrogate after it is still delivered, and for this role it wakes the second sleep, so the
  // service stops.
  EXPECT_FALSE(controlService(service.get(), kControlStop, &status));
  EXPECT_EQ(lastServiceError(), kErrorServiceCannotAcceptCtrl);
  ASSERT_TRUE(controlService(service.get(), kControlInterrogate, &status)) << lastServiceError();
  EXPECT_EQ(waitForState(service.get(), kServiceStopped).currentState, kServiceStopped);
  // The stop, then the interrogate, in the order sent.
  EXPECT_EQ(readText(folder_ + "/starting.controls"), "1\n4\n");
}

TEST_F(ServiceManagerTest, EndedProcessReadsStoppedAndShutdownReachesTheHandler) {
  const struct {
    const char* name;
    int signal;
    const char* controls;  // what the handler saw
  } cases[] = {
      {"killed", SIGKILL, ""},
      {"shutdown", SIGTERM, "5\n"},
  };
  // SIGKILL ends the process before any handler runs, so no controls file appears. SIGTERM reaches
  // the handler as a shutdown control, which reports stop pending and wakes the main thread.
  // Either way the ended process reads as stopped with no process id.
  for (const auto& c : cases) {
    ServiceHandle service = create(c.name);
    ASSERT_TRUE(service);
    ASSERT_TRUE(start(service.get(), c.name)) << lastServiceError();
    ServiceStatus status = waitForState(service.get(), kServiceRunning);
    ASSERT_EQ(status.currentState, kServiceRunning) << c.name;
    ASSERT_EQ(kill(static_cast<pid_t>(status.processId), c.signal), 0);
    status = waitForState(service.get(), kServiceStopped);
    EXPECT_EQ(status.currentState, kServiceStopped) << c.name;
    EXPECT_EQ(status.processId, 0u) << c.name;
    EXPECT_EQ(readText(folder_ + "/" + c.name + ".controls"), c.controls) << c.name;
  }
}

TEST_F(ServiceManagerTest, DeleteOfRunningServiceWaitsUntilItStops) {
  const struct {
    const char* name;
    bool byControl;  // else killed: then the next query finishes the delete
  } cases[] = {{"stopped", true}, {"killed", false}};
  for (const auto& c : cases) {
    ServiceHandle service = create(c.name);
    ASSERT_TRUE(service);
    ASSERT_TRUE(start(service.get(), c.name)) << lastServiceError();
    ServiceStatus status = waitForState(service.get(), kServiceRunning);
    ASSERT_EQ(status.currentState, kServiceRunning);

    // Deleting a running service succeeds but only marks it. The record stays openable, and
    // another delete, a start or a create under the same name are all refused as marked for
    // delete.
    ASSERT_TRUE(deleteService(service.get())) << lastServiceError();
    EXPECT_TRUE(openService(manager_.get(), c.name, kServiceQueryStatus)) << "still there while it runs";
    EXPECT_FALSE(deleteService(service.get()));
    EXPECT_EQ(lastServiceError(), kErrorServiceMarkedForDelete);
    EXPECT_FALSE(startService(service.get(), {}));
    EXPECT_EQ(lastServiceError(), kErrorServiceMarkedForDelete);
    EXPECT_FALSE(create(c.name));
    EXPECT_EQ(lastServiceError(), kErrorServiceMarkedForDelete);

    if (c.byControl)
      ASSERT_TRUE(controlService(service.get(), kControlStop, &status));
    else
      ASSERT_EQ(kill(static_cast<pid_t>(status.processId), SIGKILL), 0);
    // Once the process has stopped, the record is gone and its .lock file has been removed with
    // it.
    EXPECT_EQ(waitForState(service.get(), kServiceStopped).currentState, kServiceStopped);
    EXPECT_FALSE(openService(manager_.get(), c.name, kServiceQueryStatus)) << c.name;
    EXPECT_EQ(lastServiceError(), kErrorServiceDoesNotExist);
    EXPECT_FALSE(std::filesystem::exists(folder_ + "/" + c.name + ".lock")) << c.name;
  }
}

TEST_F(ServiceManagerTest, StartFailsWhenTheProgramNeverReachesItsDispatcher) {
  const struct {
    const char* name;
    const char* path;  // null: the test program
    uint32_t error;
  } cases[] = {
      {"quitter", nullptr, kErrorServiceRequestTimeout},
      {"missing", "/nonexistent/ornixd", kErrorServiceStartFailed},
  };
  // "quitter" exits before its dispatcher, so the start waits and times out. A program that cannot
  // be run fails the start outright. Both cases leave the service stopped.
  for (const auto& c : cases) {
    ServiceHandle service =
        createService(manager_.get(), c.name, "d", kServiceAllAccess, kServiceDemandStart, c.path ? c.path : program_);
    ASSERT_TRUE(service);
    EXPECT_FALSE(start(service.get(), c.name)) << c.name;
    EXPECT_EQ(lastServiceError(), c.error) << c.name;
    ServiceStatus status;
    ASSERT_TRUE(queryServiceStatus(service.get(), &status));
    EXPECT_EQ(status.currentState, kServiceStopped) << c.name;
  }
}

TEST(ServiceDispatcherTest, OnlyAProcessTheManagerStartedCanDispatch) {
  // Without the marker, or with one naming another service, the dispatcher does not connect. The
  // marker is unset again afterwards so later tests in this process run normally.
  unsetenv("ORNIX_SCM_SERVICE");
  EXPECT_FALSE(startServiceCtrlDispatcher("svc", roleServiceMain));
  EXPECT_EQ(lastServiceError(), kErrorFailedServiceControllerConnect);
  // Marked for another name: still no connection.
  setenv("ORNIX_SCM_SERVICE", "other", 1);
  EXPECT_FALSE(startServiceCtrlDispatcher("svc", roleServiceMain));
  EXPECT_EQ(lastServiceError(), kErrorFailedServiceControllerConnect);
  unsetenv("ORNIX_SCM_SERVICE");

  // No dispatcher is running in this process, so registering a handler fails and returns handle 0.
  // A made-up status handle is refused as invalid.
  EXPECT_EQ(registerServiceCtrlHandler("svc", roleHandler), 0u);
  EXPECT_EQ(lastServiceError(), kErrorServiceDoesNotExist);
  EXPECT_FALSE(setServiceStatus(1, ServiceStatus{}));
  EXPECT_EQ(lastServiceError(), kErrorInvalidHandle);
}

}  // namespace
}  // namespace plat::scm
