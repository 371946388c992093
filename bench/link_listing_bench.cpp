// A whole LIST of a folder of 5,000 files, alone and beside 500 links: links to a
// configured folder (listed as that folder) and links to a folder without rights (listed
// as themselves). Each link's target is checked with the rights lookup; plain entries
// cost one status call as before.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "foundation/chunk_queue.h"
#include "foundation/config_model.h"
#include "foundation/path_permissions.h"
#include "server/ftp/ftp_paths.h"

namespace ornix {
namespace {

namespace fs = std::filesystem;

constexpr int kFiles = 5000;
constexpr int kLinks = 500;

// home/files (files only), home/mixed (the same files and the links), pub (configured,
// read-only) and secret (no rights) beside the home; removed at exit.
struct Tree {
  std::string root;
  Account account;
  Tree() {
    std::string templ = (fs::temp_directory_path() / "ornix-link-listing-bench-XXXXXX").string();
    if (!mkdtemp(templ.data())) return;
    root = fs::canonical(templ).string();
    for (const char* folder : {"home/files", "home/mixed", "pub", "secret"}) fs::create_directories(root + "/" + folder);
    std::ofstream(root + "/secret/big.bin") << std::string(4096, 's');
    for (int i = 0; i < kFiles; ++i) {
      const std::string name = "file-" + std::to_string(i) + ".txt";
      std::ofstream(root + "/home/files/" + name) << name;
      std::ofstream(root + "/home/mixed/" + name) << name;
    }
    for (int i = 0; i < kLinks; ++i) {
      fs::create_symlink(i % 2 ? root + "/pub" : root + "/secret/big.bin",
                         root + "/home/mixed/link-" + std::to_string(i));
    }
    fillAccount(&account, "bob", (root + "/home").c_str(), "", 0x77);
    addAccountPath(&account, (root + "/pub").c_str(), PermFileRead | PermFolderList);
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

void BM_List(benchmark::State& state, const char* folder) {
  const std::string path = tree().root + "/home/" + folder;
  for (auto _ : state) {
    ChunkQueue queue;
    writeFtpListing(&tree().account, path.c_str(), 0, &queue);
    benchmark::DoNotOptimize(queue.total);
  }
}
BENCHMARK_CAPTURE(BM_List, files_only, "files")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_List, files_and_links, "mixed")->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ornix

BENCHMARK_MAIN();
