/*
 * Tests the path-permission code: a PathPermissionTree maps folder paths to 32-bit flag sets,
 * setPathPermissions adds or replaces entries, and lookupPathPermissions walks a path's components
 * down the tree and returns the flags of the deepest entry reached. An account carries such a
 * tree, filled by fillAccount and addAccountPath and read through getPathPermissions. Further
 * tests cover the two path normalisers, dropLeadingChars, and createDirectoryPath, which a fixture
 * runs inside a fresh temporary folder that it removes afterwards.
 */
#include "foundation/path_permissions.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace ornix {
namespace {

// lookupPathPermissions takes the length first, then the tree and the text; the helper passes the
// whole string's length.
uint32_t lookup(const PathPermissionTree& tree, const std::string& path) {
  return lookupPathPermissions(static_cast<int>(path.size()), &tree, path.c_str());
}

// A failed ASSERT here records the failure but returns only from this helper; the calling test
// carries on.
void set(PathPermissionTree* tree, const std::string& path, uint32_t flags) {
  ASSERT_EQ(setPathPermissions(tree, path.c_str(), static_cast<int>(path.size()), flags), 0);
}

TEST(PathPermissions, DeepestEntryWinsAndUnknownComponentStops) {
  PathPermissionTree tree;
  set(&tree, "/data", 0x44);
  set(&tree, "/data/in", 0x66);
  set(&tree, "/srv", 0x40);
  set(&tree, "/srv/a/b", 0x77);
  // Runs of separators collapse and a trailing one is ignored; the walk stops at the first
  // component with no node and keeps the flags found so far; any exact "." or ".." component makes
  // the whole result 0, even after matching entries.
  const struct {
    const char* path;
    uint32_t flags;
  } cases[] = {
      {"/data", 0x44},
      {"/data/", 0x44},
      {"//data//in", 0x66},
      {"/data/in/x/y.txt", 0x66},   // below the deepest entry
      {"/data/out", 0x44},          // unknown component stops the walk
      {"/data/out/in", 0x44},       // an "in" further down is not /data/in
      {"/other", 0},
      {"/srv/a", 0x40},             // a node without entry keeps the folder above's flags
      {"/srv/a/c", 0x40},
      {"/srv/a/b/c", 0x77},
      {"/DATA", 0},                 // case matters: a differently cased sibling is another folder
      {"/data/IN", 0x44},
      {"", 0},
      {"/", 0},                     // the root carries no entry here
      {"///", 0},
      {"/data/in/..", 0},           // "." and ".." never borrow a folder's flags
      {"/data/in/../../etc/passwd", 0},
      {"/data/./in", 0},
      {"/data/in/.", 0},
      {"/data/in/...", 0x66},       // only exactly "." and ".." are special
      {"/data/in/..x", 0x66},
  };
  for (const auto& c : cases) EXPECT_EQ(lookup(tree, c.path), c.flags) << c.path;
  // Only the first length characters count.
  EXPECT_EQ(lookupPathPermissions(5, &tree, "/data/in"), 0x44u);
  // A zero or negative length gives 0 whatever the text.
  EXPECT_EQ(lookupPathPermissions(0, &tree, "/data"), 0u);
  EXPECT_EQ(lookupPathPermissions(-1, &tree, "/data"), 0u);
}

TEST(PathPermissions, SettingAgainReplacesTheEntry) {
  PathPermissionTree tree;
  set(&tree, "/data", 0x44);
  set(&tree, "/data/in", 0x66);
  set(&tree, "/data", 0x40);
  // Setting "/data" again only changes its flags: the count stays 2 and the entry keeps its place
  // ahead of "/data/in" in the entry list.
  EXPECT_EQ(tree.entries.count, 2);
  EXPECT_EQ(lookup(tree, "/data/x"), 0x40u);
  EXPECT_EQ(tree.entries.first->path, "/data");
  EXPECT_EQ(tree.entries.last->path, "/data/in");
  // "/data" and "/Data" are different folders.
  set(&tree, "/Data", 0x04);
  EXPECT_EQ(tree.entries.count, 3);
  EXPECT_EQ(lookup(tree, "/Data/x"), 0x04u);
  EXPECT_EQ(lookup(tree, "/data/x"), 0x40u);
  // A length of 0 makes the call return 1 and adds no entry.
  EXPECT_EQ(setPathPermissions(&tree, "/x", 0, 0x44), 1);
  EXPECT_EQ(tree.entries.count, 3);
}

TEST(PathPermissions, RootEntryCoversAbsolutePaths) {
  PathPermissionTree tree;
  set(&tree, "/", 0x44);
  set(&tree, "/home/ann", 0x77);
  // A root entry covers "/" itself and every absolute path without a deeper entry; ".." and empty
  // text still give 0.
  EXPECT_EQ(lookup(tree, "/"), 0x44u);
  EXPECT_EQ(lookup(tree, "/etc/hosts"), 0x44u);
  EXPECT_EQ(lookup(tree, "/home/ann/x"), 0x77u);
  EXPECT_EQ(lookup(tree, "/home/ann/../bob"), 0u);
  EXPECT_EQ(lookup(tree, ""), 0u);
}

TEST(PathPermissions, AccountWithoutTokenUsesItsTree) {
  Account account;
  // The home given with backslashes and a trailing separator is stored as "/home/ann", and the
  // home gets the flags passed here.
  fillAccount(&account, "ann", "\\home\\ann\\", "", 0x44);
  EXPECT_STREQ(account.home, "/home/ann");
  addAccountPath(&account, "/home/ann/up", 0x66);
  EXPECT_EQ(getPathPermissions(&account, "/home/ann/up/f"), 0x66u);
  EXPECT_EQ(getPathPermissions(&account, "/home/ann"), 0x44u);
  EXPECT_EQ(getPathPermissions(&account, "/home/bob"), 0u);
  // A null account gives 0.
  EXPECT_EQ(getPathPermissions(nullptr, "/home/ann"), 0u);
}

TEST(PathPermissions, NormalizeWindowsPath) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"/data/in/", "/data/in"},
      {"\\data\\in\\", "/data/in"},
      {"//server/share/", "/server/share"},     // no network paths: one leading "/"
      {"\\\\server\\share\\", "/server/share"},
      {"/a//b\\\\c/\\d", "/a/b/c/d"},
      {"data/in", "data/in"},                    // relative stays relative
      {"data\\", "data"},
      {"/", "/"},                                // the root stays
      {"///", "/"},
      {"  /a b/ c", "/a b/ c"},                  // blanks before the first separator go; inner ones stay
      {"/ a", "/ a"},
      {"   ", ""},
      {"  a", "a"},
      {"", ""},
      {"C:\\", "C:"},                            // no drive letters: just a name
  };
  for (const auto& c : cases) {
    char buffer[64];
    // The normaliser works in place, so each case gets a fresh copy; 64 bytes hold every input.
    strcpy(buffer, c.in);
    EXPECT_STREQ(normalizeWindowsPath(buffer), c.out) << '"' << c.in << '"';
  }
}

TEST(PathPermissions, NormalizeClientPath) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"a\\b//c/", "/a/b/c"},
      {"/", "/"},
      {"", ""},
      {"   ", "/"},
      {"a", "/a"},
      {"\\\\x\\", "/x"},
      {"//", "/"},
      {" /a b", "/a b"},
  };
  for (const auto& c : cases) {
    char buffer[64];
    // Unlike the Windows normaliser, a non-empty result always begins with "/", and all-blank
    // input becomes "/" rather than empty.
    strcpy(buffer, c.in);
    EXPECT_STREQ(normalizeClientPath(buffer), c.out) << '"' << c.in << '"';
  }
}

TEST(PathPermissions, DropLeadingChars) {
  const struct {
    // Text is shifted left by n; n of zero or below leaves it as it is, and n at or beyond its
    // length empties it.
    int n;
    const char* out;
  } cases[] = {{2, "cdef"}, {0, "abcdef"}, {-3, "abcdef"}, {5, "f"}, {6, ""}, {60, ""}};
  for (const auto& c : cases) {
    // Rebuilt for each case because dropLeadingChars changes it in place.
    char text[] = "abcdef";
    dropLeadingChars(text, c.n);
    EXPECT_STREQ(text, c.out) << c.n;
  }
}

class CreateDirectoryPath : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in pattern's own storage, so pattern then names the folder it
    // made.
    std::string pattern = ::testing::TempDir() + "ornix_mkpath_XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override {
    std::string command = "rm -rf '" + root_ + "'";
    ASSERT_EQ(system(command.c_str()), 0);
  }
  static bool isFolder(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }
  std::string root_;
};

TEST_F(CreateDirectoryPath, CreatesMissingFoldersParentsFirst) {
  // With "/a" already present, the call must make only b and c below it.
  ASSERT_EQ(mkdir((root_ + "/a").c_str(), 0755), 0);
  EXPECT_EQ(createDirectoryPath((root_ + "/a/b/c").c_str()), 0);
  EXPECT_TRUE(isFolder(root_ + "/a/b/c"));
  // Backslashes, doubled and trailing separators are read as one "/".
  EXPECT_EQ(createDirectoryPath((root_ + "\\x\\\\y\\").c_str()), 0);
  EXPECT_TRUE(isFolder(root_ + "/x/y"));
  // Everything existing already is success.
  EXPECT_EQ(createDirectoryPath((root_ + "/a/b/c").c_str()), 0);
  // The root and empty text have nothing to create and count as success.
  EXPECT_EQ(createDirectoryPath("/"), 0);
  EXPECT_EQ(createDirectoryPath(""), 0);
}

TEST_F(CreateDirectoryPath, FailsBelowAFileAndKeepsWhatItMade) {
  ASSERT_EQ(mkdir((root_ + "/p").c_str(), 0755), 0);
  FILE* f = fopen((root_ + "/p/file").c_str(), "w");
  ASSERT_NE(f, nullptr);
  fclose(f);
  // A regular file in the middle of the path makes creation fail with 1.
  EXPECT_EQ(createDirectoryPath((root_ + "/p/file/sub").c_str()), 1);
  // A name too long for the file system fails after its parents were made.
  std::string tooLong(300, 'n');
  EXPECT_EQ(createDirectoryPath((root_ + "/q/r/" + tooLong + "/s").c_str()), 1);
  // q and r are created before the long name fails, and they are not removed.
  EXPECT_TRUE(isFolder(root_ + "/q/r"));
}

TEST_F(CreateDirectoryPath, RelativePathsFromTheCurrentFolder) {
  char saved[4096];
  ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
  // Changes the whole process's working folder; it is restored before the checks so a failing
  // expectation does not leave later tests in a folder that TearDown deletes.
  ASSERT_EQ(chdir(root_.c_str()), 0);
  int result = createDirectoryPath("rel/one/two");
  ASSERT_EQ(chdir(saved), 0);
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(isFolder(root_ + "/rel/one/two"));
}

}  // namespace
}  // namespace ornix
