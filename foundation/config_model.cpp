/*
 * Implements the configuration model declared in config_model.h. Records are allocated with new,
 * linked through listAppend, and freed through listDeleteAll, whose deletes run destructors that
 * call the matching release function. The shared-value accessors resolve through masterDomain, so
 * a slave reads its master's key files, banner, accounts and address lists, while the adders
 * always write to the domain they are given. The init functions first free what a record holds and
 * then apply defaults.
 */
#include "foundation/config_model.h"

#include <cstring>

#include "foundation/path_permissions.h"
#include "foundation/text_fields.h"

namespace ornix {

namespace {

// Folds only 'A' to 'Z'; every other byte, including non-ASCII ones, must match exactly.
char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

PathTreeNode::~PathTreeNode() { clearPathTreeNodes(&children); }

// Nodes go first, and the root's entry pointer is cleared, because that entry is owned by the
// entries list freed next and would otherwise dangle.
PathPermissionTree::~PathPermissionTree() {
  clearPathTreeNodes(&root.children);
  root.entry = nullptr;
  clearPermissionEntries(&entries);
}

Account::~Account() { releaseAccount(this); }

Domain::~Domain() { releaseDomain(this); }

DomainRoot::~DomainRoot() { clearDomains(this); }

ListenerEntry::~ListenerEntry() { clearKeyFileList(&keyFiles); }

// ---- domains -------------------------------------------------------------------

Domain* initDomain(Domain* domain) {
  // Clearing before setting defaults means a domain that already holds lists has them freed here
  // rather than left behind.
  clearAccountList(&domain->accounts);
  initAccount(&domain->anonymous);
  initChunkQueue(&domain->message);
  {
    // The system-account list is the one part of the model that can change after startup, so it is
    // emptied under its lock.
    std::lock_guard<std::mutex> hold(domain->windowsAccountsLock);
    clearAccountList(&domain->windowsAccounts);
  }
  domain->accountKind = AccountKindCustom;
  domain->isSlave = 0;
  domain->master = nullptr;
  domain->name[0] = '\0';
  domain->enabled = 1;
  domain->listenAddress[0] = '\0';
  domain->port = 0;
  domain->protocol = ProtocolFtpNoTls;
  clearKeyFileList(&domain->keyFiles);
  clearAddressPatternList(&domain->blockList);
  clearAddressPatternList(&domain->allowList);
  domain->filterEnabled = 0;
  domain->filterMode = 1;
  domain->logHook = nullptr;
  return domain;
}

void releaseDomain(Domain* domain) {
  // Each list is emptied by its clear call, so running this again, as the destructor does after an
  // explicit release, has nothing left to free.
  domain->userenv.release();
  clearAddressPatternList(&domain->allowList);
  clearAddressPatternList(&domain->blockList);
  clearKeyFileList(&domain->keyFiles);
  {
    std::lock_guard<std::mutex> hold(domain->windowsAccountsLock);
    clearAccountList(&domain->windowsAccounts);
  }
  initChunkQueue(&domain->message);
  releaseAccount(&domain->anonymous);
  clearAccountList(&domain->accounts);
}

Domain* addDomain(DomainRoot* root, const char* name, int enabled, const char* address, uint32_t port,
                  int protocol) {
  auto* domain = new Domain;
  // Name and address are cut to their fields; the log hook is copied now, so the root's hook must
  // already be set.
  setDomainFields(domain, name, enabled, address, port, protocol);
  domain->logHook = root->logHook;
  return listAppend(root->domains, domain);
}

void clearDomains(DomainRoot* root) {
  listDeleteAll(root->domains);  // each destructor releases its domain
}

int setDomainFields(Domain* domain, const char* name, int enabled, const char* address, uint32_t port,
                    int protocol) {
  copyFixedText(domain->name, name);
  domain->enabled = enabled;
  copyFixedText(domain->listenAddress, address);
  domain->port = port;
  domain->protocol = protocol;
  return 0;
}

Domain* masterDomain(Domain* domain) {
  while (domain && domain->isSlave == 1 && domain->master) domain = domain->master;
  return domain;
}

const Domain* masterDomain(const Domain* domain) {
  return masterDomain(const_cast<Domain*>(domain));
}

// These read the master's lists, whereas addKeyFile and the other adders fill the given domain's
// own list, so entries added to a slave are not seen through these accessors.
ListForm<KeyFileEntry>* getKeyFileList(Domain* domain) { return &masterDomain(domain)->keyFiles; }

ChunkQueue* getDomainMessage(Domain* domain) { return &masterDomain(domain)->message; }

Account* getAnonymousAccount(Domain* domain) { return &masterDomain(domain)->anonymous; }

int getAccountKind(const Domain* domain) { return masterDomain(domain)->accountKind; }

ListForm<AddressPattern>* getBlockList(Domain* domain) { return &masterDomain(domain)->blockList; }

ListForm<AddressPattern>* getAllowList(Domain* domain) { return &masterDomain(domain)->allowList; }

ListForm<Account>* getWindowsAccountList(Domain* domain) { return &masterDomain(domain)->windowsAccounts; }

std::mutex& getWindowsAccountLock(Domain* domain) { return masterDomain(domain)->windowsAccountsLock; }

Account* findAccount(Domain* domain, const char* name) {
  if (!domain || !name) return nullptr;
  // Searches the master's list, while addAccount checks for duplicates only in the domain's own
  // list.
  for (Account* a = masterDomain(domain)->accounts.first; a; a = a->next) {
    if (accountNamesEqual(a->name, name)) return a;
  }
  return nullptr;
}

KeyFileEntry* addKeyFile(Domain* domain, int type, const char* path, const char* passPhrase) {
  KeyFileEntry* entry = appendKeyFileEntry(&domain->keyFiles);
  entry->type = type;
  copyFixedText(entry->path, path);
  copyFixedText(entry->passPhrase, passPhrase);
  return entry;
}

int appendDomainMessage(Domain* domain, const char* text, int length) {
  appendQueueLines(&domain->message, text, length);
  return 0;
}

void setAccountKind(Domain* domain, int kind) {
  // Outside the NT family, kind 11 is stored as 12.
  if (kind == AccountKindWindows && !isWindowsNT()) kind = AccountKindCustom;
  domain->accountKind = kind;
}

Account* addAccount(Domain* domain, const char* name, const char* password, const char* home,
                    uint32_t flags) {
  char cut[kFieldSize];
  // The name is cut before the duplicate check, so the check compares the text that will be
  // stored. Two names that differ only after 390 characters count as duplicates.
  copyFixedText(cut, name);
  for (Account* a = domain->accounts.first; a; a = a->next) {
    if (accountNamesEqual(a->name, cut)) return nullptr;
  }
  Account* account = appendAccount(&domain->accounts);
  fillAccount(account, cut, home, password, flags);
  return account;
}

AddressPattern* addBlockedAddress(Domain* domain, const char* pattern) {
  AddressPattern* entry = appendAddressPattern(&domain->blockList);
  copyFixedText(entry->pattern, pattern);
  return entry;
}

AddressPattern* addAllowedAddress(Domain* domain, const char* pattern) {
  AddressPattern* entry = appendAddressPattern(&domain->allowList);
  copyFixedText(entry->pattern, pattern);
  return entry;
}

// ---- accounts --------------------------------------------------------------------

Account* initAccount(Account* account) {
  // Releasing first means reinitialising an account frees its token, tree and message instead of
  // leaving them behind.
  releaseAccount(account);
  account->name[0] = '\0';
  account->password[0] = '\0';
  account->enabled = 0;
  account->home[0] = '\0';
  account->publicKeyFile[0] = '\0';
  account->carriedWords[0] = account->carriedWords[1] = 0;
  account->timeout = kDefaultAccountTimeout;
  account->connectionLimit = kDefaultConnectionLimit;
  account->tree.inheritFlag = 1;
  return account;
}

void releaseAccount(Account* account) {
  account->logonToken.reset();
  clearPathTreeNodes(&account->tree.root.children);
  account->tree.root.entry = nullptr;
  clearPermissionEntries(&account->tree.entries);
  initChunkQueue(&account->message);
}

int fillAccount(Account* account, const char* name, const char* home, const char* password, uint32_t flags) {
  copyFixedText(account->name, name);
  copyFixedText(account->password, password);
  copyFixedText(account->home, home);
  // The length is taken after normalisation because normalising may change the text. An empty home
  // adds no tree entry.
  normalizeWindowsPath(account->home);
  size_t length = strlen(account->home);
  if (length > 0) setPathPermissions(&account->tree, account->home, static_cast<int>(length), flags);
  return 0;
}

int appendAccountMessage(Account* account, const char* text, int length) {
  appendQueueLines(&account->message, text, length);
  return 0;
}

int addAccountPath(Account* account, const char* path, uint32_t flags) {
  char copy[kWideFieldSize];
  // The copy cuts path to 391 characters, and normalising it leaves the caller's text untouched.
  copyFixedText(copy, path);
  normalizeWindowsPath(copy);
  setPathPermissions(&account->tree, copy, static_cast<int>(strlen(copy)), flags);
  return 0;
}

bool accountNamesEqual(const char* a, const char* b) {
  if (!a || !b) return false;
  // The loop stops at the first terminator, so equality also needs both names to end together. For
  // example, "Bob" and "BOBBY" match for three bytes, then '\0' differs from 'B', giving false.
  for (; *a && *b; ++a, ++b) {
    if (lowerAscii(*a) != lowerAscii(*b)) return false;
  }
  return *a == *b;
}

// ---- list helpers -------------------------------------------------------------------

KeyFileEntry* appendKeyFileEntry(ListForm<KeyFileEntry>* list) {
  return listAppend(*list, new KeyFileEntry);
}

Account* appendAccount(ListForm<Account>* list) {
  return listAppend(*list, new Account);  // constructed in its initial state
}

AddressPattern* appendAddressPattern(ListForm<AddressPattern>* list) {
  return listAppend(*list, new AddressPattern);
}

void clearKeyFileList(ListForm<KeyFileEntry>* list) { listDeleteAll(*list); }

void clearAccountList(ListForm<Account>* list) { listDeleteAll(*list); }  // destructors release

void clearAddressPatternList(ListForm<AddressPattern>* list) { listDeleteAll(*list); }

void clearPathTreeNodes(ListForm<PathTreeNode>* list) { listDeleteAll(*list); }  // children via destructors

void clearPermissionEntries(ListForm<PathPermissionEntry>* list) { listDeleteAll(*list); }

ListenerEntry* appendListenerEntry(ListenerList* list) {
  auto* entry = new ListenerEntry;
  // Listener lists are singly linked with a tail and keep no count or index cache, so they bypass
  // ListForm.
  if (list->last) list->last->next = entry; else list->first = entry;
  list->last = entry;
  return entry;
}

void clearListenerList(ListenerList* list) {
  for (ListenerEntry* e = list->first; e;) {
    ListenerEntry* next = e->next;
    delete e;  // with its key-file copies
    e = next;
  }
  // Resetting both ends leaves the list empty and ready for new entries.
  list->first = list->last = nullptr;
}

}  // namespace ornix
