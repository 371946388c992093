// ornixd: the Ornix Velmora file server.
#include "platform/console.h"
#include "server/engine/crash_report.h"
#include "server/engine/process_life.h"

int main(int argc, char** argv) {
  // Before any other thread exists, so every thread inherits the mask and
  // console signals reach only the thread that handles them.
  plat::blockConsoleSignals();
  ornix::installCrashReportHandler();
  return ornix::handleCommandLine(argc, argv);
}
