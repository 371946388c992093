// The in-memory configuration: domains with their listening parameters, key files,
// client address lists, accounts and banner; accounts with their permission trees.
//
// Records are allocated with new and freed with delete; their destructors release
// what they own, and the release functions may run before that (they are idempotent).
// Adders never report allocation failures; texts longer than their fields are cut.
// The model is built before any network thread starts and is then only read, except
// a domain's list of system-account logons (see getWindowsAccountLock).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/chunk_queue.h"
#include "foundation/list_form.h"
#include "foundation/log_writer.h"
#include "foundation/windows_accounts.h"

namespace ornix {

struct ServerInstance;   // the server's instance; its leading LogHook is every domain's log hook
struct KeyRecord;        // an SSH key (the SSH engine's)

constexpr int kFieldSize = 391;          // 390 characters and the terminator
constexpr int kWideFieldSize = 392;      // 391 characters and the terminator
constexpr uint32_t kDefaultAccountTimeout = 900;
constexpr uint32_t kDefaultConnectionLimit = 20;

enum ProtocolCode {
  ProtocolFtpNoTls = 11,       // FTP, TLS refused (the domain default)
  ProtocolSsh = 12,            // SSH with shell and SFTP
  ProtocolFtpsImplicit = 13,   // FTP over TLS from the first byte
  ProtocolFtpsExplicit = 14,   // FTP that requires TLS before login
  ProtocolFtp = 15,            // FTP with optional TLS
  ProtocolTelnet = 16,
  ProtocolSshShell = 17,       // SSH with shell only
  ProtocolSftp = 18,           // SSH with SFTP only
  ProtocolHttp = 19,           // web login page over HTTP
  ProtocolHttps = 20,          // web login page over HTTPS
};

enum AccountKind { AccountKindWindows = 11, AccountKindCustom = 12 };

enum KeyFileType { KeyTypeSshHost = 21, KeyTypeSslKey = 22, KeyTypeSslCertificate = 23 };

// How accepted connections of a listener speak; also the mode of a connection.
enum ConnectionMode {
  ConnectionModePlain = 1,
  ConnectionModeSsl = 2,       // TLS from the first byte (also after AUTH TLS)
  ConnectionModeSsh = 3,
  ConnectionModeTelnet = 4,
  ConnectionModeHttp = 5,
  ConnectionModeHttps = 6,
};

// The SSH engine's login question: kind 110 password or 111 public key; 0 = accepted,
// 1 = refused, 2 = answered later (the engine waits for it).
using SshAuthCallback = int (*)(void* context, int kind, const char* userName, const char* password,
                                KeyRecord* key, int query);

struct KeyFileEntry {
  int32_t type = 0;                      // KeyFileType
  char path[kFieldSize] = {};
  char passPhrase[kFieldSize] = {};      // empty when the file is not protected
  KeyFileEntry* prev = nullptr;
  KeyFileEntry* next = nullptr;
};

struct AddressPattern {
  char pattern[kWideFieldSize] = {};     // wildcard pattern matched against the dotted address
  AddressPattern* prev = nullptr;
  AddressPattern* next = nullptr;
};

// ---- permission tree --------------------------------------------------------

struct PathPermissionEntry {
  PathPermissionEntry* prev = nullptr;
  PathPermissionEntry* next = nullptr;
  std::string path;                      // the path as it was set, normalised
  uint32_t flags = 0;                    // permission byte
};

struct PathTreeNode {
  ListForm<PathTreeNode> children;
  PathTreeNode* prev = nullptr;          // siblings
  PathTreeNode* next = nullptr;
  std::string name;                      // one path component; empty for the root
  PathPermissionEntry* entry = nullptr;  // owned by the tree's entry list

  PathTreeNode() = default;
  PathTreeNode(const PathTreeNode&) = delete;
  PathTreeNode& operator=(const PathTreeNode&) = delete;
  ~PathTreeNode();                       // frees the children (clearPathTreeNodes)
};

struct PathPermissionTree {
  PathTreeNode root;
  ListForm<PathPermissionEntry> entries; // in order of creation
  int32_t inheritFlag = 1;

  PathPermissionTree() = default;
  PathPermissionTree(const PathPermissionTree&) = delete;
  PathPermissionTree& operator=(const PathPermissionTree&) = delete;
  ~PathPermissionTree();                 // frees entries and nodes
};

// ---- accounts and domains -----------------------------------------------------

struct Account {
  Account* prev = nullptr;
  Account* next = nullptr;
  char name[kFieldSize] = {};
  char password[kFieldSize] = {};        // PasswordHash; empty for anonymous and system accounts
  int32_t enabled = 0;                   // 1 = may log in
  ChunkQueue message;                    // login message lines
  char home[kFieldSize] = {};            // normalised
  char publicKeyFile[kFieldSize] = {};   // SSH public-key file; empty for none
  uint32_t carriedWords[2] = {};         // file lines 8 and 7 of the account record, carried only
  uint32_t timeout = kDefaultAccountTimeout;          // carried
  uint32_t connectionLimit = kDefaultConnectionLimit; // carried, not enforced
  PathPermissionTree tree;
  std::unique_ptr<WindowsToken> logonToken;           // system accounts only

  Account() = default;
  Account(const Account&) = delete;
  Account& operator=(const Account&) = delete;
  ~Account();                            // releaseAccount
};

struct Domain {
  Domain* prev = nullptr;
  Domain* next = nullptr;
  ListForm<Account> accounts;            // custom accounts
  Account anonymous;                     // name empty
  ChunkQueue message;                    // banner lines
  ListForm<Account> windowsAccounts;     // system-account logons; see getWindowsAccountLock
  std::mutex windowsAccountsLock;
  int32_t accountKind = AccountKindCustom;
  int32_t isSlave = 0;
  Domain* master = nullptr;              // the domain before it, for a slave
  char name[kWideFieldSize] = {};
  int32_t enabled = 1;
  char listenAddress[kWideFieldSize] = {};  // dotted address; empty for every local address
  uint32_t port = 0;
  int32_t protocol = ProtocolFtpNoTls;
  ListForm<KeyFileEntry> keyFiles;
  ListForm<AddressPattern> blockList;
  ListForm<AddressPattern> allowList;
  int32_t filterEnabled = 0;
  int32_t filterMode = 1;                // 1 = the block list decides, else the allow list
  LogHook* logHook = nullptr;            // the leading LogHook of the root's ServerInstance
  UserenvBinding userenv;                // construction takes the user-profile binding

  Domain() = default;
  Domain(const Domain&) = delete;
  Domain& operator=(const Domain&) = delete;
  ~Domain();                             // releaseDomain
};

// The part of the configuration root that the model and the file reader fill.
// The server's configuration root derives from it and sets logHook to its instance's
// leading LogHook before domains are added.
struct DomainRoot {
  ListForm<Domain> domains;              // file order, slaves included
  LogHook* logHook = nullptr;

  DomainRoot() = default;
  DomainRoot(const DomainRoot&) = delete;
  DomainRoot& operator=(const DomainRoot&) = delete;
  ~DomainRoot();                         // clearDomains
};

// ---- listener entries (singly linked, with a tail) -------------------------------

struct ListenerEntry {
  char address[kWideFieldSize] = {};     // empty = every local address
  uint32_t port = 0;
  Domain* domain = nullptr;              // borrowed
  int32_t kind = ConnectionModePlain;    // ConnectionMode
  ListForm<KeyFileEntry> keyFiles;       // copies of the domain's entries
  SshAuthCallback sshAuth = nullptr;     // SSH kinds only
  ListenerEntry* next = nullptr;

  ListenerEntry() = default;
  ListenerEntry(const ListenerEntry&) = delete;
  ListenerEntry& operator=(const ListenerEntry&) = delete;
  ~ListenerEntry();                      // frees the copied key-file entries
};

struct ListenerList {
  ListenerEntry* first = nullptr;
  ListenerEntry* last = nullptr;
};

// ---- domains -------------------------------------------------------------------

// Resets a fresh domain to the defaults with empty lists and the anonymous account
// initialised (the binding was taken by its construction). Returns domain.
Domain* initDomain(Domain* domain);
// Drops the binding reference and frees every list, the message and all accounts.
void releaseDomain(Domain* domain);
// A new domain with these values and the root's log hook, appended to the root's list.
Domain* addDomain(DomainRoot* root, const char* name, int enabled, const char* address, uint32_t port,
                  int protocol);
// Releases and deletes every domain of the root, then empties the list.
void clearDomains(DomainRoot* root);
// Stores the five values (texts cut to their fields); 0.
int setDomainFields(Domain* domain, const char* name, int enabled, const char* address, uint32_t port,
                    int protocol);
// The domain whose shared values a domain uses: itself, or the first master up a slave chain.
Domain* masterDomain(Domain* domain);
const Domain* masterDomain(const Domain* domain);

// Accessors of shared values: each walks to the master of a slave, on every call.
ListForm<KeyFileEntry>* getKeyFileList(Domain* domain);
ChunkQueue* getDomainMessage(Domain* domain);
Account* getAnonymousAccount(Domain* domain);
int getAccountKind(const Domain* domain);
ListForm<AddressPattern>* getBlockList(Domain* domain);
ListForm<AddressPattern>* getAllowList(Domain* domain);
// The system-account logons and the lock under which they are searched and extended.
ListForm<Account>* getWindowsAccountList(Domain* domain);
std::mutex& getWindowsAccountLock(Domain* domain);
// The custom account named name (ASCII case ignored) in the master's list, or nullptr.
Account* findAccount(Domain* domain, const char* name);

// Adders: always act on the domain given.
KeyFileEntry* addKeyFile(Domain* domain, int type, const char* path, const char* passPhrase);
int appendDomainMessage(Domain* domain, const char* text, int length);   // 0
// Stores kind; AccountKindWindows becomes AccountKindCustom outside the NT family.
void setAccountKind(Domain* domain, int kind);
// nullptr when the domain's own list already has the name (case ignored); else the new,
// filled account at the end of that list.
Account* addAccount(Domain* domain, const char* name, const char* password, const char* home,
                    uint32_t flags);
AddressPattern* addBlockedAddress(Domain* domain, const char* pattern);
AddressPattern* addAllowedAddress(Domain* domain, const char* pattern);

// ---- accounts --------------------------------------------------------------------

// Empty texts, enabled 0, time-out 900, connection limit 20, carried words 0, empty
// message and tree (inherit flag 1), no token. Frees what the account held. Returns account.
Account* initAccount(Account* account);
// Closes the token and frees the tree and the message.
void releaseAccount(Account* account);
// Copies the texts (cut), normalises the home in place and gives it flags in the tree;
// an empty home sets nothing. 0.
int fillAccount(Account* account, const char* name, const char* home, const char* password, uint32_t flags);
int appendAccountMessage(Account* account, const char* text, int length);    // 0
// Normalises a copy of path (at most 391 characters) and sets its flags in the tree; 0.
int addAccountPath(Account* account, const char* path, uint32_t flags);
// ASCII case-insensitive comparison of two whole names: true when equal.
bool accountNamesEqual(const char* a, const char* b);

// ---- list helpers -------------------------------------------------------------------

KeyFileEntry* appendKeyFileEntry(ListForm<KeyFileEntry>* list);      // new empty entry at the end
Account* appendAccount(ListForm<Account>* list);                     // new initialised account
AddressPattern* appendAddressPattern(ListForm<AddressPattern>* list);
void clearKeyFileList(ListForm<KeyFileEntry>* list);                 // frees elements and cache
void clearAccountList(ListForm<Account>* list);                      // each account released
void clearAddressPatternList(ListForm<AddressPattern>* list);
void clearPathTreeNodes(ListForm<PathTreeNode>* list);               // recursively, names included
void clearPermissionEntries(ListForm<PathPermissionEntry>* list);    // path texts included
// New entry at the end: kind plain, empty address, port 0, no domain, no callback, no keys.
ListenerEntry* appendListenerEntry(ListenerList* list);
// Frees every entry with its copied key-file entries.
void clearListenerList(ListenerList* list);

}  // namespace ornix
