#include "server/engine/process_life.h"

#include <strings.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "foundation/buffered_file.h"
#include "foundation/config_file.h"
#include "foundation/settings_file.h"
#include "platform/file.h"
#include "platform/system.h"
#include "server/engine/server_config.h"
#include "server/engine/server_instance.h"

namespace ornix {

namespace {

plat::ThreadHandle startupThread;
plat::scm::StatusHandle serviceStatusHandle = 0;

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

void reportServiceStatus(uint32_t state, uint32_t checkPoint, uint32_t waitHint) {
  plat::scm::ServiceStatus status = baseServiceStatus();
  status.currentState = state;
  status.checkPoint = checkPoint;
  status.waitHint = waitHint;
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
// thousands of clients need no tuning.
void raiseOpenFileLimit() {
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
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
        plat::sleepEx(100, false);
      }
    }
    // A delete that failed leaves the service installed: report it.
    return scm::deleteService(service.get()) ? 0 : 1;
  }
  if (plat::NamedEventHandle event = plat::openNamedEvent(kStopEventName)) {
    plat::setNamedEvent(event);
    for (int i = 0; i < kRemovePolls; ++i) {
      plat::sleepEx(100, false);
      event.reset();
      event = plat::openNamedEvent(kStopEventName);
      if (!event) break;
    }
  }
  return plat::deleteRunServicesValue(kServiceName) ? 0 : 1;
}

namespace {
void serviceMainEntry(int argc, char** argv) { serviceMain(argc, argv); }
}  // namespace

int runServiceOrConsole(int debug) {
  if (isNt() && !debug) {
    return plat::scm::startServiceCtrlDispatcher(kServiceName, serviceMainEntry) ? 0 : 1;
  }
  startupThread = plat::currentThread();
  plat::setConsoleCtrlHandler(handleConsoleControl);
  plat::NamedEventHandle stopEvent = plat::createNamedEvent(kStopEventName);
  runServer(0, stopEvent);
  stopEvent.reset();
  return 0;
}

void serviceMain(int, char**) {
  startupThread = plat::currentThread();
  serviceStatusHandle = plat::scm::registerServiceCtrlHandler(kServiceName, handleServiceControl);
  if (serviceStatusHandle == 0) return;
  plat::scm::setServiceStatus(serviceStatusHandle, baseServiceStatus());
  runServer(1, nullptr);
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

int runServer(int serviceMode, plat::NamedEventHandle stopEvent) {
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

  SettingsRecord settings;
  setDefaultSettings(&settings);
  readSettingsFile((folder + kSettingsFileName).c_str(), &settings);

  if (settings.logOn == 1) openLogFile(settings.logFolder, &config, settings.rollOverOn, settings.rollOverSize);

  readConfigFile(&config, configPath.c_str());

  const bool started = startServing(&config) == 0;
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

  stopServing(&config);
  if (serviceMode) reportServiceStatus(plat::scm::kServiceStopped, 0, 0);
  releaseServerConfig(&config);
  return 0;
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
