// Finishing the setup wizard: the pages become the configuration, which is
// written to "ornixd.fsi", and a running server is offered a restart.
#pragma once

#include <string>

#include "panel/setup_wizard.h"

namespace ornix {

constexpr const char* kSlaveDomainName = "slv";

// Turns the pages into the working copy: only the first server stays, as the
// master, with its slaves. What the user left as loaded stays as it is:
// listeners of unchanged rows and listeners the page has no row for (their
// names, ports, codes and enabled flags), and a filter that was off. A
// changed port moves its row's listener, an unticked row's listeners go, and
// each newly ticked row (FTP, Telnet, FTPS explicit, FTPS implicit, SSH,
// SFTP, shell order) adds a slave "slv" on the master's address; when the
// master's row goes, the first listener left takes its place (none left: the
// master is disabled). The certificate path becomes the first TLS key and
// certificate entries (added when missing); then the account kind, the filter
// choice and copies of the page's address lists.
void applyWizardPages(AccountSetupWizard* wizard);

constexpr int kHostKeyBits = 3072;  // RSA host keys the panel creates
constexpr const char* kDropQuestionCaption = "Servers will be removed";

// The servers (domains that are not slaves) after the first, and their custom
// accounts: what applyWizardPages drops.
struct DroppedServers {
  int servers = 0;
  int accounts = 0;
};
DroppedServers countDroppedServers(const DomainRoot* root);

// True when an enabled domain of root serves SSH (with shell, SFTP or both).
bool servesSsh(const DomainRoot* root);

// Makes master's first SSH host key file (an RSA key of kHostKeyBits, PEM,
// owner-only) when it is missing, creating its folder when that is missing;
// path receives the file's path. 0 nothing to do, 1 created, -1 failed.
int ensureSshHostKey(Domain* master, std::string* path);

// When Finish would drop servers, asks the user on wizard (Yes/No), naming how
// many servers and accounts would go. True to go on (also when nothing is dropped).
bool confirmDroppedServers(AccountSetupWizard* wizard);

// Runs wizard modally from its first page; after Finish (and Yes to the drop
// question, when asked) applies the pages, creates a missing SSH host key for
// SSH rows, writes the working copy to the wizard's configuration path and
// offers a restart of a running server; a failed write is told and offers no
// restart. Destroys the wizard in every case. A cancelled wizard, or No to the
// drop question, writes nothing.
void runSetupWizard(AccountSetupWizard* wizard);

}  // namespace ornix
