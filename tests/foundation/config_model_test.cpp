/*
 * Tests the in-memory configuration model. It covers domain creation with defaults, cutting texts
 * to fixed field sizes, account lookup that ignores case, slave domains reaching shared data
 * through their master chain, account path trees, and releasing domains and listener lists. Each
 * test builds in a DomainRoot owned by the fixture, and TearDown clears it, so tests need not free
 * what they add.
 */
#include "foundation/config_model.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "foundation/path_permissions.h"

namespace ornix {
namespace {

// Returns only the first chunk's text, or "" when the queue holds no chunk.
std::string firstLine(ChunkQueue* q) {
  return q->chunks.first ? std::string(q->chunks.first->data) : std::string();
}

class ConfigModel : public ::testing::Test {
 protected:
  void TearDown() override { clearDomains(&root_); }
  DomainRoot root_;
};

TEST_F(ConfigModel, NewDomainHasDefaultsAndTheRootsLogHook) {
  LogHook hook;
  root_.logHook = &hook;
  Domain* d = addDomain(&root_, "Main", 1, "127.0.0.1", 2121, ProtocolFtp);
  ASSERT_EQ(root_.domains.count, 1);
  EXPECT_STREQ(d->name, "Main");
  EXPECT_STREQ(d->listenAddress, "127.0.0.1");
  EXPECT_EQ(d->port, 2121u);
  EXPECT_EQ(d->protocol, ProtocolFtp);
  EXPECT_EQ(d->enabled, 1);
  // The domain copies the root's hook pointer when it is created.
  EXPECT_EQ(d->logHook, &hook);
  EXPECT_EQ(d->accountKind, AccountKindCustom);
  EXPECT_EQ(d->isSlave, 0);
  EXPECT_EQ(d->filterEnabled, 0);
  // A new domain starts with filter mode 1 and filtering off.
  EXPECT_EQ(d->filterMode, 1);
  const Account& anon = d->anonymous;
  EXPECT_STREQ(anon.name, "");
  EXPECT_EQ(anon.enabled, 0);
  // Anonymous access starts disabled, with a 900-second timeout and 20 connections.
  EXPECT_EQ(anon.timeout, 900u);
  EXPECT_EQ(anon.connectionLimit, 20u);
  EXPECT_EQ(anon.tree.inheritFlag, 1);
  EXPECT_EQ(anon.logonToken, nullptr);
}

TEST_F(ConfigModel, TextsAreCutToTheirFields) {
  std::string longText(500, 'x');
  Domain* d = addDomain(&root_, longText.c_str(), 1, longText.c_str(), 21, ProtocolFtp);
  // Domain texts are cut to 391 characters and account texts to 390.
  EXPECT_EQ(std::string(d->name), std::string(391, 'x'));
  EXPECT_EQ(std::string(d->listenAddress), std::string(391, 'x'));
  Account* a = addAccount(d, longText.c_str(), longText.c_str(), "/home", 0x44);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(std::string(a->name), std::string(390, 'x'));
  EXPECT_EQ(std::string(a->password), std::string(390, 'x'));
  // The cut name is the one compared: the same long name again is a duplicate.
  EXPECT_EQ(addAccount(d, (longText + "y").c_str(), "", "", 0), nullptr);
  KeyFileEntry* k = addKeyFile(d, KeyTypeSslKey, longText.c_str(), longText.c_str());
  EXPECT_EQ(std::string(k->path), std::string(390, 'x'));
  EXPECT_EQ(std::string(k->passPhrase), std::string(390, 'x'));
  // Block patterns are cut to the domain field size of 391.
  EXPECT_EQ(std::string(addBlockedAddress(d, longText.c_str())->pattern), std::string(391, 'x'));
}

TEST_F(ConfigModel, AccountNamesIgnoreCase) {
  Domain* d = addDomain(&root_, "D", 1, "", 21, ProtocolFtp);
  Account* ann = addAccount(d, "Ann", "", "/home/ann", 0x44);
  ASSERT_NE(ann, nullptr);
  EXPECT_EQ(findAccount(d, "ann"), ann);
  EXPECT_EQ(findAccount(d, "ANN"), ann);
  // Matching covers the whole name, so neither a longer name nor a prefix finds Ann.
  EXPECT_EQ(findAccount(d, "Anne"), nullptr);
  EXPECT_EQ(findAccount(d, "An"), nullptr);
  // A duplicate returns nullptr and leaves the first account untouched, home and path tree
  // included.
  EXPECT_EQ(addAccount(d, "aNN", "", "/elsewhere", 0x66), nullptr);
  EXPECT_EQ(d->accounts.count, 1);
  EXPECT_STREQ(ann->home, "/home/ann");
  // The only entry is the one for the home.
  EXPECT_EQ(ann->tree.entries.count, 1);
}

TEST_F(ConfigModel, SlaveChainReachesTheFirstMaster) {
  Domain* master = addDomain(&root_, "M", 1, "", 21, ProtocolFtp);
  Domain* slave = addDomain(&root_, "S", 1, "", 22, ProtocolSsh);
  Domain* slave2 = addDomain(&root_, "S2", 0, "127.0.0.1", 23, ProtocolTelnet);
  slave->isSlave = 1;
  slave->master = master;
  slave2->isSlave = 1;
  // Builds a chain of two slaves: slave2's master is slave, whose master is master.
  slave2->master = slave;
  setAccountKind(master, AccountKindWindows);
  addKeyFile(master, KeyTypeSshHost, "/k", "");
  // Nine bytes: "Welcome" and its CRLF.
  appendDomainMessage(master, "Welcome\r\n", 9);
  Account* ann = addAccount(master, "ann", "", "/home/ann", 0x44);
  for (Domain* d : {slave, slave2}) {
    EXPECT_EQ(masterDomain(d), master);
    EXPECT_EQ(getKeyFileList(d), &master->keyFiles);
    EXPECT_EQ(getDomainMessage(d), &master->message);
    EXPECT_EQ(getAnonymousAccount(d), &master->anonymous);
    EXPECT_EQ(getAccountKind(d), AccountKindWindows);
    EXPECT_EQ(getBlockList(d), &master->blockList);
    EXPECT_EQ(getAllowList(d), &master->allowList);
    EXPECT_EQ(getWindowsAccountList(d), &master->windowsAccounts);
    EXPECT_EQ(&getWindowsAccountLock(d), &master->windowsAccountsLock);
    EXPECT_EQ(findAccount(d, "ANN"), ann);
  }
  // The stored line carries no CRLF.
  EXPECT_EQ(firstLine(getDomainMessage(slave2)), "Welcome");
  // Own values stay the slave's own; adders act on the domain given.
  EXPECT_EQ(slave2->port, 23u);
  EXPECT_EQ(slave2->enabled, 0);
  // Adders act on the domain passed, so the slave gets its own account even though the master
  // already has "ann".
  EXPECT_NE(addAccount(slave, "ann", "", "", 0), nullptr);
  EXPECT_EQ(slave->accounts.count, 1);
  // Lookups still go to the master, so the slave's own account is never the one found.
  EXPECT_EQ(findAccount(slave, "ann"), ann);
}

TEST_F(ConfigModel, SystemAccountKindOnlyOnTheNtRoad) {
  Domain* d = addDomain(&root_, "D", 1, "", 21, ProtocolFtp);
  setAccountKind(d, AccountKindWindows);
  EXPECT_EQ(getAccountKind(d), AccountKindWindows);
  setenv("ORNIX_PLATFORM", "9x", 1);
  // With ORNIX_PLATFORM set to "9x", the Windows kind is replaced by the custom one.
  setAccountKind(d, AccountKindWindows);
  int onNine = getAccountKind(d);
  // The value is read before unsetting, so the variable is gone before any expectation and cannot
  // leak into later tests.
  unsetenv("ORNIX_PLATFORM");
  EXPECT_EQ(onNine, AccountKindCustom);
}

TEST_F(ConfigModel, FillAccountNormalisesTheHomeAndSetsItsFlags) {
  Account a;
  // Backslashes become slashes, doubled separators collapse, and the trailing one is dropped.
  fillAccount(&a, "bob", "\\srv//ftp\\bob/", "hash", 0x44);
  EXPECT_STREQ(a.home, "/srv/ftp/bob");
  ASSERT_EQ(a.tree.entries.count, 1);
  EXPECT_EQ(a.tree.entries.first->path, "/srv/ftp/bob");
  EXPECT_EQ(getPathPermissions(&a, "/srv/ftp/bob/file"), 0x44u);
  Account empty;
  // An empty home adds no tree entry.
  fillAccount(&empty, "x", "", "", 0x44);
  EXPECT_EQ(empty.tree.entries.count, 0);
  // A trailing slash is stripped here too, and the deeper entry overrides the home's flags below
  // it.
  addAccountPath(&a, "/srv/ftp/bob/in/", 0x66);
  EXPECT_EQ(a.tree.entries.last->path, "/srv/ftp/bob/in");
  EXPECT_EQ(getPathPermissions(&a, "/srv/ftp/bob/in/x"), 0x66u);
  // initAccount frees what the account held and restores the defaults.
  a.enabled = 1;
  a.timeout = 5;
  appendAccountMessage(&a, "hi", 2);
  initAccount(&a);
  EXPECT_STREQ(a.name, "");
  EXPECT_STREQ(a.home, "");
  EXPECT_EQ(a.enabled, 0);
  EXPECT_EQ(a.timeout, 900u);
  EXPECT_EQ(a.tree.entries.count, 0);
  EXPECT_EQ(a.tree.root.children.count, 0);
  EXPECT_EQ(a.message.total, 0);
}

TEST_F(ConfigModel, ReleaseDropsTheProfileBindingOnce) {
  // Each domain adds one reference on creation, which releaseDomain gives back.
  int before = userenvReferenceCount();
  Domain* d = addDomain(&root_, "D", 1, "", 21, ProtocolFtp);
  EXPECT_EQ(userenvReferenceCount(), before + 1);
  Account* w = appendAccount(&d->windowsAccounts);
  // Gives the Windows account a token, so releasing must free it along with the list.
  w->logonToken = std::make_unique<WindowsToken>();
  releaseDomain(d);
  EXPECT_EQ(userenvReferenceCount(), before);
  EXPECT_EQ(d->windowsAccounts.count, 0);
  // A released domain does not drop its reference a second time when it is deleted.
  clearDomains(&root_);  // deleting a released domain drops nothing more
  EXPECT_EQ(userenvReferenceCount(), before);
}

TEST(ListenerList, AppendAndClear) {
  ListenerList list;
  ListenerEntry* a = appendListenerEntry(&list);
  // A new entry starts plain, with empty address, port 0, and no domain, authentication or keys.
  EXPECT_EQ(a->kind, ConnectionModePlain);
  EXPECT_STREQ(a->address, "");
  EXPECT_EQ(a->port, 0u);
  EXPECT_EQ(a->domain, nullptr);
  EXPECT_EQ(a->sshAuth, nullptr);
  EXPECT_EQ(a->keyFiles.count, 0);
  ListenerEntry* b = appendListenerEntry(&list);
  // The second entry holds a key file, so clearing must free nested lists as well.
  appendKeyFileEntry(&b->keyFiles)->type = KeyTypeSshHost;
  EXPECT_EQ(list.first, a);
  EXPECT_EQ(list.last, b);
  EXPECT_EQ(a->next, b);
  clearListenerList(&list);
  EXPECT_EQ(list.first, nullptr);
  EXPECT_EQ(list.last, nullptr);
  // After a clear, the next append becomes the list's first entry again.
  EXPECT_EQ(appendListenerEntry(&list), list.first);
  clearListenerList(&list);
}

}  // namespace
}  // namespace ornix
