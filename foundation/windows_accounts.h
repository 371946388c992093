// System accounts: the machine's users, logged on through PAM, their logon token,
// their profile folder and environment, and access checks from file ownership and
// mode bits.
//
// Conventions: int results are 1/0 (yes/no) unless noted; permission results are the
// path-permission flag byte (0 = nothing allowed, also on any failure).
// Every function may run on any thread at once; each PAM transaction has a handle of
// its own.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ornix {

struct Account;
struct Domain;

// Service name for PAM unless the environment setting ORNIX_PAM_SERVICE names another.
constexpr const char* kDefaultPamService = "ornixd";
// PATH of a system account's environment block.
constexpr const char* kAccountSearchPath = "/usr/local/bin:/usr/bin:/bin";

// Logon token of a system account: who the user is to the file system.
struct WindowsToken {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // supplementary groups, the primary one included
  std::string name;           // canonical user name (as PAM reports it)
  std::string home;           // passwd home folder
  std::string shell;          // passwd login shell
};

// 1 on the NT road (the default), 0 when ORNIX_PLATFORM=9x selects the 9x road.
int isWindowsNT();

// What the slow part of a logon found.
struct WindowsLogonCheck {
  bool superuser = false;               // a user of uid 0: refused whatever the password
  std::unique_ptr<WindowsToken> token;  // the user let in; none when refused
};

// The part of a logon that may block for seconds (PAM modules, user databases on the
// network): with a password, the uid-0 lookup, then PAM's authentication and account
// check (so locked or expired accounts are refused) and the lookups of the user PAM
// settled on; without one (a key login) the uid-0 lookup alone. PAM is not asked when
// the name is a uid-0 user's, and a name PAM settles on such a user is refused after
// it. A name without a passwd entry, or of uid 0, has its password hashed against a
// fixed hash of the system's default method and cost, once or as often as PAM's work for
// a known name has been worth lately, so that its refusal costs what a known user's does.
// PAM's own delay after a failure is skipped: the caller delays the answer.
// PAM learns remoteHost (the client's address) as PAM_RHOST and terminal (the protocol:
// "ftp", "ssh", "telnet", "http") as PAM_TTY, each unless null or empty. Touches no
// domain, so it may run on any thread. 1 when the user got in (check->token set).
int checkWindowsLogon(const char* name, const char* password, WindowsLogonCheck* check,
                      const char* remoteHost = nullptr, const char* terminal = nullptr);

// How many times a password has been hashed against that fixed hash since the process
// started (for tests and diagnostics).
uint64_t decoyHashCount();

// The rest of a logon, quick: the master domain's system account for the user the check
// let in (its token taken), created on the user's first logon and reused while the
// user's identity (name, uid, groups, shell, home) stays what the account holds; a
// changed identity gets an account of its own, and sessions on the old one keep theirs.
// nullptr when the check refused.
Account* adoptWindowsAccount(Domain* domain, WindowsLogonCheck* check);

// Both parts at once: the account for name and password, nullptr when the logon fails,
// with *superuser set (when given) for a user of uid 0. Never logs the password.
Account* logonWindowsAccount(Domain* domain, const char* name, const char* password, bool* superuser = nullptr);

// 1 when the passwd entry of name has uid 0, else 0 (also for an unknown name).
int isSuperuserName(const char* name);

// Permission flags of path for the account's logon token (0 without a token or on any
// failure): read -> 0x44, write -> 0x22, the right to modify and remove -> 0x91. A path
// that does not exist takes the flags of its nearest existing folder. Every folder above
// the object must be searchable by the user, as the kernel demands.
uint32_t getWindowsPathPermissions(const char* path, const Account* account);

// ---- user-profile binding ---------------------------------------------------------

// One reference on the process-wide user-profile binding. The first reference binds the
// profile functions below on the NT road; on the 9x road they stay unbound. The last
// release unbinds them. Reference changes are serialised by one process-wide lock.
struct UserenvBinding {
  UserenvBinding();                                  // takes a reference
  UserenvBinding(const UserenvBinding&);             // takes another reference
  UserenvBinding& operator=(const UserenvBinding&);  // keeps this one's reference
  ~UserenvBinding();                                 // drops the reference unless released
  void release();                                    // drops it now; idempotent
  bool held = true;
};

// Takes / drops one reference on the binding (what UserenvBinding does).
void bindUserenv();
void unbindUserenv();
// Current reference count, and whether the profile functions are bound (count > 0 on NT).
int userenvReferenceCount();
bool isUserenvBound();

// The profile functions. Each returns false when the binding is not bound.
// loadUserProfile: true when the user's profile folder exists; unloadUserProfile undoes it.
bool loadUserProfile(const WindowsToken& token);
bool unloadUserProfile(const WindowsToken& token);
// The user's profile folder (the passwd home); false when none is known.
bool getUserProfileDirectory(const WindowsToken& token, std::string* folder);

// A process environment for the user: HOME, USER, LOGNAME, SHELL and PATH.
struct EnvironmentBlock {
  std::vector<std::string> entries;  // "NAME=value"
  // Null-terminated pointer array for execve; valid while entries is unchanged.
  std::vector<char*> pointers();
};
bool createEnvironmentBlock(const WindowsToken& token, EnvironmentBlock* block);
void destroyEnvironmentBlock(EnvironmentBlock* block);

// ---- acting as the account on the file system ----------------------------------------

// While alive, the calling thread's file-system identity (fsuid, fsgid and supplementary
// groups, all per thread) is the token's user: files and folders created meanwhile are
// owned by the user and the kernel checks every operation with the user's rights.
// A null token (custom and anonymous accounts) changes nothing. Wrap only the file
// operations themselves; never wait or run queued calls inside the scope.
class FileSystemIdentity {
 public:
  explicit FileSystemIdentity(const WindowsToken* token);
  explicit FileSystemIdentity(const Account* account);  // the account's logon token, if any
  ~FileSystemIdentity();
  FileSystemIdentity(const FileSystemIdentity&) = delete;
  FileSystemIdentity& operator=(const FileSystemIdentity&) = delete;
  // True when the thread now acts as the token's user (false for a null token, or when
  // the process lacks the privilege to switch; the operations then run as the server).
  bool active() const { return active_; }

 private:
  void enter(const WindowsToken* token);
  bool active_ = false;
  uid_t savedUid_ = 0;
  gid_t savedGid_ = 0;
  std::vector<gid_t> savedGroups_;
};

}  // namespace ornix
