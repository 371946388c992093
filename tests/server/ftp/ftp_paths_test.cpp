// Client paths and what they may reach, the file operations behind RNTO, DELE and RMD,
// PORT arguments, LIST/NLST lines and MDTM times.
#include "server/ftp/ftp_paths.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "foundation/config_model.h"
#include "foundation/path_permissions.h"
#include "foundation/windows_accounts.h"
#include "platform/file.h"
#include "platform/no_follow_path.h"

namespace ornix {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kFiveGiB = 5ULL << 30;

std::string drain(ChunkQueue* queue) {
  std::string bytes(static_cast<size_t>(queue->total), '\0');
  bytes.resize(static_cast<size_t>(takeQueueBytes(queue, bytes.data(), queue->total)));
  return bytes;
}

void writeText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  ASSERT_TRUE(out.good()) << path;
}

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A temporary folder named by its real path (the permission lookups see real paths).
class TempTree : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (fs::temp_directory_path() / "ornix-ftp-paths-XXXXXX").string();
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    root_ = fs::canonical(templ).string();
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  std::string at(const std::string& relative) const { return root_ + "/" + relative; }
  std::string root_;
};

// ---- client paths --------------------------------------------------------------------------

TEST(ClientPaths, ViewStripsTheHomeOnlyAtASeparator) {
  struct Case {
    const char* home;
    const char* path;
    const char* view;
  };
  const Case cases[] = {
      {"/srv/home", "/srv/home", "/"},
      {"/srv/home", "/srv/home/Sub", "/Sub"},
      {"/srv/home", "/srv/home/a/b/", "/a/b"},
      {"/srv/home", "\\srv\\home\\a", "/a"},
      {"/srv/home/", "/srv/home/a", "/a"},
      {"/srv/home", "/srv/homework/x", "/srv/homework/x"},
      {"/srv/home", "/srv/Home/x", "/srv/Home/x"},
      {"/srv/home", "/etc", "/etc"},
      {"", "/srv/home/a", "/srv/home/a"},
      {"/", "/a", "/a"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(clientViewPath(c.home, c.path), c.view) << c.home << " + " << c.path;
  }
}

TEST(ClientPaths, ResolutionStepByStepNeverLeavesTheHome) {
  const char* home = "/srv/home";
  struct Case {
    const char* current;
    const char* text;
    const char* resolved;  // null: refused
  };
  const Case cases[] = {
      {"/srv/home/sub", "x", "/srv/home/sub/x"},
      {"/srv/home/sub", "/x", "/srv/home/x"},
      {"/srv/home/sub", "   /x", "/srv/home/x"},
      {"/srv/home/sub", "\\x\\y", "/srv/home/x/y"},
      {"/srv/home/sub", "//x//", "/srv/home/x"},
      {"/srv/home/sub", "./x/.", "/srv/home/sub/x"},
      {"/srv/home/sub", "", "/srv/home/sub"},
      {"/srv/home/sub", "/", "/srv/home"},
      {"/srv/home/sub", "..", "/srv/home"},
      {"/srv/home/sub", "../x", "/srv/home/x"},
      {"/srv/home/sub", "..\\x", "/srv/home/x"},
      {"/srv/home/sub", "a/../b", "/srv/home/sub/b"},
      {"/srv/home/sub", "/rp/a/../a/b", "/srv/home/rp/a/b"},
      {"/srv/home/sub", "/..", "/srv/home"},
      {"/srv/home/sub", "/x/../..", "/srv/home"},
      {"/srv/home/sub", "../../../etc/passwd", "/srv/home/etc/passwd"},
      {"/srv/home/a/b/c", "../../..", "/srv/home"},
      {"/srv/home/a/b/c", "../../../..", "/srv/home"},
      {"/srv/home/a/b/c", "../../../../x", "/srv/home/x"},
      {"/srv/home/a/b/c", "../f.txt", "/srv/home/a/b/f.txt"},
      {"/srv/home/a/b/c", "..\\..\\..\\..\\..\\etc", "/srv/home/etc"},
      // Names that merely hold dots are names.
      {"/srv/home/sub", "a..b", "/srv/home/sub/a..b"},
      {"/srv/home/sub", "...", "/srv/home/sub/..."},
      {"/srv/home/sub", "dots/Wait... what.txt", "/srv/home/sub/dots/Wait... what.txt"},
      {"/srv/home/sub", "/..x/.x./x..", "/srv/home/..x/.x./x.."},
      {"/srv/home/sub", "C:/data", "/srv/home/sub/C:/data"},
      {"/srv/home/sub", "/C:/data", nullptr},
      {"/srv/home/sub", "\\D:\\data", nullptr},
      // A current folder outside the home (never the case for a session) is the top.
      {"/srv", "..", "/srv"},
      {"/srv/homework", "../home/x", "/srv/homework/home/x"},
      {"", "..", "/srv/home"},
  };
  for (const Case& c : cases) {
    std::string resolved = "stale";
    int result = resolveClientPath(home, c.text, c.current, &resolved);
    if (c.resolved) {
      EXPECT_EQ(result, 0) << c.current << " + " << c.text;
      EXPECT_EQ(resolved, c.resolved) << c.current << " + " << c.text;
    } else {
      EXPECT_EQ(result, 1) << c.text;
      EXPECT_EQ(resolved, "") << c.text;
    }
  }
  std::string resolved;
  EXPECT_EQ(resolveClientPath("/", "../..", "/a", &resolved), 0);
  EXPECT_EQ(resolved, "/");
  EXPECT_EQ(resolveClientPath("/", "../b", "/a", &resolved), 0);
  EXPECT_EQ(resolved, "/b");

  const char* current = "/srv/home/sub";
  // The result must fit a session folder field, whatever the client sends.
  std::string fits(kFtpPathMax - strlen(current) - 1, 'a');
  EXPECT_EQ(resolveClientPath(home, fits.c_str(), current, &resolved), 0);
  EXPECT_EQ(resolved.size(), kFtpPathMax);
  char field[kFtpPathMax + 1];
  EXPECT_TRUE(copyPathField(field, sizeof field, resolved));
  EXPECT_FALSE(copyPathField(field, sizeof field - 1, resolved));
  std::string tooLong = fits + "b";
  EXPECT_EQ(resolveClientPath(home, tooLong.c_str(), current, &resolved), 1);
  EXPECT_EQ(resolved, "");
}

class RealPaths : public TempTree {
 protected:
  void SetUp() override {
    TempTree::SetUp();
    home_ = at("home");
    fs::create_directories(home_ + "/sub");
    fs::create_directories(at("shared"));
    fs::create_directories(at("homework"));
    writeText(home_ + "/a.txt", "a");
    fs::create_symlink("/etc", home_ + "/etc");
    fs::create_symlink(at("shared"), home_ + "/shared");
    fs::create_symlink(at("homework"), home_ + "/work");
    fs::create_symlink(at("nowhere/file"), home_ + "/dangling");
    fs::create_symlink("loop", home_ + "/loop");
    fs::create_symlink("shared", home_ + "/chain");  // a link to a link
    fillAccount(&account_, "bob", home_.c_str(), "", 0x77);
    addAccountPath(&account_, at("shared").c_str(), PermFileRead | PermFolderList);
  }
  std::string home_;
  Account account_;
};

TEST_F(RealPaths, LinksGetTheFlagsOfWhereTheyPoint) {
  struct Case {
    std::string path;
    int mode;
    uint32_t flags;
    std::string real;  // empty: cannot be resolved
  };
  const Case cases[] = {
      {home_ + "/a.txt", RealPathFollow, 0x77, home_ + "/a.txt"},
      {home_ + "/etc", RealPathFollow, 0, "/etc"},
      {home_ + "/etc/passwd", RealPathFollow, 0, "/etc/passwd"},
      {home_ + "/etc/new.txt", RealPathFollow, 0, "/etc/new.txt"},
      {home_ + "/shared", RealPathFollow, 0x44, at("shared")},
      {home_ + "/work/x", RealPathFollow, 0, at("homework/x")},
      {home_ + "/new.txt", RealPathFollow, 0x77, home_ + "/new.txt"},
      {home_ + "/new/deeper", RealPathFollow, 0x77, home_ + "/new/deeper"},
      {home_ + "/*.txt", RealPathFollow, 0x77, home_ + "/*.txt"},
      // A dangling link is never followed to create what it names.
      {home_ + "/dangling", RealPathFollow, 0, ""},
      {home_ + "/a.txt/x", RealPathFollow, 0, ""},
      {home_ + "/dangling/x", RealPathFollow, 0, ""},
      {home_ + "/loop", RealPathFollow, 0, ""},
      {home_ + "/loop/x", RealPathFollow, 0, ""},
      {home_ + "/chain/x", RealPathFollow, 0x44, at("shared/x")},
      {home_ + "/sub/../sub/./new", RealPathFollow, 0x77, home_ + "/sub/new"},
      // Acting on the entry itself: the link is the object, in the folder that holds it.
      {home_ + "/etc", RealPathEntry, 0x77, home_ + "/etc"},
      {home_ + "/dangling", RealPathEntry, 0x77, home_ + "/dangling"},
      {home_ + "/shared/x", RealPathEntry, 0x44, at("shared/x")},
      {"relative/x", RealPathFollow, 0, ""},
  };
  for (const Case& c : cases) {
    std::string real = "stale";
    EXPECT_EQ(getRealPathPermissions(&account_, c.path.c_str(), c.mode, &real), c.flags) << c.path;
    EXPECT_EQ(real, c.real) << c.path;
  }
}

// Checked, then swapped for a link to a folder outside before the action (as a local
// user who may write the home can do): no operation on the checked real path acts
// through the link, and the folder outside stays as it was. Swapped back, each works;
// a link to a folder the account may use is resolved first and works too.
TEST_F(RealPaths, AFolderSwappedForALinkAfterTheCheckIsNeverActedThrough) {
  const std::string d = home_ + "/d";
  fs::create_directories(at("secret"));
  fs::create_directories(d);
  for (const char* name : {"f.txt", "gone.txt", "r.txt"}) {
    writeText(at("secret/") + name, "secret");
    writeText(d + "/" + name, "mine");
  }
  std::string real;
  ASSERT_EQ(getRealPathPermissions(&account_, (d + "/f.txt").c_str(), RealPathFollow, &real), 0x77u);
  ASSERT_EQ(real, d + "/f.txt");

  struct Operation {
    const char* name;
    std::function<bool()> acts;  // true when it did what it was asked
  };
  const Operation operations[] = {
      {"stat", [&] { struct stat st; return statRealPath(real.c_str(), RealPathFollow, &account_, &st); }},
      {"find", [&] { FtpFoundEntry e; return findPathEntry(real.c_str(), RealPathFollow, &e, &account_) == 0; }},
      {"read", [&] { return plat::Descriptor(openRealFile(real.c_str(), O_RDONLY, &account_)).valid(); }},
      {"write", [&] {
         return plat::Descriptor(openRealFile((d + "/new.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, &account_))
             .valid();
       }},
      {"list", [&] { return openRealFolder(d.c_str(), &account_).valid(); }},
      {"time", [&] { return setRealPathWriteTime(real.c_str(), 1000000000, &account_); }},
      {"delete", [&] { return deletePath((d + "/gone.txt").c_str(), &account_) == 0; }},
      {"mkdir", [&] { return makeFolderPath((d + "/made").c_str(), &account_) == 0; }},
      {"rename", [&] { return renamePath((d + "/r.txt").c_str(), (d + "/moved.txt").c_str(), &account_) == 0; }},
  };
  auto secretState = [&] {
    std::string state;
    for (const auto& entry : fs::directory_iterator(at("secret")))
      state += entry.path().filename().string() + "=" + readText(entry.path().string()) + "@" +
               std::to_string(fs::last_write_time(entry.path()).time_since_epoch().count()) + ";";
    return state;
  };
  const std::string before = secretState();
  fs::rename(d, home_ + "/d-real");
  fs::create_directory_symlink(at("secret"), d);
  for (const Operation& op : operations) EXPECT_FALSE(op.acts()) << op.name << " went through the link";
  EXPECT_EQ(secretState(), before);

  fs::remove(d);
  fs::rename(home_ + "/d-real", d);
  for (const Operation& op : operations) EXPECT_TRUE(op.acts()) << op.name;
  EXPECT_TRUE(fs::is_directory(d + "/made"));
  EXPECT_TRUE(fs::exists(d + "/moved.txt"));
  EXPECT_FALSE(fs::exists(d + "/gone.txt"));

  writeText(at("shared/s.txt"), "shared");
  ASSERT_EQ(getRealPathPermissions(&account_, (home_ + "/chain/s.txt").c_str(), RealPathFollow, &real), 0x44u);
  EXPECT_TRUE(plat::Descriptor(openRealFile(real.c_str(), O_RDONLY, &account_)).valid());
}

TEST_F(RealPaths, FoldersConfiguredThroughALinkKeepTheirFlags) {
  if (geteuid() != 0) GTEST_SKIP() << "only root's links carry a configured folder's rights";
  fs::create_symlink(home_, at("home-link"));
  Account viaLink;
  fillAccount(&viaLink, "carol", at("home-link").c_str(), "", 0x77);
  addAccountPath(&viaLink, at("home-link/sub").c_str(), PermFileRead | PermFolderList);
  std::string real;
  EXPECT_EQ(getRealPathPermissions(&viaLink, at("home-link/a.txt").c_str(), RealPathFollow, &real), 0x77u);
  EXPECT_EQ(real, home_ + "/a.txt");
  EXPECT_EQ(getRealPathPermissions(&viaLink, (home_ + "/new").c_str(), RealPathFollow, &real), 0x77u);
  EXPECT_EQ(getRealPathPermissions(&viaLink, at("home-link/sub/x").c_str(), RealPathFollow, &real), 0x44u);
  EXPECT_EQ(getRealPathPermissions(&viaLink, at("home-link/etc").c_str(), RealPathFollow, &real), 0u);
  EXPECT_EQ(getRealPathPermissions(&viaLink, at("homework").c_str(), RealPathFollow, &real), 0u);
  // The read-only sub-folder lies below the home by its real path as well.
  EXPECT_EQ(checkTreeBelow(&viaLink, home_.c_str(), PermFolderDelete), 0);
}

TEST_F(RealPaths, TreeBelowIsCheckedEntryByEntry) {
  addAccountPath(&account_, (home_ + "/sub/locked").c_str(), PermFileRead | PermFolderList);
  addAccountPath(&account_, (home_ + "/sub2").c_str(), PermFileRead);
  struct Case {
    std::string path;
    uint32_t mask;
    int allowed;
  };
  const Case cases[] = {
      {home_, PermFolderDelete, 0},
      {home_ + "/sub", PermFolderDelete, 0},
      {home_ + "/sub", PermFileDelete | PermFolderDelete | PermFileRead, 1},
      {home_ + "/sub/locked", PermFolderDelete, 1},  // only what lies strictly below counts
      {home_ + "/su", PermFolderDelete, 1},          // "sub" is not below "su"
      {home_ + "/a.txt", PermFolderDelete, 1},
      {"/", PermFolderDelete, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(checkTreeBelow(&account_, c.path.c_str(), c.mask), c.allowed) << c.path << " " << c.mask;
  }
  EXPECT_EQ(checkTreeBelow(nullptr, home_.c_str(), 0xFF), 0);
}

// Configured folders beside folders of another local user (the shell uid of an account,
// which owns the account's home) and folders only root may change, with links of both.
class ConfiguredLinks : public TempTree {
 protected:
  static constexpr uid_t kOtherUid = 54331;  // owns no other file
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "links of root and of another user need root";
    TempTree::SetUp();
    for (const char* folder : {"secret", "data", "home/real/inc", "home/up", "sealed", "group", "sticky"})
      fs::create_directories(at(folder));
    writeText(at("secret/canary.txt"), "secret");
    writeText(at("data/file.txt"), "data");
    fs::permissions(at("secret"), fs::perms::owner_all);
    fs::permissions(at("sealed"), fs::perms(0755));
    fs::permissions(at("group"), fs::perms(0775));
    fs::permissions(at("sticky"), fs::perms(01777));
    link(at("secret"), "home/pub", kOtherUid);      // the shell's mv pub pub.old && ln -s ... pub
    link(at("secret"), "home/rootlink", 0);         // root's, but in a folder the other user may change
    link(at("data"), "sealed/docs", 0);
    link("../data", "sealed/relative", 0);
    link(at("data"), "sealed/theirs", kOtherUid);
    link(at("home/rootlink"), "sealed/through", 0);  // root's link on to one the other user could swap
    link(at("nowhere"), "sealed/dangling", 0);
    link(at("data"), "group/link", 0);
    link(at("data"), "sticky/link", 0);
    ASSERT_EQ(chown(at("home").c_str(), kOtherUid, kOtherUid), 0);
    fs::permissions(at("home"), fs::perms::owner_all);
    ASSERT_EQ(chown(at("home/up").c_str(), kOtherUid, kOtherUid), 0);
  }
  void link(const std::string& target, const std::string& at_, uid_t owner) {
    fs::create_symlink(target, at(at_));
    ASSERT_EQ(lchown(at(at_).c_str(), owner, owner), 0);
  }
};

TEST_F(ConfiguredLinks, AConfiguredFolderFollowsOnlyLinksThatOnlyRootCouldHavePut) {
  struct Case {
    const char* configured;  // a folder configured read-only beside the home's full rights
    const char* request;
    uint32_t flags;
    const char* real;
  };
  const Case cases[] = {
      {"home/pub", "home/pub/canary.txt", 0, "secret/canary.txt"},
      {"home/rootlink", "home/rootlink/canary.txt", 0, "secret/canary.txt"},
      {"sealed/theirs", "sealed/theirs/file.txt", 0, "data/file.txt"},
      {"sealed/through", "sealed/through/canary.txt", 0, "secret/canary.txt"},
      {"group/link", "group/link/file.txt", 0, "data/file.txt"},
      {"sealed/dangling", "sealed/dangling", 0, ""},
      // Links only root could have made or moved keep carrying the folder's rights.
      {"sealed/docs", "sealed/docs/file.txt", 0x44, "data/file.txt"},
      {"sealed/docs", "sealed/docs/new/x", 0x44, "data/new/x"},
      {"sealed/docs/new/deeper", "data/new/deeper/x", 0x44, "data/new/deeper/x"},
      {"sealed/relative", "sealed/relative/file.txt", 0x44, "data/file.txt"},
      {"sticky/link", "sticky/link/file.txt", 0x44, "data/file.txt"},
      // No link at all: the folder named, also below another user's folder, and yet to be made.
      {"home/real", "home/real/inc/x", 0x44, "home/real/inc/x"},
      {"home/real/new/deeper", "home/real/new/deeper/x", 0x44, "home/real/new/deeper/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.configured);
    Account account;
    fillAccount(&account, "bob", at("home").c_str(), "", 0x77);
    addAccountPath(&account, at(c.configured).c_str(), PermFileRead | PermFolderList);
    std::string real;
    EXPECT_EQ(getRealPathPermissions(&account, at(c.request).c_str(), RealPathFollow, &real), c.flags);
    EXPECT_EQ(real, *c.real ? at(c.real) : "");
  }
}

// Whatever the server moves keeps root as its owner, so a rename never puts anything on a
// configured folder's path or on a folder above one.
TEST_F(ConfiguredLinks, RenamesNeverPutAnythingOnAConfiguredFolder) {
  Account account;
  fillAccount(&account, "bob", at("home").c_str(), "", 0x77);
  addAccountPath(&account, at("home/up/inc").c_str(), 0x77);
  addAccountPath(&account, at("sealed/docs/in").c_str(), 0x77);
  struct Case {
    const char* to;
    int result;
  };
  const Case cases[] = {
      {"home/up/inc", 1},     // the account removed it first: its path is free
      {"home/up", 1},         // above one
      {"data/in", 1},         // by its real path, through root's link
      {"data/in2", 0},
      {"home/moved", 0},
      {"home/real/moved", 0},
  };
  fs::remove(at("home/up"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.to);
    EXPECT_EQ(renamePath(at("home/rootlink").c_str(), at(c.to).c_str(), &account), c.result);
    if (c.result == 0) {
      EXPECT_EQ(renamePath(at(c.to).c_str(), at("home/rootlink").c_str(), &account), 0);
    }
  }
  EXPECT_TRUE(fs::is_symlink(at("home/rootlink")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(at("home/up"))));
  // Without an account (the server's own moves) the path is free to take.
  EXPECT_EQ(renamePath(at("home/rootlink").c_str(), at("home/up").c_str()), 0);
}

// Root's home for carol (full rights) holding root's links: a dangling one and a chain,
// each configured read-only, links to a root-only folder, and the anonymous account's
// entry, reached from its own home through root's link. carol's file work runs as root:
// no move of hers may change where any configured path leads, and what root set up
// keeps reading with its own rights.
TEST_F(TempTree, AnAccountsMovesNeverRedirectAConfiguredPath) {
  if (geteuid() != 0) GTEST_SKIP() << "root's links and a root-only folder need root";
  for (const char* folder : {"secret", "pubdata", "carol/data", "carol/data2/v2", "carol/stuff", "carol/mine/sub",
                             "anon", "home-real"})
    fs::create_directories(at(folder));
  fs::permissions(at("secret"), fs::perms::owner_all);
  for (const char* file : {"secret/canary.txt", "pubdata/f.txt", "carol/data2/v2/f.txt", "carol/mine/own.txt"})
    writeText(at(file), file);
  fs::create_symlink("data/next", at("carol/dl"));
  fs::create_symlink("current", at("carol/data2/cur"));  // unused by any configured path
  fs::create_symlink("v2", at("carol/data2/current"));
  fs::create_symlink("data2/current", at("carol/rel"));
  fs::create_symlink(at("secret"), at("carol/www"));
  fs::create_symlink(at("secret"), at("carol/stuff/next"));
  fs::create_symlink(at("pubdata"), at("carol/pub"));
  fs::create_symlink(at("pubdata"), at("carol/anonpub"));
  fs::create_symlink(at("carol"), at("anon/pub2"));
  fs::create_symlink(at("home-real"), at("erin"));
  const uint32_t readOnly = PermFileRead | PermFolderList;
  DomainRoot root;
  Domain* domain = addDomain(&root, "main", 1, "", 21, ProtocolFtp);
  Account* carol = addAccount(domain, "carol", "", at("carol").c_str(), 0x77);
  for (const char* path : {"carol/dl", "carol/rel", "carol/pub"}) addAccountPath(carol, at(path).c_str(), readOnly);
  Account* anonymous = getAnonymousAccount(domain);
  fillAccount(anonymous, "", at("anon").c_str(), "", readOnly);
  addAccountPath(anonymous, at("anon/pub2/anonpub").c_str(), readOnly);
  Account* erin = addAccount(domain, "erin", "", at("erin").c_str(), 0x77);
  setConfiguredPathRoot(&root);

  struct Move {
    const char* what;
    Account* account;
    const char* from;  // removed when to is null
    const char* to;
    int result;
  };
  const Move moves[] = {
      {"onto a dangling link's target", carol, "carol/www", "carol/data/next", 1},
      {"the folder above a dangling link's target", carol, "carol/data", nullptr, 1},
      {"a folder onto a dangling link's target", carol, "carol/stuff", "carol/data/next", 1},
      {"a chain's middle step away", carol, "carol/data2/current", "carol/data2/old", 1},
      {"a chain's last step away", carol, "carol/data2/v2", "carol/data2/v3", 1},
      {"the folder of a chain", carol, "carol/data2", "carol/data3", 1},
      {"root's link configured in the home", carol, "carol/pub", "carol/pub.old", 1},
      {"root's link configured in the home", carol, "carol/pub", nullptr, 1},
      {"another account's entry away", carol, "carol/anonpub", "carol/gone", 1},
      {"another account's entry", carol, "carol/anonpub", nullptr, 1},
      {"the home", carol, "carol", "carol-moved", 1},
      {"the home's link", erin, "erin", nullptr, 1},
      {"the home's link", erin, "erin", "home-real/x", 1},
      {"the home behind its link", erin, "home-real", nullptr, 1},
      // The account's own files and folders, and root's links no configured path meets.
      {"own file", carol, "carol/mine/own.txt", "carol/mine/renamed.txt", 0},
      {"own file", carol, "carol/mine/renamed.txt", nullptr, 0},
      {"own folder", carol, "carol/mine/sub", "carol/data/sub", 0},
      {"own folder", carol, "carol/data/sub", nullptr, 0},
      {"a link no configured path meets", carol, "carol/www", "carol/www2", 0},
      {"a link no configured path meets", carol, "carol/data2/cur", nullptr, 0},
  };
  for (const Move& m : moves) {
    SCOPED_TRACE(std::string(m.what) + ": " + m.from + (m.to ? std::string(" -> ") + m.to : " removed"));
    EXPECT_EQ(m.to ? renamePath(at(m.from).c_str(), at(m.to).c_str(), m.account)
                   : deletePath(at(m.from).c_str(), m.account),
              m.result);
  }
  EXPECT_FALSE(mayChangeEntry(erin, root_.c_str()));  // a folder above the home
  EXPECT_FALSE(mayChangeEntry(carol, "/"));
  // A system account's file work runs as its own user, whose rights the kernel checks: only its
  // home is kept from it.
  Account system;
  fillAccount(&system, "sam", at("erin").c_str(), "", 0);
  system.logonToken = std::make_unique<WindowsToken>();
  for (const char* home : {"erin", "home-real"}) EXPECT_FALSE(mayChangeEntry(&system, at(home).c_str())) << home;
  EXPECT_TRUE(mayChangeEntry(&system, at("carol/pub").c_str()));
  // The server's own work is not limited.
  EXPECT_TRUE(mayChangeEntry(nullptr, at("carol/pub").c_str()));

  // Root makes the dangling link's target later: it reads with the link's configured rights.
  fs::create_directories(at("carol/data/next"));
  writeText(at("carol/data/next/f.txt"), "root's");
  struct Read {
    const Account* account;
    const char* path;
    uint32_t flags;
    const char* real;
  };
  const Read reads[] = {
      {carol, "carol/dl/f.txt", readOnly, "carol/data/next/f.txt"},
      {carol, "carol/rel/f.txt", readOnly, "carol/data2/v2/f.txt"},
      {carol, "carol/pub/f.txt", readOnly, "pubdata/f.txt"},
      {carol, "carol/www2/canary.txt", 0, "secret/canary.txt"},
      {anonymous, "anon/pub2/anonpub/f.txt", readOnly, "pubdata/f.txt"},
      {erin, "erin/new.txt", 0x77, "home-real/new.txt"},
  };
  for (const Read& r : reads) {
    SCOPED_TRACE(r.path);
    std::string real;
    EXPECT_EQ(getRealPathPermissions(r.account, at(r.path).c_str(), RealPathFollow, &real), r.flags);
    EXPECT_EQ(real, at(r.real));
  }
  EXPECT_EQ(readText(at("secret/canary.txt")), "secret/canary.txt");
  // Root points the chain elsewhere: the names it passes through now are kept, the old end is free.
  fs::create_directories(at("carol/data2/v4"));
  fs::remove(at("carol/data2/current"));
  fs::create_symlink("v4", at("carol/data2/current"));
  EXPECT_EQ(renamePath(at("carol/data2/v4").c_str(), at("carol/data2/v5").c_str(), carol), 1);
  EXPECT_EQ(renamePath(at("carol/data2/v2").c_str(), at("carol/data2/v3").c_str(), carol), 0);
  setConfiguredPathRoot(nullptr);
  // Unregistered, carol's own configured paths still hold; the anonymous account's entry is free.
  EXPECT_FALSE(mayChangeEntry(carol, at("carol/data2/current").c_str()));
  EXPECT_TRUE(mayChangeEntry(carol, at("carol/anonpub").c_str()));
}

// ---- entries and file operations --------------------------------------------------------------

// A real path names one entry: "*" and "?" are characters of its names, never a pattern.
TEST_F(TempTree, FindPathEntryTakesNamesAsTheyAreAndNoLink) {
  fs::create_directories(at("d/inner"));
  writeText(at("d/a?b"), "ten bytes!");
  writeText(at("d/a0b"), "1");
  writeText(at("d/a.txt"), "a");
  int fd = open(at("d/big.bin").c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, static_cast<off_t>(kFiveGiB)), 0);
  close(fd);
  fs::create_symlink(at("d/inner"), at("d/link"));

  FtpFoundEntry entry;
  ASSERT_EQ(findPathEntry(at("d/a?b").c_str(), RealPathFollow, &entry), 0);
  EXPECT_EQ(entry.name, "a?b");
  EXPECT_EQ(entry.size, 10u);
  ASSERT_EQ(findPathEntry(at("d/big.bin").c_str(), RealPathFollow, &entry), 0);
  EXPECT_EQ(entry.size, kFiveGiB);
  EXPECT_FALSE(entry.isFolder);
  EXPECT_NE(entry.lastWriteTime, 0u);
  // A real path names no link: one found where the object should be came after the check.
  EXPECT_EQ(findPathEntry(at("d/link").c_str(), RealPathFollow, &entry), 1);
  EXPECT_EQ(findPathEntry(at("d/link/x").c_str(), RealPathFollow, &entry), 1);
  ASSERT_EQ(findPathEntry(at("d/link").c_str(), RealPathEntry, &entry), 0);
  EXPECT_TRUE(entry.isLink);
  EXPECT_FALSE(entry.isFolder);
  for (const char* name : {"d/*.txt", "d/?.txt", "d/l*", "d/missing", "*/a.txt"})
    EXPECT_EQ(findPathEntry(at(name).c_str(), RealPathFollow, &entry), 1) << name;
}

TEST_F(TempTree, RenameNeverReplaces) {
  writeText(at("a"), "A");
  writeText(at("c"), "C");
  fs::create_directories(at("folder/in"));
  EXPECT_EQ(renamePath(at("a").c_str(), at("b").c_str()), 0);
  EXPECT_FALSE(fs::exists(at("a")));
  EXPECT_EQ(renamePath(at("b").c_str(), at("c").c_str()), 1);
  EXPECT_TRUE(fs::exists(at("b")));
  std::ifstream kept(at("c"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "C");
  EXPECT_EQ(renamePath(at("folder").c_str(), at("moved").c_str()), 0);
  EXPECT_TRUE(fs::exists(at("moved/in")));
  EXPECT_EQ(renamePath(at("moved").c_str(), at("b").c_str()), 1);
  EXPECT_EQ(renamePath(at("missing").c_str(), at("x").c_str()), 1);
  EXPECT_EQ(renamePath(at("*").c_str(), at("x").c_str()), 1);
  EXPECT_EQ(renamePath(at("b").c_str(), at("x?").c_str()), 1);
}

TEST_F(TempTree, FolderDeleteTakesOnlyAnEmptyFolderAndNeverFollowsLinks) {
  fs::create_directories(at("outside/keep"));
  writeText(at("outside/keep/file"), "precious");
  fs::create_directories(at("full/a/b"));
  writeText(at("full/a/b/f"), "x");
  fs::create_directories(at("holds-a-link"));
  fs::create_symlink(at("outside"), at("holds-a-link/linked-folder"));
  fs::create_directories(at("empty"));
  fs::create_symlink(at("outside"), at("top-link"));

  // A folder that holds anything, even only a link or an empty folder, stays whole.
  for (const char* folder : {"full", "full/a", "holds-a-link"}) {
    EXPECT_EQ(deletePath(at(folder).c_str()), 1) << folder;
  }
  EXPECT_EQ(readText(at("full/a/b/f")), "x");
  EXPECT_TRUE(fs::is_symlink(at("holds-a-link/linked-folder")));
  EXPECT_EQ(deletePath(at("empty").c_str()), 0);
  EXPECT_FALSE(fs::exists(at("empty")));
  // A link named directly goes as a link.
  EXPECT_EQ(deletePath(at("top-link").c_str()), 0);
  EXPECT_FALSE(fs::exists(fs::symlink_status(at("top-link"))));
  EXPECT_EQ(readText(at("outside/keep/file")), "precious");
  EXPECT_EQ(deletePath(at("missing").c_str()), 1);
  EXPECT_EQ(deletePath("/"), 1);
}

// "*" and "?" are characters of the name deleted, in a folder's name too: only that entry goes.
TEST_F(TempTree, DeleteTakesWildcardsAsPartOfTheName) {
  fs::create_directories(at("f"));
  fs::create_directories(at("x*"));
  fs::create_directories(at("x0"));
  for (const char* name : {"f/*.txt", "f/a.txt", "f/b.txt", "x*/c.log", "x0/c.log"}) writeText(at(name), "");
  EXPECT_EQ(deletePath(at("f/*.txt").c_str()), 0);
  EXPECT_EQ(deletePath(at("f/*.txt").c_str()), 1);  // gone
  EXPECT_EQ(deletePath(at("f/?.txt").c_str()), 1);  // no such name
  EXPECT_EQ(deletePath(at("x*/c.log").c_str()), 0);
  EXPECT_EQ(deletePath(at("x?/c.log").c_str()), 1);
  EXPECT_TRUE(fs::exists(at("f/a.txt")));
  EXPECT_TRUE(fs::exists(at("f/b.txt")));
  EXPECT_FALSE(fs::exists(at("x*/c.log")));
  EXPECT_TRUE(fs::exists(at("x0/c.log")));
}

// Folders of long names and a pattern that matches only the last: the listing's reading
// and matching is spread over pieces (which make nothing, the listing still pending), and
// a SIZE, MDTM or DELE pattern that would look at too many names, or match them with too
// much work, at once is refused as such.
TEST_F(TempTree, PatternMatchingIsBoundedWork) {
  const std::string last = "z" + std::string(128, 'a') + "b";
  const std::string pattern = "*" + std::string(128, 'a') + "b";
  auto fill = [&](const std::string& folder, size_t count) {
    fs::create_directories(at(folder));
    for (size_t i = 0; i < count; ++i) {
      char number[32];
      std::snprintf(number, sizeof number, "%05zu", i);
      writeText(at(folder + "/") + std::string(250, 'a') + number, "");
    }
    writeText(at(folder + "/") + last, "");
  };
  fill("big", kFtpPatternNamesMax + 1000);
  fill("some", kFtpPatternNamesMax / 2 + 500);
  Account anonymous;
  fillAccount(&anonymous, "", root_.c_str(), "", PermFileRead | PermFolderList);

  FtpListing listing;
  ASSERT_EQ(prepareFtpListing(&anonymous, at("big/" + pattern).c_str(), 1, &listing, pattern.c_str()), 0);
  ChunkQueue queue;
  size_t pieces = 0, empty = 0;
  while (ftpListingPending(listing)) {
    ASSERT_LT(pieces, 2 * kFtpPatternNamesMax) << "a piece that makes nothing must still go on";
    if (nextFtpListingPiece(&listing, &queue) == 0) ++empty;
    ++pieces;
  }
  EXPECT_EQ(drain(&queue), last + "\r\n");
  EXPECT_GE(empty, kFtpPatternNamesMax / kFtpPatternPieceNames);
  ChunkQueue whole;
  ASSERT_EQ(writeFtpListing(&anonymous, at("big/" + pattern).c_str(), 1, &whole, pattern.c_str()), 0);
  EXPECT_EQ(drain(&whole), last + "\r\n");

  std::vector<FtpPatternMatch> matches;
  ASSERT_EQ(findPatternMatches(at("some/" + pattern).c_str(), &anonymous, &matches), 0);
  ASSERT_EQ(matches.size(), 1u);
  EXPECT_EQ(matches[0].name, last);
  EXPECT_EQ(patternMatchPath(at("some/" + pattern).c_str(), last), at("some/") + last);
  EXPECT_EQ(findPatternMatches(at("big/" + pattern).c_str(), &anonymous, &matches), 2);
  EXPECT_TRUE(matches.empty());
  // A piece of 200 characters searched for in every long name is more work than one command may do.
  EXPECT_EQ(findPatternMatches(at("some/*" + std::string(200, 'a') + "b*").c_str(), &anonymous, &matches), 2);
  EXPECT_EQ(findPatternMatches(at("s?me/*").c_str(), &anonymous, &matches), 1);
  EXPECT_EQ(findPatternMatches(at("missing/*").c_str(), &anonymous, &matches), 1);
}

// ---- PORT ---------------------------------------------------------------------------------------

TEST(PortArgument, StrictSixNumbers) {
  struct Case {
    const char* argument;
    const char* address;  // null: refused
    uint32_t port;
  };
  const Case cases[] = {
      {"10,0,0,1,4,1", "10.0.0.1", 1025},
      {"127,0,0,1,255,255", "127.0.0.1", 65535},
      {" 127,0,0,1,0,21 \r\n", "127.0.0.1", 21},
      {"127,000,0,01,0,21", "127.0.0.1", 21},
      {"127,0,0,1,0,0", nullptr, 0},
      {"10,0,0,1,4", nullptr, 0},
      {"10,0,0,1,4,1,7", nullptr, 0},
      {"10,0,0,1,4,", nullptr, 0},
      {"256,0,0,1,4,1", nullptr, 0},
      {"10,0,0,1,4,256", nullptr, 0},
      {"-1,0,0,1,4,1", nullptr, 0},
      {"10,0,0,1,4,1x", nullptr, 0},
      {"10,0,0,1,4, 1", nullptr, 0},
      {"0127,0,0,1,4,1", nullptr, 0},
      {"host,0,0,1,4,1", nullptr, 0},
      {"100,100,100,100,100,1000", nullptr, 0},   // 24 characters, but 1000 is no byte
      {"100,100,100,100,100,100 ", "100.100.100.100", 25700},
      {"", nullptr, 0},
  };
  for (const Case& c : cases) {
    char address[kPortAddressSize] = "stale";
    uint32_t port = 99;
    int result = parsePortArgument(c.argument, address, &port);
    EXPECT_EQ(result, c.address ? 0 : 1) << c.argument;
    EXPECT_STREQ(address, c.address ? c.address : "") << c.argument;
    EXPECT_EQ(port, c.port) << c.argument;
  }
  char address[kPortAddressSize];
  uint32_t port = 0;
  std::string longest(26, '1');
  EXPECT_EQ(parsePortArgument(longest.c_str(), address, &port), 1);
}

// ---- listings ------------------------------------------------------------------------------------

uint64_t fileTimeOf(const char* mdtm) {
  uint64_t time = 0;
  EXPECT_EQ(parseMdtmTime(mdtm, &time), 0) << mdtm;
  return time;
}

TEST(ListingLines, FormatTable) {
  struct Case {
    uint32_t flags;
    bool folder;
    const char* owner;
    uint64_t size;
    const char* time;
    const char* name;
    const char* line;
  };
  // As ls -l: the day right-aligned in two places, the time or the year in five; a folder
  // that may be read may be entered.
  const Case cases[] = {
      {0x77, false, "bob", 1234, "20240305090700", "a.txt",
       "-rw-rw-rw-   1 bob    bob     1234 Mar  5 09:07 a.txt\r\n"},
      {0x77, true, "bob", 0, "20241231235900", "sub", "drwxrwxrwx   1 bob    bob     0 Dec 31 23:59 sub\r\n"},
      {0x77, false, "bob", 7, "20191215033800", "old", "-rw-rw-rw-   1 bob    bob     7 Dec 15  2019 old\r\n"},
      {0x44, false, "ftp", 5368709120ULL, "20030105000000", "big.iso",
       "-r--r--r--   1 ftp    ftp     5368709120 Jan  5  2003 big.iso\r\n"},
      {0x44, true, "ftp", 4096, "19991009101010", "old", "dr-xr-xr-x   1 ftp    ftp     4096 Oct  9  1999 old\r\n"},
      {0x04, false, "x", 18446744073709551615ULL, "20240101000000", "max",
       "----------   1 x    x     18446744073709551615 Jan  1 00:00 max\r\n"},
      {0x10, false, "x", 2147483648ULL, "20240101000000", "2g", "--w--w--w-   1 x    x     2147483648 Jan  1 00:00 2g\r\n"},
      {0x80, false, "x", 1, "20240101000000", "m", "--w--w--w-   1 x    x     1 Jan  1 00:00 m\r\n"},
      {0x01, true, "x", 1, "20240101000000", "f", "drwxrwxrwx   1 x    x     1 Jan  1 00:00 f\r\n"},
  };
  for (const Case& c : cases) {
    std::string line = listingLine(listingPermissions(c.flags, c.folder), c.owner, c.size,
                                   listingDate(fileTimeOf(c.time), 2024), c.name);
    EXPECT_EQ(line, c.line);
  }
}

TEST_F(TempTree, ListingOfAFolderOrOneFile) {
  fs::create_directories(at("pub/sub"));
  writeText(at("pub/small"), "12345");
  int fd = open(at("pub/huge").c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, static_cast<off_t>(kFiveGiB)), 0);
  close(fd);
  fs::create_directories(at("elsewhere"));
  fs::create_symlink(at("elsewhere"), at("pub/etc"));
  writeText(at("pub/Wait... what.txt"), "dots");
  // The listed time is the modification time (what MDTM reports), not the time the
  // file came to be or its inode last changed.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1551778680, 0}};  // 2019-03-05 09:38 UTC
  ASSERT_EQ(utimensat(AT_FDCWD, at("pub/Wait... what.txt").c_str(), times, 0), 0);
  Account anonymous;
  fillAccount(&anonymous, "", at("pub").c_str(), "", PermFileRead | PermFolderList);
  ChunkQueue queue;

  EXPECT_EQ(writeFtpListing(&anonymous, at("pub").c_str(), 1, &queue), 0);
  EXPECT_EQ(drain(&queue), "Wait... what.txt\r\netc\r\nhuge\r\nsmall\r\nsub\r\n");

  EXPECT_EQ(writeFtpListing(&anonymous, at("pub").c_str(), 0, &queue), 0);
  std::string listing = drain(&queue);
  // Made now: the time of day, or the year when the UTC date already lies in another year.
  // etc leads where the account has no right: the link shows itself.
  const std::string date = "[A-Z][a-z]{2} [ 123][0-9] ([0-9]{2}:[0-9]{2}| [0-9]{4})";
  const std::regex expected("-r--r--r--   1 ftp    ftp     4 Mar  5  2019 Wait\\.\\.\\. what\\.txt\r\n"
                            "lrwxrwxrwx   1 ftp    ftp     [0-9]+ " + date + " etc\r\n" +
                            "-r--r--r--   1 ftp    ftp     5368709120 " + date + " huge\r\n" +
                            "-r--r--r--   1 ftp    ftp     5 " + date + " small\r\n" +
                            "dr-xr-xr-x   1 ftp    ftp     [0-9]+ " + date + " sub\r\n");
  EXPECT_TRUE(std::regex_match(listing, expected)) << listing;

  // A file is listed alone: by its name in LIST, as the client named it in NLST.
  EXPECT_EQ(writeFtpListing(&anonymous, at("pub/Wait... what.txt").c_str(), 0, &queue, "/Wait... what.txt"), 0);
  EXPECT_EQ(drain(&queue), "-r--r--r--   1 ftp    ftp     4 Mar  5  2019 Wait... what.txt\r\n");
  EXPECT_EQ(writeFtpListing(&anonymous, at("pub/small").c_str(), 1, &queue, "./small"), 0);
  EXPECT_EQ(drain(&queue), "./small\r\n");
  EXPECT_EQ(writeFtpListing(&anonymous, at("pub/small").c_str(), 1, &queue), 0);
  EXPECT_EQ(drain(&queue), "small\r\n");
  addAccountPath(&anonymous, at("pub/sub").c_str(), PermFileRead);
  writeText(at("pub/sub/hidden"), "x");
  // A pattern in the last step lists what matches it in that folder, files and folders
  // alike; NLST puts the folder before each name as the client named it.
  struct Pattern {
    const char* path;
    int namesOnly;
    const char* shown;
    std::string expected;  // a regular expression
  };
  const Pattern patterns[] = {
      {"pub/s*", 1, "s*", "small\r\nsub\r\n"},
      {"pub/s*", 1, "/s*", "/small\r\n/sub\r\n"},
      {"pub/?mall", 1, "..\\pub/?mall", "\\.\\.\\\\pub/small\r\n"},
      {"pub/s*", 0, "/s*",
       "-r--r--r--   1 ftp    ftp     5 " + date + " small\r\n" + "dr-xr-xr-x   1 ftp    ftp     [0-9]+ " + date +
           " sub\r\n"},
      {"pub/e*", 0, "e*", "lrwxrwxrwx   1 ftp    ftp     [0-9]+ " + date + " etc\r\n"},
      {"pub/*.none", 1, "*.none", ""},
      {"pub/sub/*", 1, "sub/*", ""},  // no listing right on that folder
      {"pub/s*/hidden", 1, "s*/hidden", ""},
      {"pub/s*/*", 1, "s*/*", ""},
  };
  for (const Pattern& p : patterns) {
    EXPECT_EQ(writeFtpListing(&anonymous, at(p.path).c_str(), p.namesOnly, &queue, p.shown), 0) << p.path;
    const std::string lines = drain(&queue);
    EXPECT_TRUE(std::regex_match(lines, std::regex(p.expected))) << p.path << " " << p.shown << ":\n" << lines;
  }

  // No listing right: an empty listing; a folder that is not there: nothing and 1.
  EXPECT_EQ(writeFtpListing(&anonymous, at("pub/sub").c_str(), 0, &queue), 0);
  EXPECT_EQ(writeFtpListing(&anonymous, at("pub/etc").c_str(), 0, &queue), 0);
  EXPECT_EQ(queue.total, 0);
  EXPECT_EQ(writeFtpListing(&anonymous, at("pub/missing").c_str(), 0, &queue), 1);
  EXPECT_EQ(queue.total, 0);
  // A file the account may neither read nor list is not shown either.
  addAccountPath(&anonymous, at("pub/sub").c_str(), PermFileWrite);
  EXPECT_EQ(writeFtpListing(&anonymous, at("pub/sub/hidden").c_str(), 0, &queue), 0);
  EXPECT_EQ(queue.total, 0);
}

// The lines of folder as a client should see them, made here from the file system: sorted
// names (those that match pattern), each with its own status, NLST's after shownFolder.
std::string expectedListing(const std::string& folder, uint32_t flags, const char* owner, bool namesOnly,
                            const char* pattern = "*", const std::string& shownFolder = "") {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder))
    if (fnmatch(pattern, entry.path().filename().c_str(), 0) == 0) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  const int year = plat::getLocalTime().year;
  std::string out;
  for (const std::string& name : names) {
    struct stat st;
    EXPECT_EQ(stat((folder + "/" + name).c_str(), &st), 0) << name;
    const uint64_t time = plat::unixToFileTime(st.st_mtim.tv_sec, static_cast<uint32_t>(st.st_mtim.tv_nsec));
    out += namesOnly ? shownFolder + name + "\r\n"
                     : listingLine(listingPermissions(flags, S_ISDIR(st.st_mode)), owner,
                                   static_cast<uint64_t>(st.st_size), listingDate(time, year), name.c_str());
  }
  return out;
}

// A listing is made a piece at a time: the pieces, each within its bound and ending at a
// line's end, add up to the whole listing; a folder is listed as it was when checked.
TEST_F(TempTree, ListingsAreMadeInBoundedPieces) {
  fs::create_directories(at("pub/empty"));
  fs::create_directories(at("pub/one"));
  fs::create_directories(at("pub/many/sub"));
  writeText(at("pub/one/only.txt"), "only");
  for (int i = 0; i < 3000; ++i) {
    // Names of many lengths, so lines of many lengths meet the pieces' ends.
    const std::string name = "f" + std::to_string(i) + std::string(static_cast<size_t>(i % 97), 'x');
    writeText(at("pub/many/") + name, std::string(static_cast<size_t>(i % 13), 'd'));
  }
  Account anonymous;
  const uint32_t flags = PermFileRead | PermFolderList;
  fillAccount(&anonymous, "", at("pub").c_str(), "", flags);
  struct Case {
    const char* path;
    int namesOnly;
    const char* shown;
    std::string expected;
    size_t minPieces;
  };
  const std::string onlyLine = expectedListing(at("pub/one"), flags, "ftp", false);
  const Case cases[] = {
      {"empty", 0, nullptr, "", 0},
      {"one", 0, nullptr, onlyLine, 1},
      {"many", 0, nullptr, expectedListing(at("pub/many"), flags, "ftp", false), 3},
      {"many", 1, nullptr, expectedListing(at("pub/many"), flags, "ftp", true), 1},
      {"one/only.txt", 0, nullptr, onlyLine, 1},
      {"one/only.txt", 1, "./one/only.txt", "./one/only.txt\r\n", 1},
      {"many/f1*", 0, "many/f1*", expectedListing(at("pub/many"), flags, "ftp", false, "f1*"), 2},
      {"many/f29?*", 1, "/many/f29?*", expectedListing(at("pub/many"), flags, "ftp", true, "f29?*", "/many/"), 1},
  };
  for (const Case& c : cases) {
    for (size_t limit : {kFtpListingPiece, size_t{1000}}) {
      SCOPED_TRACE(std::string(c.path) + (c.namesOnly ? " NLST" : " LIST") + " in pieces of " + std::to_string(limit));
      FtpListing listing;
      prepareFtpListing(&anonymous, at("pub/").append(c.path).c_str(), c.namesOnly, &listing, c.shown);
      ChunkQueue queue;
      std::string whole;
      size_t pieces = 0;
      while (ftpListingPending(listing)) {
        if (nextFtpListingPiece(&listing, &queue, limit) == 0) continue;  // a pattern's names read
        const std::string piece = drain(&queue);
        EXPECT_LE(piece.size(), limit);
        EXPECT_EQ(piece.substr(piece.size() - 2), "\r\n");
        whole += piece;
        ++pieces;
      }
      EXPECT_FALSE(ftpListingPending(listing));
      EXPECT_FALSE(listing.folder.valid()) << "a listing done keeps its folder open";
      EXPECT_EQ(whole, c.expected);
      EXPECT_GE(pieces, limit == kFtpListingPiece ? c.minPieces : c.expected.size() / limit);
      ChunkQueue all;
      writeFtpListing(&anonymous, at("pub/").append(c.path).c_str(), c.namesOnly, &all, c.shown);
      EXPECT_EQ(drain(&all), c.expected);
    }
  }

  // Checked, then swapped for a link to another folder: the lines are the checked folder's.
  fs::create_directories(at("other"));
  writeText(at("other/only.txt"), "a longer text");
  FtpListing listing;
  ASSERT_EQ(prepareFtpListing(&anonymous, at("pub/one").c_str(), 0, &listing), 0);
  fs::rename(at("pub/one"), at("pub/one-real"));
  fs::create_directory_symlink(at("other"), at("pub/one"));
  ChunkQueue queue;
  while (nextFtpListingPiece(&listing, &queue) > 0) {
  }
  EXPECT_EQ(drain(&queue), onlyLine);

  // Every entry a whole piece would look at is gone once the names were read: the piece
  // looks on to the ones still there rather than end the listing early.
  fs::create_directories(at("pub/gone"));
  const size_t total = 2 * kFtpListingPieceEntries + 5;
  std::vector<std::string> goneNames;
  for (size_t i = 0; i < total; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "n%05zu", i);
    goneNames.push_back(name);
    writeText(at("pub/gone/") + name, "");
  }
  FtpListing gone;
  ASSERT_EQ(prepareFtpListing(&anonymous, at("pub/gone").c_str(), 1, &gone), 0);
  ChunkQueue goneQueue;
  ASSERT_GT(nextFtpListingPiece(&gone, &goneQueue), 0);  // reads the names, lists the first entries
  std::string listed = drain(&goneQueue);
  for (size_t i = kFtpListingPieceEntries; i < 2 * kFtpListingPieceEntries; ++i)
    fs::remove(at("pub/gone/") + goneNames[i]);
  while (nextFtpListingPiece(&gone, &goneQueue) > 0) listed += drain(&goneQueue);
  std::string expected;
  for (size_t i = 0; i < total; ++i)
    if (i < kFtpListingPieceEntries || i >= 2 * kFtpListingPieceEntries) expected += goneNames[i] + "\r\n";
  EXPECT_EQ(listed, expected);
}

// NLST of a folder at rest (its status time old enough to trust) looks at few entries: it
// still lists what a look at each would, and leaves out an entry removed after the names
// were read.
TEST_F(TempTree, NlstOfAFolderAtRestListsWhatIsThere) {
  fs::create_directories(at("pub/rest/sub"));
  fs::create_directories(at("elsewhere"));
  fs::create_directory_symlink(at("elsewhere"), at("pub/rest/etc"));
  const size_t total = 2 * kFtpListingPieceEntries + 5;
  std::vector<std::string> names;
  for (size_t i = 0; i < total; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "n%05zu", total - 1 - i);  // made out of order
    names.insert(names.begin(), name);
    writeText(at("pub/rest/") + name, "");
  }
  struct stat folder;
  ASSERT_EQ(stat(at("pub/rest").c_str(), &folder), 0);
  while (plat::getSystemTimeAsFileTime() <
         plat::unixToFileTime(folder.st_ctim.tv_sec + kFtpSettledFolderSeconds + 1, 0))
    usleep(100000);
  Account anonymous;
  const uint32_t flags = PermFileRead | PermFolderList;
  fillAccount(&anonymous, "", at("pub").c_str(), "", flags);

  ChunkQueue all;
  ASSERT_EQ(writeFtpListing(&anonymous, at("pub/rest").c_str(), 1, &all), 0);
  EXPECT_EQ(drain(&all), expectedListing(at("pub/rest"), flags, "ftp", true));

  FtpListing listing;
  ASSERT_EQ(prepareFtpListing(&anonymous, at("pub/rest").c_str(), 1, &listing), 0);
  ChunkQueue queue;
  ASSERT_GT(nextFtpListingPiece(&listing, &queue), 0);
  std::string listed = drain(&queue);
  for (size_t i = kFtpListingPieceEntries; i < kFtpListingPieceEntries + 10; ++i)
    fs::remove(at("pub/rest/") + names[i]);
  while (nextFtpListingPiece(&listing, &queue) > 0) listed += drain(&queue);
  std::string expected;
  for (size_t i = 0; i < total; ++i)
    if (i < kFtpListingPieceEntries || i >= kFtpListingPieceEntries + 10) expected += names[i] + "\r\n";
  expected += "sub\r\n";
  EXPECT_EQ(listed, "etc\r\n" + expected);
}

// ---- MDTM ------------------------------------------------------------------------------------------

TEST(MdtmTimes, ParseFormatRoundTrip) {
  // 2004-01-05 09:07:03 UTC is 1073293623 seconds after 1970.
  EXPECT_EQ(fileTimeOf("20040105090703"), plat::unixToFileTime(1073293623, 0));
  EXPECT_EQ(fileTimeOf("20040105090703 a.txt"), plat::unixToFileTime(1073293623, 0));
  for (const char* text : {"20040105090703", "16010101000000", "19700101000000", "20000229235959", "20991231235959",
                           "21060207062816"}) {
    char formatted[kMdtmTextSize] = {};
    formatMdtmTime(fileTimeOf(text), formatted);
    EXPECT_STREQ(formatted, text);
  }
  for (const char* bad : {"", "2004", "2004010509070", "20041305090703", "20040230000000", "19000229000000",
                          "16001231235959", "20040105240000", "20040105096000", "20040105090760", "2004010509070x",
                          "20040005090703", "20040100090703", " 20040105090703"}) {
    uint64_t time = 77;
    EXPECT_EQ(parseMdtmTime(bad, &time), 1) << bad;
    EXPECT_EQ(time, 77u) << bad;
  }
}

}  // namespace
}  // namespace ornix
