// The machine's register of shell uids: which uid every custom or anonymous
// account of every ornixd install on the machine was given, so that a uid, once
// given, stays its account's for good and never passes to another account or
// install, not even after the account is deleted.
//
// One file, kShellUidRegisterFile, in /var/lib/ornixd or the folder
// ORNIX_SHELL_UID_REGISTER names; the folder is made (0700) on first use. Both
// must be owned by root and writable by nobody else, and neither may be a
// symlink; the file must be a regular one (it is opened without waiting, so a
// FIFO in its place is refused at once). Every use holds an flock on
// kShellUidLockFile beside it, which only root may open; a change is written to
// a new file, synced and renamed over the register.
//
// A record is one line of five tab-separated fields: uid, program folder,
// domain, account kind ("account" or "anonymous") and account name (empty for
// the anonymous account); a backslash, tab, CR or LF in a field is written \\,
// \t, \r or \n. A line that is not a record (torn, hand-edited, a comment) is
// kept as it stands, and a number at its start (after any '#' and blanks) is
// never handed out. A uid that stands on the records of two accounts (a hand
// edit) is given to neither.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>

namespace ornix {

constexpr char kShellUidRegisterVariable[] = "ORNIX_SHELL_UID_REGISTER";
constexpr char kShellUidRegisterFolder[] = "/var/lib/ornixd";
constexpr char kShellUidRegisterFile[] = "shell-uids";
constexpr char kShellUidLockFile[] = "shell-uids.lock";
constexpr char kShellUidNewFile[] = "shell-uids.new";    // the next register, before its rename
constexpr int kShellUidLockWaitMs = 10000;               // a lock held longer fails the shell's start
constexpr int kShellUidLockPollMs = 10;
constexpr size_t kShellUidRegisterLimit = 64u << 20;     // bytes; a larger register is refused
constexpr char kShellUidAccountKind[] = "account";
constexpr char kShellUidAnonymousKind[] = "anonymous";

// Whose a uid is: the install (its program folder), the domain and the account.
struct ShellUidOwner {
  std::string install;
  std::string domain;
  std::string kind;  // kShellUidAccountKind or kShellUidAnonymousKind
  std::string name;  // empty for the anonymous account
};

// The register's folder: ORNIX_SHELL_UID_REGISTER when set and not empty, else kShellUidRegisterFolder.
std::string shellUidRegisterFolder();

// The uid the register in folder holds for owner; when it holds none, a new one,
// recorded before it is returned: the first from probeKey's place on
// (probeShellUid) that no line of the register holds and machineUses refuses
// not (asked only then). kNoShellUid with *failure set when the register or its
// folder is refused, cannot be read or written, owner's uid stands on another
// account's record too, or no uid is free.
uid_t registeredShellUid(const std::string& folder, const ShellUidOwner& owner, const std::string& probeKey,
                         const std::function<bool(uid_t)>& machineUses, std::string* failure);

}  // namespace ornix
