#include "panel/wizard_apply.h"

#include <wx/checkbox.h>
#include <wx/radiobut.h>
#include <wx/spinctrl.h>
#include <wx/textctrl.h>

#include <cstring>

#include "panel/config_writer.h"
#include "panel/control_text.h"
#include "panel/main_window.h"

namespace ornix {

namespace {

// Page rows (0-based) in the order they are tried: the first ticked one is the master's.
constexpr int kApplyOrder[kProtocolRowCount] = {4, 3, 5, 6, 0, 1, 2};

void keepOnlyMaster(DomainRoot* root) {
  while (root->domains.count > 1) {
    Domain* second = root->domains.first->next;
    listUnlink(root->domains, second);
    releaseDomain(second);
    delete second;
  }
}

void applyProtocols(AccountSetupWizard* wizard, Domain* master) {
  master->enabled = 1;
  bool masterSet = false;
  for (int row : kApplyOrder) {
    if (!wizard->protocolsPage->checkBoxes[row]->GetValue()) continue;
    const uint32_t port = static_cast<uint32_t>(wizard->protocolsPage->portSpins[row]->GetValue());
    const int code = kProtocolRows[row].code;
    if (!masterSet) {
      master->protocol = code;
      master->port = port;
      masterSet = true;
      continue;
    }
    Domain* slave = addDomain(&wizard->workingCopy, kSlaveDomainName, 1, master->listenAddress, port, code);
    slave->isSlave = 1;
    slave->master = master;
  }
  if (!masterSet) master->enabled = 0;
}

// One file serves as the TLS private key and as the certificate.
void applyCertificate(AccountSetupWizard* wizard, Domain* master) {
  const wxString path = wizard->certificatePage->pathField->GetValue();
  bool haveKey = false;
  bool haveCertificate = false;
  for (KeyFileEntry* entry = master->keyFiles.first; entry; entry = entry->next) {
    if (entry->type == KeyTypeSslKey && !haveKey) {
      controlToField(path, entry->path);
      haveKey = true;
    } else if (entry->type == KeyTypeSslCertificate && !haveCertificate) {
      controlToField(path, entry->path);
      haveCertificate = true;
    }
  }
  for (int type : {static_cast<int>(KeyTypeSslKey), static_cast<int>(KeyTypeSslCertificate)}) {
    if ((type == KeyTypeSslKey && haveKey) || (type == KeyTypeSslCertificate && haveCertificate)) continue;
    KeyFileEntry* entry = appendKeyFileEntry(&master->keyFiles);
    entry->type = type;
    controlToField(path, entry->path);
  }
}

void copyPatterns(const ListForm<AddressPattern>& from, ListForm<AddressPattern>* to) {
  clearAddressPatternList(to);
  for (const AddressPattern* p = from.first; p; p = p->next)
    std::memcpy(appendAddressPattern(to)->pattern, p->pattern, sizeof p->pattern);
}

}  // namespace

void applyWizardPages(AccountSetupWizard* wizard) {
  DomainRoot* root = &wizard->workingCopy;
  keepOnlyMaster(root);
  Domain* master = root->domains.first;
  if (!master) return;  // the reader always gives one; nothing to store into otherwise
  applyProtocols(wizard, master);
  applyCertificate(wizard, master);
  setAccountKind(master, wizard->accountKindPage->windowsRadio->GetValue() ? AccountKindWindows
                                                                           : AccountKindCustom);
  // Choosing the block list switches the filter on, so the listed addresses
  // are refused; an empty block list still admits every client.
  IpRestrictionsPage* restrictions = wizard->restrictionsPage;
  master->filterEnabled = 1;
  master->filterMode = restrictions->blockRadio->GetValue() ? 1 : 0;
  copyPatterns(restrictions->blockEntries, &master->blockList);
  copyPatterns(restrictions->allowEntries, &master->allowList);
}

void runSetupWizard(AccountSetupWizard* wizard) {
  if (!wizard) return;
  if (wizard->RunWizard(wizard->protocolsPage)) {
    applyWizardPages(wizard);
    writeConfigFile(wizard->configPath, &wizard->workingCopy.domains);
    offerServerRestart(wizard);
  }
  wizard->Destroy();
}

}  // namespace ornix
