// The configured-path rule, for every front end that works on files (FTP, SFTP): what a
// configured folder's path leads to, and the names that path stands on, which no
// account's rename or delete may take away.
//
// A configured folder grants its rights to the real folder its path names, a link on
// that path followed only where only root could have put it (resolveConfiguredPath).
// The names a configured path passes through (each step of its text, each link met on
// it, each step of that link's text) stay whole for accounts whose file work runs as
// root (mayChangeEntry). One walker takes a configured path for both, its policy saying
// which links it follows and what it reports. Results as stated at each function.
#pragma once

#include <string>

namespace ornix {

struct Account;
struct DomainRoot;

constexpr int kConfiguredLinksMax = 40;  // links followed on one configured path, as the kernel allows

// The real path of a configured folder's path (absolute, normalised), following a link on
// it only where only root could have made or moved it: a link owned by root whose every
// folder from "/" down is one that only root changes (root owns it and no one else may
// write it, unless it is sticky). 0, or 1 for a path that meets any other link, a dangling
// link or a loop. Missing trailing components are kept as written.
int resolveConfiguredPath(const std::string& path, std::string* real);

// Registers the configuration being served (nullptr: none): the configured paths of its
// custom and anonymous accounts in every domain, which mayChangeEntry keeps whole. The
// names they pass through are walked at the first check and again only after an entry of
// one of them is made, removed or moved (as root may do at any time); where inotify has no
// watch left, at every check, which is logged once per registration.
void setConfiguredPathRoot(const DomainRoot* root);
// True when the account may remove the entry real (a real path, its last component not
// followed) or rename it, from or to that name. Never the home by any of its names (root's
// link to it included) nor a folder above it. For a custom or anonymous account, whose file
// work runs as root, never a name that a configured path of any registered account (or of
// the account itself) passes through, nor a folder above one: each step of its text, each
// link met on it and each step of that link's text, names still missing included. True
// without an account (the server's own work).
bool mayChangeEntry(const Account* account, const char* real);

}  // namespace ornix
