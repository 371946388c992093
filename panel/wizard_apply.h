// Finishing the setup wizard: the pages become the configuration, which is
// written to "ornixd.fsi", and a running server is offered a restart.
#pragma once

#include "panel/setup_wizard.h"

namespace ornix {

constexpr const char* kSlaveDomainName = "slv";

// Turns the pages into the working copy: only the first domain stays, as the
// master; the first ticked protocol row (FTP, Telnet, FTPS explicit, FTPS
// implicit, SSH, SFTP, shell order) sets its code and port, every further one
// adds a slave "slv" on the master's address (no tick disables the master);
// the certificate path becomes the first TLS key and certificate entries
// (added when missing); then the account kind, the filter choice and copies
// of the page's address lists.
void applyWizardPages(AccountSetupWizard* wizard);

// Runs wizard modally from its first page; after Finish applies the pages,
// writes the working copy to the wizard's configuration path and offers a
// restart of a running server. Destroys the wizard in every case. A cancelled
// wizard writes nothing.
void runSetupWizard(AccountSetupWizard* wizard);

}  // namespace ornix
