// Fuzz target: the SFTP request handler on a logged-in session. The fixture's account has
// a home folder (made afresh for every input) with a file, a writable sub-folder, a
// read-only folder, a folder without rights and a link to a folder outside the home.
// The input is the client's channel data: length-prefixed requests, answered one at a time.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "foundation/config_model.h"
#include "foundation/path_permissions.h"
#include "fuzz_support.h"
#include "server/engine/session.h"
#include "server/ssh/sftp.h"

using namespace ornix;
namespace fs = std::filesystem;

namespace {

fs::path root;
Account* account;

void makeTree() {
  std::error_code ignored;
  fs::remove_all(root, ignored);
  const fs::path home = root / "home";
  fs::create_directories(home / "sub");
  fs::create_directories(home / "ro");
  fs::create_directories(home / "none");
  fs::create_directories(root / "outside" / "inner");
  std::ofstream(home / "a.txt") << "hello";
  std::ofstream(home / "ro" / "r.txt") << "read only";
  std::ofstream(home / "none" / "n.txt") << "hidden";
  std::ofstream(root / "outside" / "secret.txt") << "secret";
  fs::create_symlink(root / "outside", home / "out");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  root = fs::canonical(fuzz::scratchFolder()) / "sftp";
  makeTree();
  const fs::path home = root / "home";
  account = new Account;
  fillAccount(account, "bob", home.c_str(), "", 0x77);
  addAccountPath(account, (home / "ro").c_str(), PermFileRead | PermFolderList);
  addAccountPath(account, (home / "none").c_str(), 0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  makeTree();
  Session session;
  initSession(&session);
  session.account = account;
  appendQueueBytes(&session.receiveQueue, data, static_cast<int>(size));
  // Each answered request frees its bytes, so this ends; the bound only guards against a loop.
  for (size_t answered = 0; answered <= size; ++answered) {
    if (handleSftpRequest(&session, nullptr, nullptr) != 2) break;
    resetSendSide(&session);
  }
  releaseSession(&session);
  return 0;
}
