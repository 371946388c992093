// The rights lookup every FTP and SFTP request makes (getRealPathPermissions) for an
// account with a home and two configured folders inside it, and for one with a third
// folder configured through root's link: a file in the home, in a configured folder, in
// the folder behind the link, and a new name. And the check each side of a rename or a
// delete makes (mayChangeEntry) against the configured paths of a served configuration of
// 1 or 100 accounts, each with a home, two folders and a folder through root's link.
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
  static constexpr int kServedAccounts = 100;
  DomainRoot served;
  Domain* domain = addDomain(&served, "main", 1, "", 21, ProtocolFtp);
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
    for (int i = 0; i < kServedAccounts; ++i) {
      const std::string other = root + "/homes/" + std::to_string(i);
      fs::create_directories(other + "/pub");
      fs::create_directory_symlink(root + "/data", other + "/docs");
      Account* a = addAccount(domain, ("user" + std::to_string(i)).c_str(), "", other.c_str(), 0x77);
      addAccountPath(a, (other + "/pub").c_str(), PermFileRead | PermFolderList);
      addAccountPath(a, (other + "/up/inc").c_str(), 0x77);
      addAccountPath(a, (other + "/docs").c_str(), PermFileRead | PermFolderList);
    }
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

// Registers the acting account and the first accounts of the served configuration (none: the
// acting account's paths are walked at each check, as for an account not served).
void serve(DomainRoot* root, int accounts) {
  Domain* domain = addDomain(root, "main", 1, "", 21, ProtocolFtp);
  auto copy = [&](const Account& a) {
    Account* c = addAccount(domain, a.name, "", a.home, 0x77);
    for (const PathPermissionEntry* e = a.tree.entries.first; e; e = e->next) addAccountPath(c, e->path.c_str(), e->flags);
  };
  if (accounts < 0) return;
  copy(tree().account);
  int n = 0;
  for (const Account* a = tree().domain->accounts.first; a && n < accounts; a = a->next, ++n) copy(*a);
  setConfiguredPathRoot(root);
}

// The check one side of a rename or a delete makes; range(0): accounts served besides the
// acting one, -1 for none registered.
void BM_MayChange(benchmark::State& state, const char* relative) {
  DomainRoot root;
  serve(&root, static_cast<int>(state.range(0)));
  const std::string path = tree().root + "/home/" + relative;
  bool allowed = false;
  for (auto _ : state) {
    allowed = mayChangeEntry(&tree().account, path.c_str());
    benchmark::DoNotOptimize(allowed);
  }
  setConfiguredPathRoot(nullptr);
  if (!allowed) state.SkipWithError("refused");
}

BENCHMARK_CAPTURE(BM_MayChange, home_file, "a.txt")->Arg(-1)->Arg(0)->Arg(100);
BENCHMARK_CAPTURE(BM_MayChange, configured_folder_file, "up/inc/i.txt")->Arg(-1)->Arg(100);

// A file renamed there and back, by the acting account (range(0) as above) or by the server
// itself (no check at all: range(0) -2).
void BM_RenameBackAndForth(benchmark::State& state) {
  DomainRoot root;
  const int accounts = static_cast<int>(state.range(0));
  serve(&root, accounts);
  const Account* account = accounts == -2 ? nullptr : &tree().account;
  const std::string a = tree().root + "/home/a.txt", b = tree().root + "/home/b.txt";
  int failed = 0;
  for (auto _ : state) failed += renamePath(a.c_str(), b.c_str(), account) + renamePath(b.c_str(), a.c_str(), account);
  setConfiguredPathRoot(nullptr);
  if (failed) state.SkipWithError("a rename failed");
}

BENCHMARK(BM_RenameBackAndForth)->Arg(-2)->Arg(-1)->Arg(100);

BENCHMARK_CAPTURE(BM_Rights, plain_home_file, false, "a.txt");
BENCHMARK_CAPTURE(BM_Rights, plain_configured_folder_file, false, "up/inc/i.txt");
BENCHMARK_CAPTURE(BM_Rights, plain_new_name, false, "up/inc/new/file.txt");
BENCHMARK_CAPTURE(BM_Rights, link_home_file, true, "a.txt");
BENCHMARK_CAPTURE(BM_Rights, link_configured_folder_file, true, "up/inc/i.txt");
BENCHMARK_CAPTURE(BM_Rights, link_through_roots_link, true, "docs/d.txt");

}  // namespace
}  // namespace ornix

BENCHMARK_MAIN();
