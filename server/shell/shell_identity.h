// Who a remote shell runs as. A system account's shell runs as its own user.
// A custom or anonymous account's shell runs as the user ORNIX_SHELL_USER
// names, or by default under a uid and gid of its own, given at the account's
// first shell start and kept for good in the machine's register
// (shell_uid_register.h): its first choice is the place a hash of the account's
// kind, domain and name gives in the shells' range, and it is never one that the
// register holds for any account of any install, a passwd or group entry, a
// subordinate id range or a running process uses. Never uid or gid 0.
//
// Results: true for success; on failure *failure says why, for the log.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace ornix {

struct Account;
struct Domain;
struct WindowsToken;

constexpr char kShellUserVariable[] = "ORNIX_SHELL_USER";
constexpr char kShellShell[] = "/bin/sh";           // SHELL for accounts without a passwd entry
// The accounts' own uids (and gids of the same number): 1879048192 to 1895825407,
// above the subordinate ranges useradd hands out and below 2^31.
constexpr uid_t kShellUidBase = 0x70000000;
constexpr uint32_t kShellUidSpan = 0x01000000;
constexpr int kShellUidProbes = 4096;               // uids tried before an account is refused
constexpr uid_t kNoShellUid = static_cast<uid_t>(-1);
constexpr char kSubuidFile[] = "/etc/subuid";
constexpr char kSubgidFile[] = "/etc/subgid";

// Who a shell program runs as, and with what; all prepared before the fork.
struct ShellIdentity {
  bool switchUser = false;              // false only when the server itself is not root
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;            // supplementary groups set for the program (may be empty)
  std::vector<std::string> environment;
  std::string user;                     // for log lines, e.g. "uid 1879048193" or "nobody (uid 65534)"
};

// A range of ids [first, first + count) of a subordinate-id file.
struct IdRange {
  uint64_t first = 0;
  uint64_t count = 0;
};

// The ranges of a file in /etc/subuid form ("owner:first:count" a line); none when unreadable.
std::vector<IdRange> readSubordinateRanges(const char* path);
// The first uid of the range, from the key's own place on (wrapping), that taken
// refuses not; kNoShellUid when kShellUidProbes were all taken.
uid_t probeShellUid(const std::string& key, const std::function<bool(uid_t)>& taken);
// Whether custom and anonymous accounts' shells run under uids of their own: the
// server is root and ORNIX_SHELL_USER names nobody.
bool accountsHaveOwnUids();
// The own uid of a custom or anonymous account of domain's configuration (any of
// its domains), from the register in shellUidRegisterFolder() under this
// install's program folder; kNoShellUid with *failure set when the account is
// not one of the configuration's, another master domain of its domain's name
// holds an account of its name (or, for the anonymous account, an enabled
// anonymous account), or the register gives none.
uid_t accountShellUid(const Domain* domain, const Account* account, std::string* failure);

// The identity of a system account's shell: the token's user and groups, its environment.
bool systemShellIdentity(const WindowsToken& token, ShellIdentity* identity, std::string* failure);
// The identity of a custom or anonymous account's shell (HOME folder, USER userName):
// the user ORNIX_SHELL_USER names (refused when its uid or primary gid is 0), else
// accountUid (kNoShellUid: the uid derived from userName alone), else, when the
// server is not root, the server's own user.
bool customShellIdentity(const char* folder, const char* userName, uid_t accountUid, ShellIdentity* identity,
                         std::string* failure);

}  // namespace ornix
