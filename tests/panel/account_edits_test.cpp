// The panel's removals keep the model whole: lists stay linked and counted,
// a removed path takes exactly the tree nodes that led only to it, and the
// home folder cannot be removed as a path.
#include "panel/account_edits.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "foundation/path_permissions.h"

namespace ornix {
namespace {

// The tree's nodes as "name" with "*" for an entry and "{...}" for children.
std::string nodes(const PathTreeNode& node) {
  std::string text;
  // Visits the children in their next-link order and recurses into each one, so the text follows
  // the tree depth-first; for "/a" and "/a/b" both entered it reads "a*{b*}".
  for (const PathTreeNode* child = node.children.first; child; child = child->next) {
    if (!text.empty()) text += ",";
    text += child->name + (child->entry ? "*" : "");
    // Braces appear only when a child's own children count is nonzero, so a leaf shows just its
    // name and mark.
    if (child->children.count) text += "{" + nodes(*child) + "}";
  }
  return text;
}

// The entry list in order as "path=flags" (hex).
std::string entries(const PathPermissionTree& tree) {
  std::string text;
  int counted = 0;
  // The comma expression bumps counted once per linked entry, so after the loop it is the number
  // of entries reachable from first.
  for (const PathPermissionEntry* e = tree.entries.first; e; e = e->next, ++counted) {
    char flags[16];
    // Flags print as lowercase hex with no prefix, so 0x44 shows as "44", as the expected strings
    // are written.
    std::snprintf(flags, sizeof flags, "%x", e->flags);
    text += (text.empty() ? "" : " ") + e->path + "=" + flags;
  }
  EXPECT_EQ(counted, tree.entries.count) << "the count follows the links";
  return text;
}

using Paths = std::vector<std::pair<const char*, uint32_t>>;

// Adds the paths in the order given, passing each one's full strlen as its length; the expected
// entry lists show entries kept in that order.
void fill(PathPermissionTree* tree, const Paths& paths) {
  for (const auto& [path, flags] : paths) setPathPermissions(tree, path, static_cast<int>(strlen(path)), flags);
}

// The order of the case list matters only within a case; each case builds its own tree.
TEST(RemovePathPermissionsTest, RemovesTheEntryAndOnlyTheNodesThatLedToIt) {
  // Each case gives the paths to add, the path removed, the expected result (0 when an entry went,
  // 1 when nothing matched) and the tree and list afterwards. With "/a/b" and "/a/x", removing
  // "/a/b" drops node b but keeps a, because x still hangs from it: "a{x*}". With "/a" and "/a/b",
  // removing "/a" only clears a's mark, since b still needs the node.
  struct Case {
    Paths paths;
    const char* removed;
    int result;
    const char* nodesAfter;
    const char* entriesAfter;
  } cases[] = {
      {{{"/data", 0x44}, {"/data/in", 0x66}}, "/data/in", 0, "data*", "/data=44"},
      {{{"/a/b/c", 0x44}}, "/a/b/c", 0, "", ""},
      {{{"/a/b", 0x44}, {"/a/x", 0x66}}, "/a/b", 0, "a{x*}", "/a/x=66"},
      {{{"/a", 0x44}, {"/a/b", 0x66}}, "/a", 0, "a{b*}", "/a/b=66"},
      {{{"/a", 0x44}, {"/a/b/c", 0x66}}, "/a/b/c", 0, "a*", "/a=44"},
      {{{"/", 0x44}, {"/x", 0x66}}, "/", 0, "x*", "/x=66"},
      {{{"/a/b", 0x44}, {"/a/b/c", 0x66}, {"/a/b/d", 0x11}}, "/a/b", 0, "a{b{c*,d*}}", "/a/b/c=66 /a/b/d=11"},
      // Nothing to remove: the tree stays as it was.
      {{{"/data", 0x44}}, "/none", 1, "data*", "/data=44"},
      {{{"/a/b", 0x44}}, "/a", 1, "a{b*}", "/a/b=44"},
      {{{"/a/b", 0x44}}, "/a/b/c", 1, "a{b*}", "/a/b=44"},
      // Folders of another case are other folders, as the tree keeps them.
      {{{"/data", 0x44}}, "/DATA", 1, "data*", "/data=44"},
      {{{"/data", 0x44}, {"/Data", 0x66}}, "/Data", 0, "data*", "/data=44"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.removed);
    // A fresh tree per case keeps one case's removals out of the next.
    PathPermissionTree tree;
    fill(&tree, c.paths);
    EXPECT_EQ(removePathPermissions(&tree, c.removed, static_cast<int>(strlen(c.removed))), c.result);
    EXPECT_EQ(nodes(tree.root), c.nodesAfter);
    EXPECT_EQ(entries(tree), c.entriesAfter);
    // A removal may drop the index cache (-1) but must never leave it sized for the old count.
    EXPECT_TRUE(tree.entries.cacheCount == -1 || tree.entries.cacheCount == tree.entries.count);
  }
}

TEST(RemovePathPermissionsTest, RemovedFoldersLeaveNoTraceForLookups) {
  PathPermissionTree tree;
  fill(&tree, {{"/data", 0x44}, {"/data/in", 0x66}});
  // 8 is the length of "/data/in".
  ASSERT_EQ(removePathPermissions(&tree, "/data/in", 8), 0);
  // The lookup falls back to the flags of the nearest listed parent, so no node for "in" may keep
  // flags of its own.
  EXPECT_EQ(lookupPathPermissions(8, &tree, "/data/in"), 0x44u) << "inherited from /data again";
  // A path given with its length: only those characters count.
  ASSERT_EQ(removePathPermissions(&tree, "/dataXYZ", 5), 0);
  EXPECT_EQ(nodes(tree.root), "");
  // A zero length and a null tree are both refused with 1.
  EXPECT_EQ(removePathPermissions(&tree, "/data", 0), 1);
  EXPECT_EQ(removePathPermissions(nullptr, "/data", 5), 1);
}

// Each test gets an account "ann" with home "/home/ann" and one extra path "/srv/x" at 0x66; the
// expected lists show the home entry with flags 44.
class AccountPathTest : public testing::Test {
 protected:
  void SetUp() override {
    fillAccount(&account_, "ann", "/home/ann", "", kNewFolderPermissions);
    addAccountPath(&account_, "/srv/x", 0x66);
  }
  Account account_;
};

// All cases run on the same account in turn, so only the last one, which really removes "/srv/x",
// may change the list; the earlier ones must leave it whole.
TEST_F(AccountPathTest, HomeFolderIsRefusedInAnySpellingThatNamesIt) {
  struct Case {
    const char* path;
    int result;
    const char* entriesAfter;
  } cases[] = {
      {"/home/ann", 1, "/home/ann=44 /srv/x=66"},
      {"/home/ann/", 1, "/home/ann=44 /srv/x=66"},
      {"\\home\\ann", 1, "/home/ann=44 /srv/x=66"},
      {"//home//ann//", 1, "/home/ann=44 /srv/x=66"},
      {"/HOME/ann", 0, "/home/ann=44 /srv/x=66"},  // another folder, not listed: nothing to do
      {"/srv/none", 0, "/home/ann=44 /srv/x=66"},
      {"\\srv\\x\\", 0, "/home/ann=44"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(removeAccountPath(&account_, c.path), c.result);
    EXPECT_EQ(entries(account_.tree), c.entriesAfter);
    // No attempt, refused or not, touches the stored home string.
    EXPECT_STREQ(account_.home, "/home/ann");
  }
}

// The new home is stored with forward slashes and no trailing separator. The old home's entry
// goes, but its nodes stay because "/home/ann/sub" lies beneath them. The new entry and its nodes
// are appended after the existing ones.
TEST_F(AccountPathTest, SetHomePathMovesTheHomeEntryAndKeepsTheRest) {
  addAccountPath(&account_, "/home/ann/sub", 0x66);
  EXPECT_EQ(setHomePath(&account_, "\\new\\home\\", kNewFolderPermissions), 0);
  EXPECT_STREQ(account_.home, "/new/home");
  EXPECT_EQ(entries(account_.tree), "/srv/x=66 /home/ann/sub=66 /new/home=44");
  EXPECT_EQ(nodes(account_.tree.root), "home{ann{sub*}},srv{x*},new{home*}");

  // A folder already listed keeps its place and gets the home flags.
  EXPECT_EQ(setHomePath(&account_, "/srv/x", kNewFolderPermissions), 0);
  EXPECT_EQ(entries(account_.tree), "/srv/x=44 /home/ann/sub=66");
  EXPECT_EQ(nodes(account_.tree.root), "home{ann{sub*}},srv{x*}");
}

TEST_F(AccountPathTest, LongHomePathIsCutOnACharacterBoundary) {
  std::string path = "/";
  // One slash and 200 two-byte characters make 401 bytes.
  for (int i = 0; i < 200; ++i) path += "\xC3\xA9";  // 401 bytes; byte 390 splits a character
  EXPECT_EQ(setHomePath(&account_, path.c_str(), kNewFolderPermissions), 0);
  // The 389 bytes kept are the slash and 194 whole characters; the 195th would need bytes 390 and
  // 391, so it is dropped whole rather than halved.
  EXPECT_EQ(strlen(account_.home), 389u);
  EXPECT_EQ(std::string(account_.home), path.substr(0, 389));
  // The home entry is keyed by the cut path, not by the path as given.
  EXPECT_EQ(entries(account_.tree), "/srv/x=66 " + path.substr(0, 389) + "=44");
}

// Reads the list forward through next and backward through prev, building the second text by
// prepending, and requires both to match, so a removal that mends only one direction fails.
std::string names(const ListForm<Account>& list) {
  std::string text;
  for (const Account* a = list.first; a; a = a->next) text += (text.empty() ? "" : " ") + std::string(a->name);
  std::string backwards;
  for (const Account* a = list.last; a; a = a->prev) backwards = std::string(a->name) + (backwards.empty() ? "" : " ") + backwards;
  EXPECT_EQ(text, backwards) << "both links agree";
  return text;
}

class DomainAccountsTest : public testing::Test {
 protected:
  // A master domain holding ann, bob and cid, and a slave domain pointed at it that has no
  // accounts of its own.
  void SetUp() override {
    master_ = addDomain(&root_, "master", 1, "", 21, ProtocolFtp);
    slave_ = addDomain(&root_, "slave", 1, "", 22, ProtocolSsh);
    slave_->isSlave = 1;
    slave_->master = master_;
    for (const char* name : {"ann", "bob", "cid"}) addAccount(master_, name, "", "/home/x", kNewFolderPermissions);
  }
  DomainRoot root_;
  Domain* master_ = nullptr;
  Domain* slave_ = nullptr;
};

TEST_F(DomainAccountsTest, RemovingAnAccountKeepsTheListWholeForEveryPosition) {
  struct Case {
    const char* removed;
    const char* left;
  } cases[] = {{"bob", "ann cid"}, {"ann", "cid"}, {"cid", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.removed);
    // Asking for the last index builds the index cache, so each removal has to be seen dropping it
    // (cacheCount -1 afterwards).
    ASSERT_NE(itemAt(&master_->accounts, master_->accounts.count - 1), nullptr);  // builds the cache
    EXPECT_EQ(removeAccount(&master_->accounts, findAccount(master_, c.removed)), 0);
    EXPECT_EQ(names(master_->accounts), c.left);
    EXPECT_EQ(master_->accounts.cacheCount, -1);
    EXPECT_EQ(findAccount(master_, c.removed), nullptr);
    // Every index below the new count must still resolve through the rebuilt lookup.
    for (int i = 0; i < getAccountCount(master_); ++i) EXPECT_NE(getAccountAt(master_, i), nullptr);
  }
  // Removing the last account must clear both ends of the list.
  EXPECT_EQ(master_->accounts.first, nullptr);
  EXPECT_EQ(master_->accounts.last, nullptr);
}

TEST_F(DomainAccountsTest, RemovalOfNothingOrOfAStrangersAccountChangesNothing) {
  Account* bob = findAccount(master_, "bob");
  // A null account and an account that the given list does not hold are both refused with 1, and
  // neither list changes.
  EXPECT_EQ(removeAccount(&master_->accounts, nullptr), 1);
  // The slave's own list does not hold the master's accounts it shows.
  EXPECT_EQ(removeAccount(&slave_->accounts, bob), 1);
  EXPECT_EQ(names(master_->accounts), "ann bob cid");
  EXPECT_EQ(slave_->accounts.count, 0);

  // Two trees with the same path give a node and an entry that look alike but belong to another
  // list; removing them from the wrong tree must return 1 and leave both trees intact.
  PathPermissionTree tree, other;
  fill(&tree, {{"/a", 0x44}});
  fill(&other, {{"/a", 0x44}});
  EXPECT_EQ(removeTreeNode(&tree.root, nullptr), 1);
  EXPECT_EQ(removeTreeNode(&tree.root, other.root.children.first), 1);
  EXPECT_EQ(removePermissionEntry(&tree.entries, nullptr), 1);
  EXPECT_EQ(removePermissionEntry(&tree.entries, other.entries.first), 1);
  EXPECT_EQ(entries(tree), "/a=44");
  EXPECT_EQ(entries(other), "/a=44");
}

TEST_F(DomainAccountsTest, SlavesCountAndShowTheirMastersAccounts) {
  // A chain of two slaves: third points to slave, which points to master.
  Domain* slaveOfSlave = addDomain(&root_, "third", 1, "", 23, ProtocolTelnet);
  slaveOfSlave->isSlave = 1;
  slaveOfSlave->master = slave_;
  // An account in the slave's own list is not counted, because count and index resolve through the
  // chain to the master's list.
  addAccount(slave_, "own", "", "/home/own", kNewFolderPermissions);  // never shown through the master walk
  for (Domain* domain : {master_, slave_, slaveOfSlave}) {
    SCOPED_TRACE(domain->name);
    EXPECT_EQ(getAccountCount(domain), 3);
    EXPECT_STREQ(getAccountAt(domain, 0)->name, "ann");
    EXPECT_STREQ(getAccountAt(domain, 2)->name, "cid");
    // Indices past the end and below zero both give null, and so does a null domain.
    EXPECT_EQ(getAccountAt(domain, 3), nullptr);
    EXPECT_EQ(getAccountAt(domain, -1), nullptr);
  }
  EXPECT_EQ(getAccountCount(nullptr), 0);
  EXPECT_EQ(getAccountAt(nullptr, 0), nullptr);
}

TEST_F(DomainAccountsTest, ItemAtRebuildsTheCacheAfterEveryChange) {
  ListForm<Account>* list = &master_->accounts;
  // Out-of-range indices are refused before any cache is built; the first valid lookup then sizes
  // the cache to 3.
  EXPECT_EQ(itemAt(list, -1), nullptr);
  EXPECT_EQ(itemAt(list, 3), nullptr);
  EXPECT_STREQ(itemAt(list, 1)->name, "bob");
  EXPECT_EQ(list->cacheCount, 3);
  // After a removal the cache is rebuilt on the next lookup, so index 1 moves from bob to cid.
  removeAccount(list, itemAt(list, 0));
  EXPECT_STREQ(itemAt(list, 1)->name, "cid") << "not the stale cache";
  EXPECT_EQ(list->cacheCount, 2);
  // Added accounts go to the end of the list, so "dan" lands at index 2 after ann's removal.
  addAccount(master_, "dan", "", "/home/dan", kNewFolderPermissions);
  EXPECT_STREQ(itemAt(list, 2)->name, "dan");
  EXPECT_EQ(itemAt(static_cast<ListForm<Account>*>(nullptr), 0), nullptr);
}

}  // namespace
}  // namespace ornix
