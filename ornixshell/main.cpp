// ornixshell: started by the server for one remote shell; see shell_switches.h
// for its command line and shell_relay.h for what it does.
#include <fcntl.h>
#include <sys/prctl.h>

#include <cstdio>

#include "ornixshell/shell_relay.h"
#include "ornixshell/shell_switches.h"

int main(int argc, char** argv) {
  // First of all: the account's shell runs under the same uid, and must not
  // trace this process nor read its descriptors or environment in /proc. The
  // exec resets the flag, so no earlier process can set it for us; the shell's
  // own exec resets it again for the shell.
  if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
    std::perror("ornixshell: prctl");
    return ornix::kRelayFailureStatus;
  }
  // Nothing ignored or blocked comes along from the server: with SIGCHLD
  // ignored, say, the shell's status could not be waited for.
  ornix::restoreDefaultSignals();
  ornix::ShellSwitches switches;
  if (!ornix::parseShellSwitches(argc, argv, &switches)) {
    std::fprintf(stderr, "%s\n", ornix::kShellUsage);
    return ornix::kShellUsageStatus;
  }
  for (int fd : {switches.readFd, switches.writeFd}) {
    if (fcntl(fd, F_GETFD) < 0) {
      std::fprintf(stderr, "ornixshell: descriptor %x is not open\n", static_cast<unsigned>(fd));
      return ornix::kShellUsageStatus;
    }
  }
  return ornix::runShellRelay(switches);
}
