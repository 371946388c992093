/*
 * Each public call first asks which road the platform takes. On NT it opens the service manager
 * and the server service afresh for that call, with only the access it needs, and holds them for
 * that call alone. On the other road it reads the server's named event and the RunServices value.
 * No state is kept between calls. The two waits poll the running and stopped queries until one
 * answers 1 or the time limit passes.
 */
#include "panel/service_control.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "panel/detached_process.h"
#include "platform/console.h"
#include "platform/service_manager.h"
#include "platform/system.h"

namespace ornix {

namespace scm = plat::scm;

namespace {

// Every public function asks this first; any platform other than Nt takes the 9x road of named
// event and RunServices value.
bool onNtRoad() { return plat::platformId() == plat::PlatformId::Nt; }

// Opens the manager and the service with access; null service when either fails.
struct OpenedService {
  // Declared before service, so it is destroyed after it; requestServerStart checks it to tell an
  // unopenable manager from a missing service.
  scm::ManagerHandle manager;
  scm::ServiceHandle service;
};

// The service is opened only when the manager opened; otherwise it stays empty and the caller sees
// a failure.
OpenedService openServerService(uint32_t access) {
  OpenedService opened;
  opened.manager = scm::openManager(scm::kManagerConnect);
  if (opened.manager) opened.service = scm::openService(opened.manager.get(), kServerServiceName, access);
  return opened;
}

// 1 when the service's current state is state, 0 when it is not or cannot be read.
int serviceStateIs(uint32_t state) {
  OpenedService opened = openServerService(scm::kServiceQueryStatus);
  if (!opened.service) return 0;
  scm::ServiceStatus status;
  if (!scm::queryServiceStatus(opened.service.get(), &status)) return 0;
  // A service that is starting or stopping is neither running nor stopped, so isServerRunning and
  // isServerStopped both answer 0 for it.
  return status.currentState == state ? 1 : 0;
}

// The 9x server holds this event while it runs, so whether the event opens is the whole answer;
// the handle itself is not kept.
bool serverEventExists() { return plat::openNamedEvent(kServerEventName) != nullptr; }

// Sets the service's start type when it differs; 0 done, 1 failed.
int setServiceStartType(uint32_t startType) {
  OpenedService opened = openServerService(scm::kServiceQueryConfig | scm::kServiceChangeConfig);
  if (!opened.service) return 1;
  scm::ServiceConfig config;
  if (!scm::queryServiceConfig(opened.service.get(), &config)) return 1;
  // An unchanged start type needs no change call, so setting the same type again still answers 0.
  if (config.startType == startType) return 0;
  return scm::changeServiceStartType(opened.service.get(), startType) ? 0 : 1;
}

// Why program could not be run, from the errno of its exec (or fork).
std::string programRefusal(const std::string& program, int error) {
  // For example, errno EACCES gives "the program ... could not be run: Permission denied"; an
  // error of 0 reads "unknown error".
  return "the program " + program + " could not be run: " + (error ? std::strerror(error) : "unknown error");
}

// Why the service manager refused a start, from its error code.
std::string serviceRefusal(uint32_t error, const std::string& program) {
  switch (error) {
    case scm::kErrorServiceDoesNotExist: return "the service is not installed";
    case scm::kErrorServiceMarkedForDelete: return "the service is being removed";
    case scm::kErrorServiceAlreadyRunning: return "the service is already running";
    case scm::kErrorAccessDenied:
      return "this user may not change the service manager's state folder " + scm::stateFolder();
    case scm::kErrorServiceRequestTimeout:
      // The limit is shown in whole seconds, truncated: a limit of 30500 ms would read 30.
      return "the program " + program + " did not report its start to the service manager (it ended, or took "
             "longer than " + std::to_string(scm::kServiceConnectTimeoutMs / 1000) + " seconds)";
    default: return "the service manager answered with error " + std::to_string(error);
  }
}

// The state is checked before the deadline, so a state already reached answers true even with
// limitMs 0. Between checks the thread sleeps kServerPollIntervalMs, so the wait can overrun the
// limit by up to one interval plus one query.
bool waitFor(int (*reached)(), uint32_t limitMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  for (;;) {
    if (reached() == 1) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(kServerPollIntervalMs));
  }
}

}  // namespace

std::string serverProgramPath() {
  std::string path = plat::programFolder() + kServerProgramName;
  // With the cap of 390, a path of 391 characters gives an empty result, and every caller treats
  // that as failure.
  return path.size() > kServerProgramPathMax ? std::string() : path;
}

int isServerInstalled() {
  // On the 9x road the program is taken to be present, so this answers 1 there.
  if (!onNtRoad()) return 1;
  return openServerService(scm::kServiceQueryStatus).service ? 1 : 0;
}

int isServerRunning() {
  if (onNtRoad()) return serviceStateIs(scm::kServiceRunning);
  return serverEventExists() ? 1 : 0;
}

int isServerStopped() {
  if (onNtRoad()) return serviceStateIs(scm::kServiceStopped);
  return serverEventExists() ? 0 : 1;
}

int requestServerStart(std::string* why) {
  std::string ignored;
  // reason refers either to the caller's string or to a local one, so the code below can write it
  // without checking for null.
  std::string& reason = why ? *why : ignored;
  reason.clear();
  if (onNtRoad()) {
    OpenedService opened = openServerService(scm::kServiceStart | scm::kServiceQueryConfig);
    if (!opened.service) {
      // A manager that cannot be opened is reported by its state folder. An open manager with no
      // service passes on the manager's own error, for example that the service is not installed.
      reason = opened.manager ? serviceRefusal(scm::lastServiceError(), std::string())
                              : "the service manager's state folder " + scm::stateFolder() + " cannot be opened";
      return 1;
    }
    if (scm::startService(opened.service.get())) return 0;
    // Both are read before the next call of the service manager replaces them.
    const uint32_t error = scm::lastServiceError();
    const int startErrno = scm::lastServiceStartErrno();
    scm::ServiceConfig config;
    // The program named in the message is the one the service is configured to run; when that
    // configuration cannot be read, the program beside the panel is named instead.
    const std::string program =
        scm::queryServiceConfig(opened.service.get(), &config) ? config.binaryPath : serverProgramPath();
    // A start-failed code means the program itself did not run, so the errno of its exec explains
    // it; any other code is the manager's own refusal.
    reason = error == scm::kErrorServiceStartFailed ? programRefusal(program, startErrno)
                                                    : serviceRefusal(error, program);
    return 1;
  }
  const std::string program = serverProgramPath();
  if (program.empty()) {
    reason = "the path of the program beside the panel is longer than " + std::to_string(kServerProgramPathMax) +
             " characters";
    return 1;
  }
  int error = 0;
  // Success means the program was launched detached, not that it is running yet; callers wait for
  // that with waitForServerRunning.
  if (startDetachedProcess({program}, &error) == 0) return 0;
  reason = programRefusal(program, error);
  return 1;
}

int requestServerStop() {
  if (onNtRoad()) {
    OpenedService opened = openServerService(scm::kServiceStop);
    if (!opened.service) return 1;
    scm::ServiceStatus status;
    // Success means the manager accepted the stop control; the returned status is not examined.
    return scm::controlService(opened.service.get(), scm::kControlStop, &status) ? 0 : 1;
  }
  plat::NamedEventHandle event = plat::openNamedEvent(kServerEventName);
  if (!event) return 1;  // no server runs: nothing to stop
  return plat::setNamedEvent(event) ? 0 : 1;
}

int isAutoStart() {
  if (onNtRoad()) {
    OpenedService opened = openServerService(scm::kServiceQueryConfig);
    if (!opened.service) return 0;
    scm::ServiceConfig config;
    if (!scm::queryServiceConfig(opened.service.get(), &config)) return 0;
    return config.startType == scm::kServiceAutoStart ? 1 : 0;
  }
  std::string value;
  if (!plat::queryRunServicesValue(kServerServiceName, &value)) return 0;
  // A value longer than one character counts as automatic; an empty or one-character value reads
  // as manual.
  return value.size() > 1 ? 1 : 0;
}

int setAutoStart() {
  if (onNtRoad()) return setServiceStartType(scm::kServiceAutoStart);
  std::string program = serverProgramPath();
  if (program.empty()) return 1;
  // The RunServices value holds the full server path, so an over-long path fails here instead of
  // being stored.
  return plat::setRunServicesValue(kServerServiceName, program) ? 0 : 1;
}

int setManualStart() {
  if (onNtRoad()) return setServiceStartType(scm::kServiceDemandStart);
  std::string value;
  // Any failed read, not only a missing value, is taken as manual and answers 0.
  if (!plat::queryRunServicesValue(kServerServiceName, &value)) return 0;  // already manual
  return plat::deleteRunServicesValue(kServerServiceName) ? 0 : 1;
}

// Both pass the query functions themselves, so each poll opens the service manager anew.
bool waitForServerRunning(uint32_t limitMs) { return waitFor(isServerRunning, limitMs); }
bool waitForServerStopped(uint32_t limitMs) { return waitFor(isServerStopped, limitMs); }

}  // namespace ornix
