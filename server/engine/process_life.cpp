#include "server/engine/process_life.h"

#include <strings.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "foundation/buffered_file.h"
#include "foundation/config_file.h"
#include "foundation/log_writer.h"
#include "foundation/settings_file.h"
#include "platform/descriptor_reserve.h"
#include "platform/file.h"
#include "platform/system.h"
#include "server/engine/server_config.h"
#include "server/engine/server_instance.h"

namespace ornix {

namespace {

plat::ThreadHandle startupThread;
plat::scm::StatusHandle serviceStatusHandle = 0;
bool serviceStartFailed = false;  // service mode's exit code, read once the dispatcher has returned

// Base status; every report copies it and changes only state, check-point and wait hint.
plat::scm::ServiceStatus baseServiceStatus() {
  plat::scm::ServiceStatus status;
  status.serviceType = plat::scm::kServiceWin32OwnProcess;
  status.currentState = plat::scm::kServiceStartPending;
  status.controlsAccepted = plat::scm::kAcceptStop | plat::scm::kAcceptShutdown;
  status.checkPoint = 1;
  status.waitHint = kStartWaitHint;
  return status;
}

void reportServiceStatus(uint32_t state, uint32_t checkPoint, uint32_t waitHint, uint32_t exitCode = 0) {
  plat::scm::ServiceStatus status = baseServiceStatus();
  status.currentState = state;
  status.checkPoint = checkPoint;
  status.waitHint = waitHint;
  if (exitCode != 0) {
    status.win32ExitCode = plat::scm::kErrorServiceSpecificError;
    status.serviceSpecificExitCode = exitCode;
  }
  plat::scm::setServiceStatus(serviceStatusHandle, status);
}

// The program path as the verbs store it; empty when it cannot be read or is too long.
std::string storedProgramPath() {
  std::string path = plat::programPath();
  if (path.size() > static_cast<size_t>(kProgramPathMax)) return {};
  return path;
}

bool isNt() { return plat::platformId() == plat::PlatformId::Nt; }

// Every connection holds a descriptor: take all the system allows, so that
// thousands of clients need no tuning. Accounts' requests get their share of it.
void raiseOpenFileLimit() {
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  plat::initDescriptorReserve();
}

// Reads the settings beside the program and, when they say so, opens the log
// they name into config.
void openSettingsLog(const std::string& folder, ServerConfig* config) {
  SettingsRecord settings;
  setDefaultSettings(&settings);
  readSettingsFile((folder + kSettingsFileName).c_str(), &settings);
  if (settings.logOn == 1) openLogFile(settings.logFolder, config, settings.rollOverOn, settings.rollOverSize);
}

// One ERROR line from a verb, in the log the settings name: no server runs in this process.
void logVerbError(const std::string& line) {
  ServerConfig config;  // only its log is used
  initBufferedFile(&config.logFile, "");
  openSettingsLog(plat::programFolder(), &config);
  logOutsideServing(&config, line.c_str(), LogLevelError);
  releaseBufferedFile(&config.logFile);
}

// The 9x road's stop: sets the console server's stop event and waits until its
// holder has let go of it. False, after an ERROR line naming the holder, when
// the event was refused or is still held once the polls are over.
bool stopConsoleServer() {
  plat::NamedEventHolder holder;
  plat::NamedEventHandle event = plat::openNamedEvent(kStopEventName, &holder);
  if (event) {
    plat::setNamedEvent(event);
    for (int i = 0; i < kRemovePolls && event; ++i) {
      plat::sleepEx(kRemovePollMs, false);
      event.reset();
      event = plat::openNamedEvent(kStopEventName, &holder);
    }
  }
  if (event) {
    holder.refusal = "is still held by " + plat::namedEventHolderText(holder) + " after " +
                     std::to_string(kRemovePolls * kRemovePollMs / 1000) + " s";
  }
  if (holder.refusal.empty()) return true;  // no server runs, or it has stopped
  logVerbError("FTP server could not be stopped - stop event " + holder.path + " " + holder.refusal);
  return false;
}

}  // namespace

int handleCommandLine(int argc, char** argv) {
  if (argc < 2) return runServiceOrConsole(0);
  const char* arg = argv[1];
  if (arg[0] != '-' && arg[0] != '/') return 0;
  const char* verb = arg + 1;
  if (strcasecmp(verb, "installauto") == 0) return installService(1);
  if (strcasecmp(verb, "installman") == 0) return installService(0);
  if (strcasecmp(verb, "remove") == 0) return removeService();
  if (strcasecmp(verb, "debug") == 0) return runServiceOrConsole(1);
  return 1;
}

int installService(int automatic) {
  namespace scm = plat::scm;
  if (isNt()) {
    scm::ManagerHandle manager = scm::openManager(scm::kManagerCreateService);
    if (!manager) return 1;
    std::string path = storedProgramPath();
    if (path.empty()) return 1;
    scm::ServiceHandle service =
        scm::createService(manager.get(), kServiceName, kServiceDisplayName, 0,
                           automatic == 1 ? scm::kServiceAutoStart : scm::kServiceDemandStart, path);
    // A service that could not be created is a failed install, not a success.
    return service ? 0 : 1;
  }
  if (automatic != 1) return 0;
  std::string path = storedProgramPath();
  if (path.empty()) return 1;
  return plat::setRunServicesValue(kServiceName, path) ? 0 : 1;
}

int removeService() {
  namespace scm = plat::scm;
  if (isNt()) {
    scm::ManagerHandle manager = scm::openManager(scm::kManagerConnect);
    if (!manager) return 1;
    scm::ServiceHandle service = scm::openService(
        manager.get(), kServiceName, scm::kServiceDelete | scm::kServiceStop | scm::kServiceQueryStatus);
    if (!service) return 1;
    scm::ServiceStatus status;
    if (!scm::queryServiceStatus(service.get(), &status)) return 1;
    if (status.currentState == scm::kServiceRunning) {
      if (!scm::controlService(service.get(), scm::kControlStop, &status)) return 1;
      for (int i = 0; i < kRemovePolls; ++i) {
        if (!scm::queryServiceStatus(service.get(), &status)) break;
        if (status.currentState == scm::kServiceStopped) break;
        plat::sleepEx(kRemovePollMs, false);
      }
    }
    // A delete that failed leaves the service installed: report it.
    return scm::deleteService(service.get()) ? 0 : 1;
  }
  const bool stopped = stopConsoleServer();
  // The value goes also when the server would not stop: remove asks for both.
  const bool removed = plat::deleteRunServicesValue(kServiceName);
  return stopped && removed ? 0 : 1;
}

namespace {
void serviceMainEntry(int argc, char** argv) { serviceMain(argc, argv); }
}  // namespace

int runServiceOrConsole(int debug) {
  if (isNt() && !debug) {
    if (!plat::scm::startServiceCtrlDispatcher(kServiceName, serviceMainEntry)) return 1;
    return serviceStartFailed ? 1 : 0;
  }
  startupThread = plat::currentThread();
  plat::setConsoleCtrlHandler(handleConsoleControl);
  plat::NamedEventHolder holder;
  plat::NamedEventHandle stopEvent = plat::createNamedEvent(kStopEventName, plat::kNoAllowedUid, &holder);
  // Without its stop event nobody could stop this server the 9x way, and
  // whoever holds the name would be asked in its place.
  const std::string refusal =
      stopEvent ? std::string() : "FTP server could not start - stop event " + holder.path + " " + holder.refusal;
  const int result = runServer(0, stopEvent, refusal);
  stopEvent.reset();
  return result;
}

void serviceMain(int, char**) {
  startupThread = plat::currentThread();
  serviceStatusHandle = plat::scm::registerServiceCtrlHandler(kServiceName, handleServiceControl);
  if (serviceStatusHandle == 0) return;
  plat::scm::setServiceStatus(serviceStatusHandle, baseServiceStatus());
  serviceStartFailed = runServer(1, nullptr) != 0;
}

void handleServiceControl(uint32_t control) {
  namespace scm = plat::scm;
  switch (control) {
    case scm::kControlStop:
    case scm::kControlShutdown:
      reportServiceStatus(scm::kServiceStopPending, 1, kStartWaitHint);
      plat::queueUserApc(stopApc, startupThread, 0);
      break;
    case scm::kControlInterrogate:
      reportServiceStatus(scm::kServiceRunning, 0, 0);
      break;
    default:
      break;
  }
}

bool handleConsoleControl(uint32_t) {
  // Not handled once the stop is queued, so the default handling follows.
  return !plat::queueUserApc(stopApc, startupThread, 0);
}

void stopApc(uintptr_t) {}

int runServer(int serviceMode, plat::NamedEventHandle stopEvent, const std::string& startRefusal) {
  raiseOpenFileLimit();
  const std::string folder = plat::programFolder();
  // The web login serves its files from the current folder: make it the program
  // folder, in service mode too, where the service manager starts us in "/".
  if (!folder.empty() && chdir(folder.c_str()) != 0) {
    // Left where it was: the web login then answers that its files are missing.
  }

  ServerConfig config;
  initServerConfig(&config);

  const std::string configPath = folder + kConfigFileName;
  const std::string oldConfigPath = folder + kLegacyConfigFileName;
  if (plat::fileExists(oldConfigPath)) moveConfigFile(oldConfigPath.c_str(), configPath.c_str());

  openSettingsLog(folder, &config);

  readConfigFile(&config, configPath.c_str());

  const bool refused = !startRefusal.empty();
  if (refused) logOutsideServing(&config, startRefusal.c_str(), LogLevelError);
  const bool started = !refused && startServing(&config) == 0;
  // Running only once the listeners are up: a start that failed goes from
  // start pending straight to stopped, so no one sees a server that is gone.
  if (serviceMode && started) reportServiceStatus(plat::scm::kServiceRunning, 0, 0);

  if (started) {
    if (plat::Event* event = plat::namedEventSignal(stopEvent)) {
      plat::waitForEvents(1, &event, plat::kInfinite, true);
    } else {
      plat::sleepEx(plat::kInfinite, true);
    }
  }

  if (!refused) stopServing(&config);
  // A start that failed is the service's failure too, for whoever reads its status.
  if (serviceMode) reportServiceStatus(plat::scm::kServiceStopped, 0, 0, started ? 0 : 1);
  releaseServerConfig(&config);
  return started ? 0 : 1;
}

int openLogFile(const char* folder, ServerConfig* config, uint32_t rollOverOn, uint32_t rollOverSize) {
  std::string path = plat::toNativePath(folder);
  path += "/";
  path += kLogFileName;
  // A path that does not fit the file record is not cut (that would log elsewhere):
  // the file stays closed and its lines are lost, as with any other failed open.
  if (path.size() < static_cast<size_t>(kFilePathSize)) {
    setFilePath(&config->logFile, path.c_str());
    openFile(&config->logFile, FileModeAppend);
  }
  if (rollOverOn == 1) {
    config->logFile.rollOverSize = rollOverSize;
    int64_t size = queryFileSize(&config->logFile);
    config->logFile.currentSize = size < 0 ? 0xFFFFFFFFu : static_cast<uint32_t>(size);
  }
  config->logEnabled = 1;
  return 0;
}

}  // namespace ornix
