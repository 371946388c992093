// Opening real paths with no symbolic link followed, through openat2 and through the
// step-by-step walk used where the kernel lacks it.
#include "platform/no_follow_path.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace plat {
namespace {

namespace fs = std::filesystem;

constexpr mode_t kFile = S_IFREG, kFolder = S_IFDIR, kLink = S_IFLNK, kRefused = 0;

// A tree with a real folder, a link to it, a link to a file and a file, under the real
// path of a fresh temporary folder; each test runs once with openat2 and once walking.
class NoFollowPath : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "ornix_no_follow_XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = fs::canonical(pattern).string();
    fs::create_directories(at("real/inner"));
    std::ofstream(at("real/f.txt")) << "data";
    fs::create_directory_symlink(at("real"), at("link"));
    fs::create_symlink(at("real/f.txt"), at("real/file-link"));
    setOpenat2Allowed(GetParam());
  }
  void TearDown() override {
    setOpenat2Allowed(true);
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  std::string at(const std::string& relative) const { return root_ + "/" + relative; }

  // The kind of object fd is open on (S_IFMT bits), 0 when fd is -1.
  static mode_t kindOf(int fd) {
    Descriptor held(fd);
    struct stat st;
    return held.valid() && ::fstat(held.get(), &st) == 0 ? st.st_mode & S_IFMT : 0;
  }

  std::string root_;
};

TEST_P(NoFollowPath, OpensWhatHoldsNoLinkOnly) {
  struct Case {
    std::string path;
    int flags;
    mode_t kind;  // kRefused when the open fails
  };
  const Case cases[] = {
      {at("real/f.txt"), O_RDONLY, kFile},
      {at("real/inner"), O_RDONLY | O_DIRECTORY, kFolder},
      {"/", O_PATH, kFolder},
      {at("link/f.txt"), O_RDONLY, kRefused},  // a link on the way
      {at("link/inner"), O_PATH, kRefused},
      {at("link"), O_RDONLY | O_DIRECTORY, kRefused},  // a link at the end
      {at("real/file-link"), O_RDONLY, kRefused},
      {at("real/file-link"), O_PATH, kLink},  // O_PATH sees the link itself
      {at("real/missing"), O_RDONLY, kRefused},
      {at("real/../real/f.txt"), O_RDONLY, kRefused},  // a real path has no parent steps
      {"real/f.txt", O_RDONLY, kRefused},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kindOf(openNoFollow(c.path, c.flags)), c.kind) << c.path;
    EXPECT_EQ(holdsNoLink(c.path), c.kind == kFile || c.kind == kFolder) << c.path;
  }
  // Made where asked, but never through a link.
  EXPECT_EQ(kindOf(openNoFollow(at("real/new.txt"), O_WRONLY | O_CREAT | O_EXCL, 0600)), kFile);
  EXPECT_EQ(kindOf(openNoFollow(at("link/other.txt"), O_WRONLY | O_CREAT, 0600)), kRefused);
  EXPECT_FALSE(fs::exists(at("real/other.txt")));
}

TEST_P(NoFollowPath, ParentsAndMadeFolders) {
  std::string name;
  Descriptor parent(openParentNoFollow(at("real/f.txt"), &name));
  ASSERT_TRUE(parent.valid());
  EXPECT_EQ(name, "f.txt");
  struct stat st;
  EXPECT_EQ(::fstatat(parent.get(), name.c_str(), &st, 0), 0);
  // The last component may be anything, a link included; a link above it is refused.
  parent.reset(openParentNoFollow(at("real/file-link"), &name));
  EXPECT_TRUE(parent.valid());
  parent.reset(openParentNoFollow(at("link/f.txt"), &name));
  EXPECT_FALSE(parent.valid());
  parent.reset(openParentNoFollow("/", &name));
  EXPECT_FALSE(parent.valid());
  EXPECT_EQ(errno, EINVAL);

  EXPECT_EQ(kindOf(openFolderMaking(at("real/a/b/c"))), kFolder);
  EXPECT_TRUE(fs::is_directory(at("real/a/b/c")));
  EXPECT_EQ(kindOf(openFolderMaking(at("real/inner"))), kFolder);  // an existing folder counts
  EXPECT_EQ(kindOf(openFolderMaking(at("link/made"))), kRefused);  // never through a link
  EXPECT_EQ(kindOf(openFolderMaking(at("real/f.txt/made"))), kRefused);  // nor below a file
  EXPECT_EQ(kindOf(openFolderMaking(at("real/file-link"))), kRefused);
  EXPECT_FALSE(fs::exists(at("real/made")));
}

INSTANTIATE_TEST_SUITE_P(Openat2AndWalk, NoFollowPath, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Openat2" : "Walk";
                         });

}  // namespace
}  // namespace plat
