// Fuzz target: the FTP command interpreter on a logged-in session. The fixture logs "bob"
// in (home folder with files, a sub-folder and a read-only folder, made afresh for every
// input), then the input arrives line by line as a client sends it: each command is run,
// its reply taken, and whatever else was queued dropped, as the control front end does.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "foundation/config_model.h"
#include "foundation/password_hash.h"
#include "foundation/path_permissions.h"
#include "fuzz_support.h"
#include "server/engine/connection.h"
#include "server/ftp/ftp_commands.h"
#include "server/engine/session.h"

using namespace ornix;
namespace fs = std::filesystem;

namespace {

constexpr const char* kPassword = "letmein";

Domain* domain;
fs::path home;

void makeHome() {
  std::error_code ignored;
  fs::remove_all(home, ignored);
  fs::create_directories(home / "sub");
  fs::create_directories(home / "tree" / "locked");
  std::ofstream(home / "a.txt") << "hello";
  std::ofstream(home / "sub" / "in-sub.txt") << "in sub";
  std::ofstream(home / "tree" / "locked" / "kept.txt") << "kept";
}

// Runs one command if a whole line is queued, as the front end does; false once the session ends.
bool runCommand(Connection* control, Session* data) {
  Session* s = &control->session;
  const int result = handleFtpCommand(s, data, domain, control);
  if (result == FtpCmdIncomplete) return true;
  resetReceiveSide(s);
  resetSendSide(s);
  if (result == FtpCmdTransfer) {  // the data connection sends a listing whole, then ends with its transfer
    while (data->listing) {
      takeListingPiece(data);
      initChunkQueue(&data->sendQueue);
    }
    releaseSession(data);
    initSession(data);
  }
  return s->keepConnection != 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  home = fs::path(fuzz::scratchFolder()) / "ftp" / "home";
  makeHome();
  domain = new Domain;
  initDomain(domain);
  domain->protocol = ProtocolFtp;
  char hash[kPasswordHashBufferSize] = {};
  std::snprintf(hash, sizeof hash, "%s", kPassword);
  hashPassword(hash, static_cast<int>(std::strlen(kPassword)));
  Account* bob = addAccount(domain, "bob", hash, home.c_str(), 0xF7);
  bob->enabled = 1;
  addAccountPath(bob, (home / "tree" / "locked").c_str(), PermFileRead | PermFolderList);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  makeHome();
  Connection control;
  initConnection(&control);
  std::snprintf(control.peerAddressText, sizeof control.peerAddressText, "127.0.0.1");
  control.domain = domain;
  Session dataSession;
  initSession(&dataSession);

  bool open = true;
  for (const char* line : {"USER bob\r\n", "PASS letmein\r\n"}) {
    appendQueueBytes(&control.session.receiveQueue, line, static_cast<int>(std::strlen(line)));
    open = runCommand(&control, &dataSession);
  }
  fuzz::require(open, "the fixture's login keeps the session");
  size_t at = 0;
  while (open && at < size) {
    const uint8_t* end = static_cast<const uint8_t*>(std::memchr(data + at, '\n', size - at));
    const size_t n = end ? static_cast<size_t>(end - (data + at)) + 1 : size - at;
    appendQueueBytes(&control.session.receiveQueue, data + at, static_cast<int>(n));
    open = runCommand(&control, &dataSession);
    at += n;
  }
  releaseSession(&dataSession);
  releaseConnection(&control);
  return 0;
}
