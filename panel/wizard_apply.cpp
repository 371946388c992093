#include "panel/wizard_apply.h"

#include <wx/checkbox.h>
#include <wx/msgdlg.h>
#include <wx/radiobut.h>
#include <wx/spinctrl.h>
#include <wx/textctrl.h>

#include <cstring>
#include <string>

#include "panel/certificate_generator.h"
#include "panel/config_writer.h"
#include "panel/control_text.h"
#include "panel/main_window.h"
#include "platform/file.h"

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
  const char* loaded = wizard->certificatePage->loadedPath;
  bool haveKey = false;
  bool haveCertificate = false;
  for (KeyFileEntry* entry = master->keyFiles.first; entry; entry = entry->next) {
    if (entry->type == KeyTypeSslKey && !haveKey) {
      controlToFieldKeeping(path, loaded, entry->path);
      haveKey = true;
    } else if (entry->type == KeyTypeSslCertificate && !haveCertificate) {
      controlToFieldKeeping(path, loaded, entry->path);
      haveCertificate = true;
    }
  }
  for (int type : {static_cast<int>(KeyTypeSslKey), static_cast<int>(KeyTypeSslCertificate)}) {
    if ((type == KeyTypeSslKey && haveKey) || (type == KeyTypeSslCertificate && haveCertificate)) continue;
    KeyFileEntry* entry = appendKeyFileEntry(&master->keyFiles);
    entry->type = type;
    controlToFieldKeeping(path, loaded, entry->path);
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

DroppedServers countDroppedServers(const DomainRoot* root) {
  DroppedServers dropped;
  const Domain* first = root ? root->domains.first : nullptr;
  for (const Domain* domain = first ? first->next : nullptr; domain; domain = domain->next) {
    if (domain->isSlave) continue;  // goes with its server
    ++dropped.servers;
    dropped.accounts += domain->accounts.count;
  }
  return dropped;
}

bool servesSsh(const DomainRoot* root) {
  for (const Domain* domain = root ? root->domains.first : nullptr; domain; domain = domain->next) {
    if (domain->enabled != 1) continue;
    if (domain->protocol == ProtocolSsh || domain->protocol == ProtocolSftp || domain->protocol == ProtocolSshShell)
      return true;
  }
  return false;
}

int ensureSshHostKey(Domain* master, std::string* path) {
  const KeyFileEntry* entry = master ? master->keyFiles.first : nullptr;
  while (entry && entry->type != KeyTypeSshHost) entry = entry->next;
  if (!entry || !entry->path[0]) return 0;
  const std::string file = plat::toNativePath(entry->path);
  if (path) *path = file;
  if (plat::fileExists(file)) return 0;
  // The default keys/ folder is not made by anything else.
  const size_t slash = file.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    const std::string folder = file.substr(0, slash);
    if (!plat::fileExists(folder)) plat::createDirectory(folder);
  }
  return generateRsaKeyFile(kHostKeyBits, file.c_str()) == 0 ? 1 : -1;
}

bool confirmDroppedServers(AccountSetupWizard* wizard) {
  const DroppedServers dropped = countDroppedServers(&wizard->workingCopy);
  if (dropped.servers == 0) return true;
  const wxString text = wxString::Format(
      "The setup keeps only the first server of the configuration. %d other server%s with %d custom account%s "
      "will be removed from the configuration. Do you want to go on?",
      dropped.servers, dropped.servers == 1 ? "" : "s", dropped.accounts, dropped.accounts == 1 ? "" : "s");
  return wxMessageDialog(wizard, text, kDropQuestionCaption, wxYES_NO | wxNO_DEFAULT | wxICON_QUESTION)
             .ShowModal() == wxID_YES;
}

void runSetupWizard(AccountSetupWizard* wizard) {
  if (!wizard) return;
  if (wizard->RunWizard(wizard->protocolsPage) && confirmDroppedServers(wizard)) {
    applyWizardPages(wizard);
    if (servesSsh(&wizard->workingCopy)) {
      std::string keyPath;
      if (ensureSshHostKey(wizard->workingCopy.domains.first, &keyPath) < 0)
        wxMessageDialog(wizard,
                        wxString::Format("The SSH host key %s could not be created. SSH clients cannot connect "
                                         "until a host key is there.",
                                         fieldToControl(keyPath.c_str())),
                        kSetupWizardTitle, wxOK | wxICON_ERROR)
            .ShowModal();
    }
    if (writeConfigFile(wizard->configPath, &wizard->workingCopy.domains) != 0) {
      wxMessageDialog(wizard,
                      wxString::Format("The configuration could not be written to %s. Nothing was saved.",
                                       fieldToControl(wizard->configPath)),
                      kSetupWizardTitle, wxOK | wxICON_ERROR)
          .ShowModal();
    } else {
      offerServerRestart(wizard);
    }
  }
  wizard->Destroy();
}

}  // namespace ornix
