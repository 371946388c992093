// A stand-in for the Windows service control manager, kept as files in a
// state folder (ORNIX_SCM_DIR, default the "services" sub-folder of the
// program folder), shared by ornixd and ornixpanel.
//
// Handle-based like the real one: open the manager, open a service with the
// access it needs, act, close (handles close themselves when destroyed).
// Functions return true/false; on false, lastServiceError() holds the
// ERROR_* code below.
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

// Error codes (Windows numbering).
constexpr uint32_t kErrorAccessDenied = 5;
constexpr uint32_t kErrorInvalidParameter = 87;
constexpr uint32_t kErrorServiceRequestTimeout = 1053;
constexpr uint32_t kErrorServiceAlreadyRunning = 1056;
constexpr uint32_t kErrorServiceDoesNotExist = 1060;
constexpr uint32_t kErrorServiceCannotAcceptCtrl = 1061;
constexpr uint32_t kErrorServiceNotActive = 1062;
constexpr uint32_t kErrorFailedServiceControllerConnect = 1063;
constexpr uint32_t kErrorServiceMarkedForDelete = 1072;
constexpr uint32_t kErrorServiceExists = 1073;
constexpr uint32_t kErrorServiceStartFailed = 1069;  // the program could not be spawned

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
// The state folder in use (ORNIX_SCM_DIR or <program folder>/services).
std::string stateFolder();

class Manager;
class Service;
using ManagerHandle = std::unique_ptr<Manager>;
using ServiceHandle = std::unique_ptr<Service>;

ManagerHandle openManager(uint32_t access);  // null on failure (state folder unusable)
// Creates the record; fails with kErrorServiceExists when the name is taken.
ServiceHandle createService(Manager* manager, const std::string& name, const std::string& displayName,
                            uint32_t access, uint32_t startType, const std::string& binaryPath);
// Fails with kErrorServiceDoesNotExist when no record exists.
ServiceHandle openService(Manager* manager, const std::string& name, uint32_t access);
// Removes the record now, or when the running service stops (kErrorServiceMarkedForDelete on repeat).
bool deleteService(Service* service);
// Spawns the program detached, marked as started by the manager; args follow the program path.
bool startService(Service* service, const std::vector<std::string>& args = {});
// Delivers stop/shutdown/interrogate to the running service; status gets the last reported status.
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
// (otherwise false with kErrorFailedServiceControllerConnect). Starts
// serviceMain on a thread of its own, delivers controls to the registered
// handler on the calling thread, and returns true once serviceMain has
// returned.
bool startServiceCtrlDispatcher(const std::string& name, ServiceMainFunction serviceMain);
// Registers the control handler of the dispatched service; 0 on failure.
StatusHandle registerServiceCtrlHandler(const std::string& name, ControlHandler handler);
// Records the status (with this process's id) for queries.
bool setServiceStatus(StatusHandle handle, const ServiceStatus& status);

}  // namespace plat::scm
