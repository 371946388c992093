// The configured-path rule's names while root changes them: checks on several threads at
// once, and where inotify cannot watch the folders the names lie in, a walk at every check
// that the server's log tells once.
#include "server/paths/configured_paths.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "foundation/buffered_file.h"
#include "foundation/config_model.h"
#include "foundation/log_writer.h"
#include "foundation/path_permissions.h"
#include "tests/foundation/temp_folder.h"

namespace ornix {
namespace {

namespace fs = std::filesystem;

// Takes every descriptor left (the soft limit lowered to a few above those open) until it
// goes, so inotify_init1 fails with EMFILE.
class DescriptorsTaken {
 public:
  DescriptorsTaken() {
    getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit low = saved_;
    const int probe = ::dup(0);
    low.rlim_cur = static_cast<rlim_t>(probe + 8);
    ::close(probe);
    setrlimit(RLIMIT_NOFILE, &low);
    for (int fd; (fd = ::dup(0)) >= 0;) taken_.push_back(fd);
  }
  ~DescriptorsTaken() {
    for (int fd : taken_) ::close(fd);
    setrlimit(RLIMIT_NOFILE, &saved_);
  }

 private:
  rlimit saved_{};
  std::vector<int> taken_;
};

class ConfiguredPathsTest : public test::TempFolderTest {
 protected:
  void SetUp() override {
    TempFolderTest::SetUp();
    root_ = fs::canonical(folder_).string();
    for (const char* folder : {"carol", "data/v1", "data/v2"}) fs::create_directories(at(folder));
    fs::create_directory_symlink(at("data/v1"), at("carol/current"));
    Domain* domain = addDomain(&served_, "main", 1, "", 21, ProtocolFtp);
    carol_ = addAccount(domain, "carol", "", at("carol").c_str(), 0x77);
    addAccountPath(carol_, at("carol/current").c_str(), PermFileRead | PermFolderList);
    initBufferedFile(&log_, at("ornixd.log").c_str());
    ASSERT_EQ(openFile(&log_, FileModeAppend), 0);
    beginLogging(&log_);
  }
  void TearDown() override {
    setConfiguredPathRoot(nullptr);
    endLogging();
    closeFile(&log_);
    releaseBufferedFile(&log_);
    TempFolderTest::TearDown();
  }
  std::string at(const std::string& relative) const { return root_ + "/" + relative; }
  void pointCurrentAt(const char* target) {
    fs::remove(at("carol/current"));
    fs::create_directory_symlink(at(target), at("carol/current"));
  }
  std::string logText() {
    std::ifstream in(at("ornixd.log"), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::string root_;
  DomainRoot served_;
  Account* carol_ = nullptr;
  BufferedFile log_;
};

// Walks run on the checking threads, beside checks that use the last walk: whichever ends
// where, a name a configured path keeps passing through stays kept, and one it never meets
// stays free, while root keeps repointing another configured link.
TEST_F(ConfiguredPathsTest, ChecksOnManyThreadsWhileRootRepointsALink) {
  fs::create_directories(at("data/free"));
  fs::create_directory_symlink(at("data/v2"), at("carol/other"));
  addAccountPath(carol_, at("carol/other").c_str(), PermFileRead | PermFolderList);
  setConfiguredPathRoot(&served_);
  constexpr int kThreads = 4;
  constexpr int kChecks = 300;
  std::vector<std::thread> checkers;
  for (int t = 0; t < kThreads; ++t) {
    checkers.emplace_back([this] {
      for (int i = 0; i < kChecks; ++i) {
        EXPECT_FALSE(mayChangeEntry(carol_, at("data/v1").c_str()));
        EXPECT_TRUE(mayChangeEntry(carol_, at("data/free").c_str()));
      }
    });
  }
  for (int i = 0; i < kChecks; ++i) {
    fs::remove(at("carol/other"));
    fs::create_directory_symlink(at(i % 2 ? "data/v2" : "data/v3"), at("carol/other"));
  }
  for (std::thread& checker : checkers) checker.join();
  // Where root left it, and where it no longer leads.
  EXPECT_FALSE(mayChangeEntry(carol_, at("data/v2").c_str()));
  EXPECT_TRUE(mayChangeEntry(carol_, at("data/v3").c_str()));
}

TEST_F(ConfiguredPathsTest, WithoutInotifyEveryCheckWalksAndTheLogSaysSoOnce) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' first check of a type's pointer opens a pipe, which fails while every
  // descriptor is taken, and is reported as a bad pointer.
  GTEST_SKIP() << "the sanitizers need descriptors this test takes away";
#endif
  setConfiguredPathRoot(&served_);
  struct Check {
    const char* current;  // where root points the configured link first
    const char* kept;     // the name the configured path now passes through
    const char* free;     // the one it left
  };
  {
    DescriptorsTaken taken;
    for (const Check& c : {Check{"data/v1", "data/v1", "data/v2"}, Check{"data/v2", "data/v2", "data/v1"},
                           Check{"data/v1", "data/v1", "data/v2"}}) {
      SCOPED_TRACE(c.current);
      pointCurrentAt(c.current);
      EXPECT_FALSE(mayChangeEntry(carol_, at(c.kept).c_str()));
      EXPECT_FALSE(mayChangeEntry(carol_, at("carol/current").c_str()));
      EXPECT_TRUE(mayChangeEntry(carol_, at(c.free).c_str()));
    }
  }
  // Watched again: a change is still seen.
  EXPECT_FALSE(mayChangeEntry(carol_, at("data/v1").c_str()));
  pointCurrentAt("data/v2");
  EXPECT_FALSE(mayChangeEntry(carol_, at("data/v2").c_str()));
  EXPECT_TRUE(mayChangeEntry(carol_, at("data/v1").c_str()));

  const std::string text = logText();
  const std::string line = "WARN: Folders of configured paths cannot be watched (" + std::string(strerror(EMFILE)) +
                           "): their names are walked again at every delete, rename and folder removal\r\n";
  const size_t first = text.find(line);
  EXPECT_NE(first, std::string::npos) << text;
  EXPECT_EQ(text.find(line, first + 1), std::string::npos) << text;

  // A new registration says it again, once.
  setConfiguredPathRoot(&served_);
  {
    DescriptorsTaken taken;
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(mayChangeEntry(carol_, at("data/v2").c_str()));
  }
  const std::string after = logText();
  EXPECT_NE(after.find(line, first + 1), std::string::npos) << after;
  EXPECT_EQ(after.find(line, after.find(line, first + 1) + 1), std::string::npos) << after;
}

}  // namespace
}  // namespace ornix
