#include "panel/wizard_apply.h"

#include <wx/checkbox.h>
#include <wx/msgdlg.h>
#include <wx/radiobut.h>
#include <wx/spinctrl.h>
#include <wx/textctrl.h>

#include <cstring>
#include <string>
#include <vector>

#include "panel/certificate_generator.h"
#include "panel/config_writer.h"
#include "panel/control_text.h"
#include "panel/main_window.h"
#include "platform/file.h"

namespace ornix {

namespace {

// Page rows (0-based) in the order newly ticked rows add their listeners.
constexpr int kApplyOrder[kProtocolRowCount] = {4, 3, 5, 6, 0, 1, 2};

void removeDomain(DomainRoot* root, Domain* domain) {
  listUnlink(root->domains, domain);
  releaseDomain(domain);
  delete domain;
}

// Only the first server stays, with its slaves.
void keepOnlyFirstServer(DomainRoot* root) {
  for (Domain* domain = root->domains.first; domain;) {
    Domain* next = domain->next;
    if (!isFirstServerDomain(root, domain)) removeDomain(root, domain);
    domain = next;
  }
}

// The listeners of a row the user left as loaded stay as they are (name,
// address, port, code, enabled); the spin of a changed row moves the listener
// it showed (the last of the row) and enables it; an unticked row's listeners
// go; a newly ticked row adds a slave. Listeners without a row stay untouched.
// When the master's own row goes, the first listener left takes its place.
void applyProtocols(AccountSetupWizard* wizard, Domain* master) {
  DomainRoot* root = &wizard->workingCopy;
  const ProtocolsPage* page = wizard->protocolsPage;
  std::vector<Domain*> listeners[kProtocolRowCount];
  for (Domain* domain = root->domains.first; domain; domain = domain->next) {
    const int row = protocolRowOf(domain->protocol);
    if (row >= 0) listeners[row].push_back(domain);
  }

  bool masterGone = false;
  for (int row = 0; row < kProtocolRowCount; ++row) {
    if (!page->checkBoxes[row]->GetValue()) {
      for (Domain* domain : listeners[row]) {
        if (domain == master)
          masterGone = true;
        else
          removeDomain(root, domain);
      }
      continue;
    }
    const int port = page->portSpins[row]->GetValue();
    if (listeners[row].empty() || (page->loadedTicks[row] && port == page->loadedPorts[row])) continue;
    Domain* shown = listeners[row].back();
    shown->port = static_cast<uint32_t>(port);
    shown->enabled = 1;
  }

  for (int row : kApplyOrder) {
    if (!page->checkBoxes[row]->GetValue() || !listeners[row].empty()) continue;
    const uint32_t port = static_cast<uint32_t>(page->portSpins[row]->GetValue());
    Domain* slave = addDomain(root, kSlaveDomainName, 1, master->listenAddress, port, kProtocolRows[row].code);
    slave->isSlave = 1;
    slave->master = master;
  }

  if (!masterGone) return;
  Domain* heir = master->next;
  if (!heir) {
    master->enabled = 0;  // nothing left to serve: code and port stay
    return;
  }
  // The master keeps its name, so its accounts keep theirs (and their shell uids).
  std::memcpy(master->listenAddress, heir->listenAddress, sizeof master->listenAddress);
  master->port = heir->port;
  master->protocol = heir->protocol;
  master->enabled = heir->enabled;
  removeDomain(root, heir);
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
  keepOnlyFirstServer(root);
  Domain* master = root->domains.first;
  if (!master) return;  // the reader always gives one; nothing to store into otherwise
  applyProtocols(wizard, master);
  applyCertificate(wizard, master);
  setAccountKind(master, wizard->accountKindPage->windowsRadio->GetValue() ? AccountKindWindows
                                                                           : AccountKindCustom);
  // Choosing the block list switches the filter on, so the listed addresses
  // are refused; an empty block list still admits every client. A filter
  // that was off stays off while its block choice and list are as loaded.
  IpRestrictionsPage* restrictions = wizard->restrictionsPage;
  const bool block = restrictions->blockRadio->GetValue();
  const bool keepOff = block && restrictions->loadedFilterOff &&
                       patternTexts(restrictions->blockEntries) == restrictions->loadedBlockPatterns;
  master->filterEnabled = keepOff ? 0 : 1;
  master->filterMode = block ? 1 : 0;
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
