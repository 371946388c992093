// The rights lookup every FTP and SFTP request makes (getRealPathPermissions) for an
// account with a home and two configured folders inside it, and for one with a third
// folder configured through root's link: a file in the home, in a configured folder, in
// the folder behind the link, and a new name.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "foundation/config_model.h"
#include "foundation/path_permissions.h"
#include "server/ftp/ftp_paths.h"

namespace ornix {
namespace {

namespace fs = std::filesystem;

// A home with pub/, up/inc/ and docs (root's link to a folder beside the home), removed at exit.
struct Tree {
  std::string root;
  Account plain;    // no link on any configured folder's path
  Account account;  // and docs, through root's link
  Tree() {
    std::string templ = (fs::temp_directory_path() / "ornix-rights-bench-XXXXXX").string();
    if (!mkdtemp(templ.data())) return;
    root = fs::canonical(templ).string();
    for (const char* folder : {"home/pub", "home/up/inc", "data"}) fs::create_directories(root + "/" + folder);
    for (const char* file : {"home/a.txt", "home/pub/p.txt", "home/up/inc/i.txt", "data/d.txt"})
      std::ofstream(root + "/" + file) << "x";
    fs::create_directory_symlink(root + "/data", root + "/home/docs");
    const std::string home = root + "/home";
    for (Account* a : {&plain, &account}) {
      fillAccount(a, "bob", home.c_str(), "", 0x77);
      addAccountPath(a, (home + "/pub").c_str(), PermFileRead | PermFolderList);
      addAccountPath(a, (home + "/up/inc").c_str(), 0x77);
    }
    addAccountPath(&account, (home + "/docs").c_str(), PermFileRead | PermFolderList);
  }
  ~Tree() {
    std::error_code ignored;
    if (!root.empty()) fs::remove_all(root, ignored);
  }
};

Tree& tree() {
  static Tree t;
  return t;
}

void BM_Rights(benchmark::State& state, bool withLink, const char* relative) {
  const Account* account = withLink ? &tree().account : &tree().plain;
  const std::string path = tree().root + "/home/" + relative;
  std::string real;
  for (auto _ : state) {
    benchmark::DoNotOptimize(getRealPathPermissions(account, path.c_str(), RealPathFollow, &real));
  }
  if (real.empty()) state.SkipWithError("not resolved");
}

BENCHMARK_CAPTURE(BM_Rights, plain_home_file, false, "a.txt");
BENCHMARK_CAPTURE(BM_Rights, plain_configured_folder_file, false, "up/inc/i.txt");
BENCHMARK_CAPTURE(BM_Rights, plain_new_name, false, "up/inc/new/file.txt");
BENCHMARK_CAPTURE(BM_Rights, link_home_file, true, "a.txt");
BENCHMARK_CAPTURE(BM_Rights, link_configured_folder_file, true, "up/inc/i.txt");
BENCHMARK_CAPTURE(BM_Rights, link_through_roots_link, true, "docs/d.txt");

}  // namespace
}  // namespace ornix

BENCHMARK_MAIN();
