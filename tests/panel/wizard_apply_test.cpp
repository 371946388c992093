// Finishing the setup wizard: the file written from the pages as the reader sees
// it (master, slaves, certificate entries, account kind, filter and lists), the
// backup of the old file, and a cancelled wizard that writes nothing.
#define ORNIX_PANEL_TEST_GUI
#include "panel/wizard_apply.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <wx/checkbox.h>
#include <wx/msgdlg.h>
#include <wx/radiobut.h>
#include <wx/spinctrl.h>
#include <wx/textctrl.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "foundation/address_filter.h"
#include "foundation/config_file.h"
#include "panel/account_manager.h"
#include "panel/config_writer.h"
#include "panel_test_support.h"

namespace ornix {
namespace {

namespace fs = std::filesystem;
using paneltest::ScriptedModals;

std::vector<std::string> patterns(const ListForm<AddressPattern>& list) {
  std::vector<std::string> texts;
  for (const AddressPattern* p = list.first; p; p = p->next) texts.push_back(p->pattern);
  return texts;
}

// Answers a message box with answer, noting its text.
ScriptedModals::Answer answerMessage(std::string* text, int answer) {
  return [text, answer](wxDialog* shown) {
    auto* box = dynamic_cast<wxMessageDialog*>(shown);
    EXPECT_TRUE(box);
    if (box) *text = box->GetMessage().utf8_str().data();
    return answer;
  };
}

class WizardApplyTest : public testing::Test {
 protected:
  void SetUp() override { removeFiles(); }
  void TearDown() override {
    removeFiles();
    ::unsetenv("ORNIX_PLATFORM");
    AccountSetupWizard::accountManagerRunner = runAccountManager;
  }

  static std::string configPath() { return paneltest::programFolder() + kConfigFileName; }
  static std::string backupPath() { return configPath() + kBackupSuffix; }
  static void removeFiles() {
    fs::remove(configPath());
    fs::remove(backupPath());
  }

  static void writeFile(DomainRoot* root) { ASSERT_EQ(writeConfigFile(configPath().c_str(), &root->domains), 0); }

  // Ticks exactly the given rows (page row -> port).
  static void setTicks(AccountSetupWizard* wizard, const std::map<int, int>& ticks) {
    for (int row = 0; row < kProtocolRowCount; ++row) {
      auto tick = ticks.find(row);
      wizard->protocolsPage->checkBoxes[row]->SetValue(tick != ticks.end());
      if (tick != ticks.end()) wizard->protocolsPage->portSpins[row]->SetValue(tick->second);
    }
  }

  // Opens the wizard on the file and runs it; edit acts as the user while it
  // is shown, then the run ends with result (wxID_OK is Finish).
  // Then the dialogs the run shows are answered by after, in order.
  static void runWizard(const std::function<void(AccountSetupWizard*)>& edit, int result,
                        std::vector<ScriptedModals::Answer> after = {}) {
    auto* wizard = new AccountSetupWizard(nullptr, wxID_ANY, kSetupWizardTitle, wxNullBitmap, wxDefaultPosition,
                                          wxCAPTION);
    {
      std::vector<ScriptedModals::Answer> answers{[&](wxDialog* shown) {
        EXPECT_EQ(shown, wizard);
        EXPECT_EQ(wizard->GetCurrentPage(), wizard->protocolsPage);
        edit(wizard);
        return result;
      }};
      answers.insert(answers.end(), after.begin(), after.end());
      ScriptedModals modals(std::move(answers));
      runSetupWizard(wizard);  // a server that is not installed: no restart prompt
    }
    wxTheApp->ProcessIdle();  // the wizard is destroyed here
  }

  // The file as the server would read it.
  static void readBack(DomainRoot* root) { readConfigFile(root, configPath().c_str()); }
};

TEST_F(WizardApplyTest, FinishKeepsTheFirstMasterAndAddsASlavePerFurtherTick) {
  DomainRoot old;
  Domain* main = addDomain(&old, "main", 1, "127.0.0.1", 2121, ProtocolFtpNoTls);
  addAccount(main, "alice", "", "/srv/alice", 0);
  Domain* oldSlave = addDomain(&old, "oldslave", 1, "127.0.0.1", 2222, ProtocolSftp);
  oldSlave->isSlave = 1;
  oldSlave->master = main;
  Domain* other = addDomain(&old, "other", 1, "127.0.0.2", 2323, ProtocolTelnet);
  addAccount(other, "bob", "", "/srv/bob", 0);
  Domain* third = addDomain(&old, "third", 1, "127.0.0.3", 2424, ProtocolFtp);
  addAccount(third, "cleo", "", "/srv/cleo", 0);
  addAccount(third, "dan", "", "/srv/dan", 0);
  writeFile(&old);
  const std::string oldBytes = paneltest::readFile(configPath());

  // Dropping servers is asked first; No writes nothing.
  std::string question;
  runWizard([](AccountSetupWizard* wizard) { setTicks(wizard, {{4, 21}}); }, wxID_OK,
            {answerMessage(&question, wxID_NO)});
  EXPECT_NE(question.find("2 other servers with 3 custom accounts"), std::string::npos) << question;
  EXPECT_EQ(paneltest::readFile(configPath()), oldBytes);
  EXPECT_FALSE(fs::exists(backupPath()));

  runWizard(
      [](AccountSetupWizard* wizard) {
        setTicks(wizard, {{0, 22}, {3, 23}, {4, 21}});
        // Next through every page to the last, as a user would before Finish.
        for (wxWizardPage* page : {static_cast<wxWizardPage*>(wizard->certificatePage),
                                   static_cast<wxWizardPage*>(wizard->restrictionsPage),
                                   static_cast<wxWizardPage*>(wizard->accountKindPage)}) {
          EXPECT_TRUE(wizard->ShowPage(page));
          EXPECT_EQ(wizard->GetCurrentPage(), page);
        }
      },
      wxID_OK, {answerMessage(&question, wxID_YES)});

  EXPECT_EQ(paneltest::readFile(backupPath()), oldBytes);
  DomainRoot root;
  readBack(&root);
  ASSERT_EQ(root.domains.count, 3);
  const struct {
    const char* name;
    int isSlave;
    int protocol;
    uint32_t port;
  } expected[] = {
      // The FTP row stayed ticked: the master keeps its TLS-refusing code, on the port given.
      {"main", 0, ProtocolFtpNoTls, 21},
      {"slv", 1, ProtocolTelnet, 23},
      {"slv", 1, ProtocolSsh, 22}};
  Domain* domain = root.domains.first;
  for (const auto& e : expected) {
    SCOPED_TRACE(e.protocol);
    EXPECT_STREQ(domain->name, e.name);
    EXPECT_EQ(domain->isSlave, e.isSlave);
    EXPECT_EQ(domain->protocol, e.protocol);
    EXPECT_EQ(domain->port, e.port);
    EXPECT_EQ(domain->enabled, 1);
    EXPECT_STREQ(domain->listenAddress, "127.0.0.1");
    EXPECT_EQ(masterDomain(domain), root.domains.first);
    domain = domain->next;
  }
  EXPECT_NE(findAccount(root.domains.first, "alice"), nullptr);
  for (Domain* d = root.domains.first; d; d = d->next) EXPECT_EQ(findAccount(d, "bob"), nullptr);
}

TEST_F(WizardApplyTest, SshRowsGetAHostKeyWhenTheirsIsMissing) {
  const std::string key = paneltest::programFolder() + kDefaultRsaHostKeyFile;
  fs::remove_all(paneltest::programFolder() + "keys");
  runWizard([](AccountSetupWizard* wizard) { setTicks(wizard, {{4, 21}}); }, wxID_OK);
  EXPECT_FALSE(fs::exists(key)) << "no SSH row, no key";

  runWizard([](AccountSetupWizard* wizard) { setTicks(wizard, {{1, 2222}}); }, wxID_OK);
  ASSERT_TRUE(fs::exists(key));
  EXPECT_EQ(fs::status(key).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  const std::string pem = paneltest::readFile(key);
  EXPECT_EQ(pem.rfind("-----BEGIN RSA PRIVATE KEY-----", 0), 0u);
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* loaded = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(EVP_PKEY_get_bits(loaded), kHostKeyBits);
  EVP_PKEY_free(loaded);

  // A key that is there stays as it is.
  runWizard([](AccountSetupWizard* wizard) { setTicks(wizard, {{0, 22}}); }, wxID_OK);
  EXPECT_EQ(paneltest::readFile(key), pem);
}

TEST_F(WizardApplyTest, AFailedWriteIsToldAndNothingIsSaved) {
  fs::create_directory(configPath());  // a folder where the file should go: the writer refuses it
  std::string said;
  runWizard([](AccountSetupWizard* wizard) { setTicks(wizard, {{4, 21}}); }, wxID_OK,
            {answerMessage(&said, wxID_OK)});
  EXPECT_NE(said.find("Nothing was saved"), std::string::npos) << said;
  EXPECT_TRUE(fs::is_directory(configPath()));
  fs::remove(configPath());
}

TEST_F(WizardApplyTest, AnUneditedCertificatePathKeepsItsBytes) {
  DomainRoot old;
  Domain* main = addDomain(&old, "main", 1, "", 21, ProtocolFtp);
  const std::string latin1 = "/certs/caf\xe9.pem";
  addKeyFile(main, KeyTypeSslKey, latin1.c_str(), "");
  addKeyFile(main, KeyTypeSslCertificate, "/certs/other.pem", "");
  writeFile(&old);
  runWizard([](AccountSetupWizard*) {}, wxID_OK);
  DomainRoot root;
  readBack(&root);
  std::vector<std::string> paths;
  for (const KeyFileEntry* e = root.domains.first->keyFiles.first; e; e = e->next)
    if (e->type != KeyTypeSshHost) paths.push_back(e->path);
  EXPECT_EQ(paths, (std::vector<std::string>{latin1, latin1}));
}

TEST_F(WizardApplyTest, TheFirstTickInApplyOrderMakesTheMaster) {
  const struct {
    std::map<int, int> ticks;
    int enabled;
    int protocol;
    uint32_t port;
    std::vector<int> slaveProtocols;
  } cases[] = {
      {{{2, 2200}}, 1, ProtocolSshShell, 2200, {}},
      {{}, 0, ProtocolFtpsExplicit, 990, {}},  // nothing ticked: disabled, code and port kept
      {{{1, 70000}, {6, 990}, {5, 21}}, 1, ProtocolFtpsExplicit, 21, {ProtocolFtpsImplicit, ProtocolSftp}},
      {{{0, 22}, {1, 22}}, 1, ProtocolSsh, 22, {ProtocolSftp}},  // same port twice: nothing objects
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.protocol);
    removeFiles();
    DomainRoot old;
    addDomain(&old, "main", 1, "", 990, ProtocolFtpsExplicit);
    writeFile(&old);
    runWizard([&](AccountSetupWizard* wizard) { setTicks(wizard, c.ticks); }, wxID_OK);
    DomainRoot root;
    readBack(&root);
    ASSERT_EQ(root.domains.count, static_cast<int>(1 + c.slaveProtocols.size()));
    Domain* master = root.domains.first;
    EXPECT_EQ(master->enabled, c.enabled);
    EXPECT_EQ(master->protocol, c.protocol);
    EXPECT_EQ(master->port, c.port);
    Domain* slave = master->next;
    for (int protocol : c.slaveProtocols) {
      EXPECT_EQ(slave->protocol, protocol);
      slave = slave->next;
    }
    if (c.ticks.count(1) && c.ticks.at(1) == 70000) {
      EXPECT_EQ(root.domains.last->port, 70000u) << "ports above 65535 are stored as they are";
    }
  }
}

TEST_F(WizardApplyTest, TheCertificatePathBecomesTheFirstKeyAndCertificateEntries) {
  auto* wizard = new AccountSetupWizard(nullptr, wxID_ANY, kSetupWizardTitle, wxNullBitmap, wxDefaultPosition,
                                        wxCAPTION);
  const std::string longPath = "/" + std::string(500, 'c');
  const struct {
    std::vector<std::pair<int, const char*>> before;  // type, path; pass phrase "p<index>"
    const char* field;
    std::vector<std::pair<int, std::string>> after;
    std::vector<std::string> phrases;
  } cases[] = {
      {{{KeyTypeSshHost, "/host"}, {KeyTypeSslKey, "/old"}},
       "/new.pem",
       {{KeyTypeSshHost, "/host"}, {KeyTypeSslKey, "/new.pem"}, {KeyTypeSslCertificate, "/new.pem"}},
       {"p0", "p1", ""}},
      {{{KeyTypeSslCertificate, "/c"}, {KeyTypeSslKey, "/k"}, {KeyTypeSslKey, "/k2"}},
       "/n",
       {{KeyTypeSslCertificate, "/n"}, {KeyTypeSslKey, "/n"}, {KeyTypeSslKey, "/k2"}},
       {"p0", "p1", "p2"}},
      {{}, longPath.c_str(), {{KeyTypeSslKey, longPath.substr(0, 390)}, {KeyTypeSslCertificate, longPath.substr(0, 390)}},
       {"", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    clearDomains(&wizard->workingCopy);
    Domain* master = addDomain(&wizard->workingCopy, "m", 1, "", 21, ProtocolFtp);
    int index = 0;
    for (auto [type, path] : c.before) addKeyFile(master, type, path, ("p" + std::to_string(index++)).c_str());
    wizard->certificatePage->pathField->SetValue(wxString::FromUTF8(c.field));
    applyWizardPages(wizard);
    std::vector<std::pair<int, std::string>> after;
    std::vector<std::string> phrases;
    for (const KeyFileEntry* e = master->keyFiles.first; e; e = e->next) {
      after.emplace_back(e->type, e->path);
      phrases.push_back(e->passPhrase);
    }
    EXPECT_EQ(after, c.after);
    EXPECT_EQ(phrases, c.phrases);
  }
  wizard->Destroy();
  wxTheApp->ProcessIdle();
}

TEST_F(WizardApplyTest, AccountKindFilterChoiceAndListsComeFromThePages) {
  DomainRoot old;
  Domain* main = addDomain(&old, "main", 1, "", 21, ProtocolFtp);
  addBlockedAddress(main, "1.1.1.1");
  addAllowedAddress(main, "2.2.2.2");
  writeFile(&old);

  const struct {
    const char* platform;
    bool windows;
    bool block;
    int accountKind;
    int filterMode;
  } cases[] = {
      {nullptr, true, false, AccountKindWindows, 0},
      {nullptr, false, true, AccountKindCustom, 1},
      {"9x", true, true, AccountKindCustom, 1},  // no system accounts outside the NT family
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.windows << c.block << (c.platform ? c.platform : ""));
    if (c.platform) ::setenv("ORNIX_PLATFORM", c.platform, 1);
    runWizard(
        [&](AccountSetupWizard* wizard) {
          (c.windows ? wizard->accountKindPage->windowsRadio : wizard->accountKindPage->customRadio)->SetValue(true);
          IpRestrictionsPage* page = wizard->restrictionsPage;
          (c.block ? page->blockRadio : page->allowRadio)->SetValue(true);
          clearAddressPatternList(&page->blockEntries);
          for (const char* p : {"10.*", "192.168.1.?"}) std::strcpy(appendAddressPattern(&page->blockEntries)->pattern, p);
          std::strcpy(appendAddressPattern(&page->allowEntries)->pattern, "127.0.0.1");
        },
        wxID_OK);
    DomainRoot root;
    readBack(&root);
    Domain* master = root.domains.first;
    EXPECT_EQ(master->accountKind, c.accountKind);
    // Either choice switches the filter on: the chosen list is applied.
    EXPECT_EQ(master->filterEnabled, 1);
    EXPECT_EQ(master->filterMode, c.filterMode);
    EXPECT_EQ(patterns(master->blockList), (std::vector<std::string>{"10.*", "192.168.1.?"}));
    // The allow list kept what the file had (shown on the page) and gained the new entry.
    EXPECT_EQ(patterns(master->allowList), (std::vector<std::string>{"2.2.2.2", "127.0.0.1"}));
    ::unsetenv("ORNIX_PLATFORM");
    removeFiles();
    writeFile(&old);
  }
}

TEST_F(WizardApplyTest, CancelWritesNothingEvenAfterAccountChanges) {
  DomainRoot old;
  addDomain(&old, "main", 1, "", 21, ProtocolFtp);
  writeFile(&old);
  const std::string oldBytes = paneltest::readFile(configPath());
  AccountSetupWizard::accountManagerRunner = [](wxWindow*, DomainRoot* configuration) {
    addAccount(configuration->domains.first, "carol", "", "/srv/carol", 0);
    return int{wxID_OK};
  };
  runWizard(
      [](AccountSetupWizard* wizard) {
        setTicks(wizard, {{3, 23}});
        paneltest::pressButton(wizard, kConfigureAccountsId);
        EXPECT_NE(findAccount(wizard->workingCopy.domains.first, "carol"), nullptr);
      },
      wxID_CANCEL);
  EXPECT_EQ(paneltest::readFile(configPath()), oldBytes);
  EXPECT_FALSE(fs::exists(backupPath()));

  // A missing file stays missing after Cancel; Finish creates it.
  removeFiles();
  runWizard([](AccountSetupWizard*) {}, wxID_CANCEL);
  EXPECT_FALSE(fs::exists(configPath()));
  runWizard([](AccountSetupWizard*) {}, wxID_OK);
  DomainRoot root;
  readBack(&root);
  EXPECT_STREQ(root.domains.first->name, kDefaultDomainName);
  EXPECT_EQ(root.domains.first->protocol, ProtocolFtp);
}

// One listener as the server reads it: name, slave, address, port, protocol, enabled.
using Listener = std::tuple<std::string, int, std::string, uint32_t, int, int>;

std::vector<Listener> listenersOf(const DomainRoot& root) {
  std::vector<Listener> found;
  for (const Domain* d = root.domains.first; d; d = d->next)
    found.emplace_back(d->name, d->isSlave, d->listenAddress, d->port, d->protocol, d->enabled);
  return found;
}

// Which of three client addresses the first server admits.
std::vector<int> admittedBy(DomainRoot& root) {
  std::vector<int> admitted;
  for (const char* address : {"127.0.0.1", "10.1.2.3", "192.168.7.7"})
    admitted.push_back(isAddressAllowed(root.domains.first, address));
  return admitted;
}

std::vector<std::pair<int, std::string>> keysOf(const DomainRoot& root) {
  std::vector<std::pair<int, std::string>> keys;
  for (const KeyFileEntry* e = root.domains.first->keyFiles.first; e; e = e->next) keys.emplace_back(e->type, e->path);
  return keys;
}

// The demo set-up's configuration: FTP with optional TLS as the master on 127.0.0.1,
// its slaves implicit FTPS, SSH, the web login over HTTP and HTTPS, and Telnet; filter off.
void demoConfiguration(DomainRoot* root) {
  const std::string folder = paneltest::programFolder();
  Domain* master = addDomain(root, "Demo FTP", 1, "127.0.0.1", 2121, ProtocolFtp);
  const std::string certificate = folder + "certs/demo.pem";
  addKeyFile(master, KeyTypeSslKey, certificate.c_str(), "");
  addKeyFile(master, KeyTypeSslCertificate, certificate.c_str(), "");
  addKeyFile(master, KeyTypeSshHost, (folder + "keys/demo_host.pem").c_str(), "");
  addAccount(master, "demo", "", "/srv/ftproot", 0);
  const struct {
    const char* name;
    uint32_t port;
    int protocol;
  } slaves[] = {{"Demo FTPS", 9990, ProtocolFtpsImplicit}, {"Demo SSH", 2222, ProtocolSsh},
                {"Demo web", 8080, ProtocolHttp},          {"Demo secure web", 8443, ProtocolHttps},
                {"Demo Telnet", 2323, ProtocolTelnet}};
  for (const auto& s : slaves) {
    Domain* slave = addDomain(root, s.name, 1, "127.0.0.1", s.port, s.protocol);
    slave->isSlave = 1;
    slave->master = master;
  }
}

// A plain-FTP server (TLS refused) with the given filter and one pattern in each list.
std::function<void(DomainRoot*)> plainFtp(int filterEnabled, int filterMode) {
  return [=](DomainRoot* root) {
    Domain* domain = addDomain(root, "Plain FTP", 1, "127.0.0.1", 2121, ProtocolFtpNoTls);
    domain->filterEnabled = filterEnabled;
    domain->filterMode = filterMode;
    addBlockedAddress(domain, "10.*");
    addAllowedAddress(domain, "127.0.0.1");
  };
}

TEST_F(WizardApplyTest, FinishKeepsWhatWasNotChangedAndWritesWhatWas) {
  // The demo's host key is there, so Finish makes none.
  fs::create_directories(paneltest::programFolder() + "keys");
  paneltest::writeFile(paneltest::programFolder() + "keys/demo_host.pem", "key");
  const auto demo = [](DomainRoot* root) { demoConfiguration(root); };
  const auto demoWith = [](std::vector<std::pair<size_t, Listener>> changes, std::vector<Listener> added = {},
                           std::vector<size_t> gone = {}) {
    DomainRoot root;
    demoConfiguration(&root);
    std::vector<Listener> listeners = listenersOf(root);
    for (auto& [index, listener] : changes) listeners[index] = listener;
    for (auto it = gone.rbegin(); it != gone.rend(); ++it) listeners.erase(listeners.begin() + *it);
    listeners.insert(listeners.end(), added.begin(), added.end());
    return listeners;
  };
  const struct {
    const char* what;
    std::function<void(DomainRoot*)> configuration;
    std::function<void(AccountSetupWizard*)> edit;  // as the user: nullptr changes nothing
    std::vector<Listener> listeners;                // empty: as loaded
    std::vector<int> admitted;                      // empty: as loaded
  } cases[] = {
      {"demo, unchanged", demo, nullptr, {}, {}},
      {"plain FTP, filter off in mode 0", plainFtp(0, 0), nullptr, {}, {}},
      {"plain FTP, filter off in mode 1", plainFtp(0, 1), nullptr, {}, {}},
      {"plain FTP, block list on", plainFtp(1, 1), nullptr, {}, {1, 0, 1}},
      {"plain FTP, allow list on", plainFtp(1, 0), nullptr, {}, {1, 0, 0}},
      {"plain FTP, port moved: still without TLS", plainFtp(0, 0),
       [](AccountSetupWizard* w) { w->protocolsPage->portSpins[4]->SetValue(2100); },
       {{"Plain FTP", 0, "127.0.0.1", 2100, ProtocolFtpNoTls, 1}}, {}},
      {"plain FTP, filter off, a pattern blocked", plainFtp(0, 0),
       [](AccountSetupWizard* w) {
         std::strcpy(appendAddressPattern(&w->restrictionsPage->blockEntries)->pattern, "192.168.*");
       },
       {}, {1, 0, 0}},
      {"plain FTP, filter off, allow list chosen", plainFtp(0, 0),
       [](AccountSetupWizard* w) { w->restrictionsPage->allowRadio->SetValue(true); }, {}, {1, 0, 0}},
      {"demo, SSH port moved", demo, [](AccountSetupWizard* w) { w->protocolsPage->portSpins[0]->SetValue(2200); },
       demoWith({{2, {"Demo SSH", 1, "127.0.0.1", 2200, ProtocolSsh, 1}}}), {}},
      {"demo, FTP unticked: the first listener left takes the master's place", demo,
       [](AccountSetupWizard* w) { w->protocolsPage->checkBoxes[4]->SetValue(false); },
       demoWith({{0, {"Demo FTP", 0, "127.0.0.1", 9990, ProtocolFtpsImplicit, 1}}}, {}, {1}), {}},
      {"demo, Telnet unticked and SFTP ticked", demo,
       [](AccountSetupWizard* w) {
         w->protocolsPage->checkBoxes[3]->SetValue(false);
         w->protocolsPage->checkBoxes[1]->SetValue(true);
         w->protocolsPage->portSpins[1]->SetValue(2022);
       },
       demoWith({}, {{kSlaveDomainName, 1, "127.0.0.1", 2022, ProtocolSftp, 1}}, {5}), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    removeFiles();
    DomainRoot written;
    c.configuration(&written);
    writeFile(&written);
    DomainRoot before;
    readBack(&before);
    runWizard([&](AccountSetupWizard* wizard) { if (c.edit) c.edit(wizard); }, wxID_OK);
    DomainRoot after;
    readBack(&after);
    EXPECT_EQ(listenersOf(after), c.listeners.empty() ? listenersOf(before) : c.listeners);
    EXPECT_EQ(admittedBy(after), c.admitted.empty() ? admittedBy(before) : c.admitted);
    EXPECT_EQ(keysOf(after), keysOf(before)) << "the certificate was not changed";
  }
  fs::remove_all(paneltest::programFolder() + "keys");
}

}  // namespace
}  // namespace ornix

int main(int argc, char** argv) { return paneltest::testMain(argc, argv, {.relocate = true, .gui = true}); }
