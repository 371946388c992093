// A stand-in for the Windows service control manager, kept as files in a
// state folder (ORNIX_SCM_DIR, default the "services" sub-folder of the
// program folder), shared by ornixd and ornixpanel.
//
// Handle-based like the real one: open the manager, open a service with the
// access it needs, act, close (handles close themselves when destroyed).
// Functions return true/false; on false, lastServiceError() holds the
// ERROR_* code below (0 after a success).
//
// Files in the state folder: <name>.service (the record), <name>.status (the
// last status the running service reported), <name>.lock (held by the running
// service's dispatcher for its whole life). Records and status are replaced
// atomically (temporary file + rename) with mode 0644, so other users may read
// them; changes need write access to the folder (else kErrorAccessDenied).
// A status whose lock nobody holds reads as stopped with process id 0 (and the
// exit codes of its last stopped report); a stopped report reads as stop
// pending until the process has released the lock (its dispatcher returned),
// so a service that reads stopped can be started or deleted at once.
//
// Controls travel as signals to the lock holder, so the kernel's signal rules
// are the access check: stop = SIGUSR1, interrogate = SIGUSR2, shutdown =
// SIGTERM (what the system sends at shut-down; never sent by controlService).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace plat::scm {

// Service states (SERVICE_STATUS.dwCurrentState).
constexpr uint32_t kServiceStopped = 1;
constexpr uint32_t kServiceStartPending = 2;
constexpr uint32_t kServiceStopPending = 3;
constexpr uint32_t kServiceRunning = 4;

// Controls.
constexpr uint32_t kControlStop = 1;
constexpr uint32_t kControlInterrogate = 4;
constexpr uint32_t kControlShutdown = 5;

// Controls accepted.
constexpr uint32_t kAcceptStop = 0x1;
constexpr uint32_t kAcceptShutdown = 0x4;

// Service type and start types.
constexpr uint32_t kServiceWin32OwnProcess = 0x10;
constexpr uint32_t kServiceAutoStart = 2;
constexpr uint32_t kServiceDemandStart = 3;
constexpr uint32_t kServiceNoChange = 0xFFFFFFFFu;

// Access rights of the manager and of a service.
constexpr uint32_t kManagerConnect = 0x0001;
constexpr uint32_t kManagerCreateService = 0x0002;
constexpr uint32_t kServiceQueryConfig = 0x0001;
constexpr uint32_t kServiceChangeConfig = 0x0002;
constexpr uint32_t kServiceQueryStatus = 0x0004;
constexpr uint32_t kServiceStart = 0x0010;
constexpr uint32_t kServiceStop = 0x0020;
constexpr uint32_t kServiceInterrogate = 0x0080;
constexpr uint32_t kServiceDelete = 0x10000;
constexpr uint32_t kManagerAllAccess = 0xF003F;
constexpr uint32_t kServiceAllAccess = 0xF01FF;

// Error codes (Windows numbering).
constexpr uint32_t kErrorAccessDenied = 5;
constexpr uint32_t kErrorInvalidHandle = 6;
constexpr uint32_t kErrorInvalidParameter = 87;
constexpr uint32_t kErrorInvalidName = 123;
constexpr uint32_t kErrorServiceRequestTimeout = 1053;
constexpr uint32_t kErrorServiceAlreadyRunning = 1056;
constexpr uint32_t kErrorServiceDoesNotExist = 1060;
constexpr uint32_t kErrorServiceCannotAcceptCtrl = 1061;
constexpr uint32_t kErrorServiceNotActive = 1062;
constexpr uint32_t kErrorFailedServiceControllerConnect = 1063;
constexpr uint32_t kErrorServiceMarkedForDelete = 1072;
constexpr uint32_t kErrorServiceExists = 1073;
constexpr uint32_t kErrorServiceStartFailed = 1069;  // the program could not be spawned
constexpr uint32_t kErrorServiceSpecificError = 1066;  // a stopped service's own exit code says why

// How long startService waits for the spawned program to reach its dispatcher,
// and controlService for the control handler to return (as Windows does).
constexpr uint32_t kServiceConnectTimeoutMs = 30000;
constexpr uint32_t kServiceControlTimeoutMs = 30000;

struct ServiceStatus {
  uint32_t serviceType = kServiceWin32OwnProcess;
  uint32_t currentState = kServiceStopped;
  uint32_t controlsAccepted = 0;
  uint32_t win32ExitCode = 0;
  uint32_t serviceSpecificExitCode = 0;
  uint32_t checkPoint = 0;
  uint32_t waitHint = 0;
  uint32_t processId = 0;  // reported by the stand-in; 0 when stopped
};

struct ServiceConfig {
  uint32_t serviceType = kServiceWin32OwnProcess;
  uint32_t startType = kServiceDemandStart;
  std::string binaryPath;
  std::string displayName;
};

uint32_t lastServiceError();
// The errno of the fork or exec behind the calling thread's last startService
// that failed with kErrorServiceStartFailed; 0 after any other start.
int lastServiceStartErrno();
// The state folder in use (ORNIX_SCM_DIR or <program folder>/services).
std::string stateFolder();

class Manager;
class Service;
// The handles' deleters live with the classes, so users need no complete type.
struct ManagerCloser {
  void operator()(Manager* manager) const;
};
struct ServiceCloser {
  void operator()(Service* service) const;
};
using ManagerHandle = std::unique_ptr<Manager, ManagerCloser>;
using ServiceHandle = std::unique_ptr<Service, ServiceCloser>;

// Null on failure: the state folder is not a folder, or (with
// kManagerCreateService) it cannot be created or written (kErrorAccessDenied).
// Every later call needs the right it names (else kErrorAccessDenied):
// createService kManagerCreateService, openService kManagerConnect.
ManagerHandle openManager(uint32_t access);
// Creates the record (own-process type). Fails with kErrorServiceExists when
// the name is taken, kErrorInvalidName for an empty name, one longer than 200
// bytes, with "/", "\", a control character or a leading ".", kErrorInvalidParameter for a start
// type other than 2/3, a program path that is not absolute, or a text with a
// line break.
ServiceHandle createService(Manager* manager, const std::string& name, const std::string& displayName,
                            uint32_t access, uint32_t startType, const std::string& binaryPath);
// Fails with kErrorServiceDoesNotExist when no record exists.
ServiceHandle openService(Manager* manager, const std::string& name, uint32_t access);
// Removes the record now, or when the running service stops (kErrorServiceMarkedForDelete on repeat).
bool deleteService(Service* service);
// Spawns the program detached (new session, chdir "/", stdin/stdout/stderr on
// /dev/null, no other descriptor, default signal handling, argument vector =
// the program path alone, no shell), marked as started by the manager with
// the environment ORNIX_SCM_SERVICE=<name> and ORNIX_SCM_DIR=<state folder>.
// args go to serviceMain after the service name, as on Windows (not to the
// program's command line). Returns once the program's dispatcher has taken
// the service's lock (the service then reads start pending or later). Fails
// with kErrorServiceAlreadyRunning, kErrorServiceMarkedForDelete,
// kErrorServiceStartFailed (the program could not be executed) or
// kErrorServiceRequestTimeout (it ended, or did not reach its dispatcher
// within kServiceConnectTimeoutMs; it is then killed).
bool startService(Service* service, const std::vector<std::string>& args = {});
// Delivers stop (needs kServiceStop) or interrogate (kServiceInterrogate) to
// the running service and waits until its handler has returned (bounded by
// kServiceControlTimeoutMs); status gets the status reported by then.
// Fails with kErrorServiceNotActive when it does not run,
// kErrorServiceCannotAcceptCtrl when stop is not among the accepted controls
// or the service is stopping (a starting service that accepts stop may be
// stopped), kErrorInvalidParameter for any other control (as on Windows,
// shutdown comes from the system only).
bool controlService(Service* service, uint32_t control, ServiceStatus* status);
bool queryServiceStatus(Service* service, ServiceStatus* status);
bool queryServiceConfig(Service* service, ServiceConfig* config);
// Changes the start type (kServiceNoChange keeps it).
bool changeServiceStartType(Service* service, uint32_t startType);

// ---- the service's own side ---------------------------------------------------

using ServiceMainFunction = void (*)(int argc, char** argv);
using ControlHandler = void (*)(uint32_t control);
using StatusHandle = uintptr_t;  // 0 = failure

// Runs the dispatcher: succeeds only in a process that startService spawned
// for this name (otherwise false with kErrorFailedServiceControllerConnect;
// kErrorServiceAlreadyRunning when another process holds the service's lock).
// Call it from main before any other thread exists: it blocks SIGUSR1,
// SIGUSR2 and SIGTERM for the process and removes ORNIX_SCM_SERVICE and the
// start arguments from the environment (ORNIX_SCM_DIR stays), so programs the
// service starts are not taken for services. It takes the lock, reports start pending, starts serviceMain
// (argv: the name, then startService's args) on a thread of its own,
// delivers controls to the registered handler on the calling thread, and
// returns true once serviceMain has returned; then the lock is released (the
// service reads stopped) and a record marked for delete is removed.
// SIGTERM while shutdown is not among the accepted controls ends the
// process, as the system's shut-down would.
bool startServiceCtrlDispatcher(const std::string& name, ServiceMainFunction serviceMain);
// Registers the control handler of the dispatched service; 0 on failure
// (kErrorServiceDoesNotExist when this process does not dispatch that name).
StatusHandle registerServiceCtrlHandler(const std::string& name, ControlHandler handler);
// Records the status (with this process's id) for queries; kErrorInvalidHandle
// for a handle that is not the running dispatcher's.
bool setServiceStatus(StatusHandle handle, const ServiceStatus& status);

}  // namespace plat::scm
