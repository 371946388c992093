// The setup wizard's pages as they come from a written "ornixd.fsi" (rows and
// ports per protocol code, the last master's filter, lists, account kind and
// certificate), the legacy file moved into place, and the page buttons: address
// add and delete, certificate chooser and generator, account manager.
#define ORNIX_PANEL_TEST_GUI
#include "panel/setup_wizard.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/filedlg.h>
#include <wx/image.h>
#include <wx/msgdlg.h>
#include <wx/radiobut.h>
#include <wx/spinctrl.h>
#include <wx/textctrl.h>
#include <wx/textdlg.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/config_file.h"
#include "panel/account_manager.h"
#include "panel/certificate_generator.h"
#include "panel/config_writer.h"
#include "panel_test_support.h"
#include "platform/file.h"
#include "platform/system.h"

namespace ornix {
namespace {

namespace fs = std::filesystem;
using paneltest::ScriptedModals;

class SetupWizardTest : public testing::Test {
 protected:
  void SetUp() override { removeFiles(); }
  void TearDown() override {
    closeWizard();
    removeFiles();
    ::unsetenv("ORNIX_PLATFORM");
    AccountSetupWizard::accountManagerRunner = runAccountManager;
  }

  static std::string folder() { return paneltest::programFolder(); }
  static std::string configPath() { return folder() + kConfigFileName; }
  static void removeFiles() {
    for (const char* name : {kConfigFileName, "ornixd.fsi.bak", kLegacyConfigFileName, kWizardPictureFile})
      fs::remove(folder() + name);
  }

  // Writes root's domains as the configuration file at path.
  static void writeFile(DomainRoot* root, const std::string& path) {
    ASSERT_EQ(writeConfigFile(path.c_str(), &root->domains), 0);
  }

  AccountSetupWizard* openWizard() {
    wizard_ = new AccountSetupWizard(nullptr, wxID_ANY, kSetupWizardTitle, wxNullBitmap, wxDefaultPosition,
                                     wxCAPTION);
    return wizard_;
  }
  void closeWizard() {
    if (!wizard_) return;
    wizard_->Destroy();
    wxTheApp->ProcessIdle();
    wizard_ = nullptr;
  }

  // Presses the button with id as a user would: the event starts at the button.
  void press(int id) { paneltest::pressButton(wizard_, id); }

  static std::vector<std::string> rows(const AddressListCtrl* list) {
    std::vector<std::string> texts;
    for (long row = 0; row < list->GetItemCount(); ++row)
      texts.push_back(list->OnGetItemText(row, 0).utf8_str().data());
    EXPECT_EQ(list->OnGetItemText(list->GetItemCount(), 0), "");
    EXPECT_EQ(list->OnGetItemText(0, 1), "");
    return texts;
  }

  void expectRows(const std::vector<std::pair<bool, int>>& expected) {
    for (int row = 0; row < kProtocolRowCount; ++row) {
      SCOPED_TRACE(kProtocolRows[row].label);
      EXPECT_EQ(wizard_->protocolsPage->checkBoxes[row]->GetValue(), expected[row].first);
      EXPECT_EQ(wizard_->protocolsPage->portSpins[row]->GetValue(), expected[row].second);
    }
  }

  AccountSetupWizard* wizard_ = nullptr;
};

TEST_F(SetupWizardTest, TheMainWindowsWizardShowsThePictureBesideTheProgram) {
  const std::string picture = folder() + kWizardPictureFile;
  if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG)) wxImage::AddHandler(new wxPNGHandler);
  ASSERT_TRUE(wxImage(32, 48).SaveFile(picture, wxBITMAP_TYPE_PNG));
  const struct {
    const char* content;  // nullptr: keep the saved picture; "": no file
    int width;
  } cases[] = {{nullptr, 32}, {"not a picture", 0}, {"", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.width);
    if (c.content && *c.content) std::ofstream(picture, std::ios::binary | std::ios::trunc) << c.content;
    if (c.content && !*c.content) fs::remove(picture);
    wizard_ = createSetupWizard(nullptr);
    EXPECT_EQ(wizard_->GetTitle(), kSetupWizardTitle);
    EXPECT_EQ(wizard_->GetWindowStyleFlag() & (wxCAPTION | wxCLOSE_BOX | wxSYSTEM_MENU), long{wxCAPTION});
    EXPECT_EQ(wizard_->GetBitmap().IsOk() ? wizard_->GetBitmap().GetWidth() : 0, c.width);
    closeWizard();
  }
}

TEST_F(SetupWizardTest, MasterAndSlavesTickTheirRowsWithTheirPorts) {
  DomainRoot root;
  Domain* master = addDomain(&root, "main", 1, "127.0.0.1", 2121, ProtocolFtp);
  for (auto [port, code] : {std::pair{2222, ProtocolSftp}, {2323, ProtocolTelnet}}) {
    Domain* slave = addDomain(&root, "slv", 0, "127.0.0.1", port, code);  // disabled ticks all the same
    slave->isSlave = 1;
    slave->master = master;
  }
  writeFile(&root, configPath());
  openWizard();
  expectRows({{false, 22}, {true, 2222}, {false, 22}, {true, 2323}, {true, 2121}, {false, 21}, {false, 990}});
  EXPECT_STREQ(wizard_->configPath, configPath().c_str());
  EXPECT_EQ(wizard_->workingCopy.domains.count, 3);

  // Back and Next walk the four pages in order; the last offers Finish.
  EXPECT_EQ(wizard_->protocolsPage->GetPrev(), nullptr);
  EXPECT_EQ(wizard_->protocolsPage->GetNext(), wizard_->certificatePage);
  EXPECT_EQ(wizard_->certificatePage->GetNext(), wizard_->restrictionsPage);
  EXPECT_EQ(wizard_->restrictionsPage->GetNext(), wizard_->accountKindPage);
  EXPECT_EQ(wizard_->accountKindPage->GetPrev(), wizard_->restrictionsPage);
  EXPECT_EQ(wizard_->accountKindPage->GetNext(), nullptr);
}

TEST_F(SetupWizardTest, EveryProtocolCodeMapsToItsRow) {
  const struct {
    int code;
    int row;
  } cases[] = {{ProtocolSsh, 0},      {ProtocolSftp, 1},         {ProtocolSshShell, 2},     {ProtocolTelnet, 3},
               {ProtocolFtp, 4},      {ProtocolFtpNoTls, 4},     {ProtocolFtpsExplicit, 5}, {ProtocolFtpsImplicit, 6},
               {ProtocolHttp, -1},    {ProtocolHttps, -1},       {99, -1}};  // no row: not shown
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(protocolRowOf(c.code), c.row);
  }
  // Through the file: a spin accepts ports above 65535 and shows the last domain of its row;
  // a web login after the SSH domain neither ticks nor moves the SSH row.
  DomainRoot root;
  addDomain(&root, "a", 1, "", 70000, ProtocolSftp);
  addDomain(&root, "b", 1, "", 2200, ProtocolSsh);
  addDomain(&root, "c", 1, "", 8443, ProtocolHttps);
  addDomain(&root, "d", 1, "", 21, ProtocolFtp);
  addDomain(&root, "e", 1, "", 2121, ProtocolFtpNoTls);
  addDomain(&root, "f", 1, "", 8080, ProtocolHttp);
  writeFile(&root, configPath());
  openWizard();
  expectRows({{true, 2200}, {true, 70000}, {false, 22}, {false, 23}, {true, 2121}, {false, 21}, {false, 990}});
}

TEST_F(SetupWizardTest, TheLastMasterFillsTheOtherPages) {
  DomainRoot root;
  Domain* first = addDomain(&root, "first", 1, "", 21, ProtocolFtp);
  first->filterEnabled = 1;
  first->filterMode = 0;
  addAllowedAddress(first, "10.*");
  setAccountKind(first, AccountKindWindows);
  addKeyFile(first, KeyTypeSslKey, "/srv/first.pem", "");
  Domain* second = addDomain(&root, "second", 1, "", 22, ProtocolSsh);
  second->filterEnabled = 0;  // not shown: mode 1 alone selects the block list
  second->filterMode = 1;
  addBlockedAddress(second, "192.168.*");
  addBlockedAddress(second, "10.0.0.1");
  setAccountKind(second, AccountKindCustom);
  addKeyFile(second, KeyTypeSslCertificate, "/srv/cert-only.pem", "");
  addKeyFile(second, KeyTypeSslKey, "/srv/second.pem", "phrase");
  addKeyFile(second, KeyTypeSslKey, "/srv/third.pem", "");
  writeFile(&root, configPath());
  openWizard();

  IpRestrictionsPage* page = wizard_->restrictionsPage;
  EXPECT_TRUE(page->blockRadio->GetValue());
  EXPECT_FALSE(page->allowRadio->GetValue());
  EXPECT_EQ(rows(page->blockListCtrl), (std::vector<std::string>{"192.168.*", "10.0.0.1"}));
  EXPECT_EQ(page->blockListCtrl->selectedRow(), 0);
  EXPECT_TRUE(rows(page->allowListCtrl).empty());
  EXPECT_TRUE(wizard_->accountKindPage->customRadio->GetValue());
  EXPECT_TRUE(wizard_->accountKindPage->windowsRadio->IsEnabled());
  EXPECT_EQ(wizard_->certificatePage->pathField->GetValue(), "/srv/second.pem");
}

TEST_F(SetupWizardTest, AMissingFileShowsTheDefaultsAndAllowModeTheAllowList) {
  openWizard();
  expectRows({{false, 22}, {false, 22}, {false, 22}, {false, 23}, {true, 21}, {false, 21}, {false, 990}});
  EXPECT_EQ(wizard_->certificatePage->pathField->GetValue(), folder() + kDefaultCertificateFile);
  EXPECT_EQ(wizard_->restrictionsPage->blockListCtrl->GetItemCount(), 0);
  EXPECT_FALSE(fs::exists(configPath())) << "opening writes nothing";
  closeWizard();

  DomainRoot root;
  Domain* domain = addDomain(&root, "allow", 1, "", 21, ProtocolFtp);
  domain->filterEnabled = 1;
  domain->filterMode = 0;
  addAllowedAddress(domain, "127.0.0.*");
  setAccountKind(domain, AccountKindWindows);
  writeFile(&root, configPath());
  openWizard();
  EXPECT_TRUE(wizard_->restrictionsPage->allowRadio->GetValue());
  EXPECT_EQ(rows(wizard_->restrictionsPage->allowListCtrl), std::vector<std::string>{"127.0.0.*"});
  EXPECT_TRUE(wizard_->accountKindPage->windowsRadio->GetValue());
  closeWizard();

  // Outside the NT family system accounts cannot be chosen.
  ::setenv("ORNIX_PLATFORM", "9x", 1);
  openWizard();
  EXPECT_TRUE(wizard_->accountKindPage->customRadio->GetValue());
  EXPECT_FALSE(wizard_->accountKindPage->windowsRadio->IsEnabled());
}

TEST_F(SetupWizardTest, ALegacyFileReplacesTheConfigurationBeforeReading) {
  DomainRoot current;
  addDomain(&current, "current", 1, "", 21, ProtocolFtp);
  writeFile(&current, configPath());
  DomainRoot legacy;
  addDomain(&legacy, "legacy", 1, "", 4444, ProtocolTelnet);
  writeFile(&legacy, folder() + kLegacyConfigFileName);
  const std::string legacyBytes = paneltest::readFile(folder() + kLegacyConfigFileName);

  openWizard();
  EXPECT_FALSE(fs::exists(folder() + kLegacyConfigFileName));
  EXPECT_EQ(paneltest::readFile(configPath()), legacyBytes);
  EXPECT_TRUE(wizard_->protocolsPage->checkBoxes[3]->GetValue());
  EXPECT_EQ(wizard_->protocolsPage->portSpins[3]->GetValue(), 4444);
  EXPECT_FALSE(wizard_->protocolsPage->checkBoxes[4]->GetValue());
}

TEST_F(SetupWizardTest, AddressButtonsAddAndDeletePatternsOfTheirOwnList) {
  openWizard();
  IpRestrictionsPage* page = wizard_->restrictionsPage;
  auto answer = [](const char* text, int result) {
    return [text, result](wxDialog* dialog) {
      auto* ask = dynamic_cast<wxTextEntryDialog*>(dialog);
      EXPECT_NE(ask, nullptr);
      if (ask) ask->SetValue(wxString::FromUTF8(text));
      return result;
    };
  };
  {
    ScriptedModals modals({answer("192.168.*", wxID_OK), answer(" 10.0.0.1 ", wxID_OK), answer("   ", wxID_OK),
                           answer("ignored", wxID_CANCEL), answer("172.16.*", wxID_OK),
                           answer("1.2.3.4\n5.6.7.8", wxID_OK), [](wxDialog*) { return int{wxID_OK}; }});
    press(kAddBlockedAddressId);
    press(kAddBlockedAddressId);
    press(kAddBlockedAddressId);  // blank: nothing
    press(kAddBlockedAddressId);  // cancelled: nothing
    press(kAddAllowedAddressId);
    press(kAddAllowedAddressId);  // a line break would split the file's line: refused with a message
    EXPECT_EQ(modals.titles, (std::vector<std::string>{kAddAddressTitle, kAddAddressTitle, kAddAddressTitle,
                                                       kAddAddressTitle, kAddAddressTitle, kAddAddressTitle,
                                                       kAddAddressTitle}));
  }
  EXPECT_EQ(rows(page->blockListCtrl), (std::vector<std::string>{"192.168.*", "10.0.0.1"}));
  EXPECT_EQ(page->blockListCtrl->selectedRow(), 1) << "the new pattern is selected";
  EXPECT_EQ(rows(page->allowListCtrl), std::vector<std::string>{"172.16.*"});

  page->blockListCtrl->SetItemState(0, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
  press(kDeleteBlockedAddressId);
  EXPECT_EQ(rows(page->blockListCtrl), std::vector<std::string>{"10.0.0.1"});
  EXPECT_EQ(page->blockListCtrl->selectedRow(), 0);
  EXPECT_EQ(rows(page->allowListCtrl), std::vector<std::string>{"172.16.*"});
  press(kDeleteAllowedAddressId);
  press(kDeleteAllowedAddressId);  // empty list: nothing to delete
  EXPECT_TRUE(rows(page->allowListCtrl).empty());
  EXPECT_EQ(page->allowEntries.count, 0);
  EXPECT_EQ(page->blockEntries.count, 1);
}

TEST_F(SetupWizardTest, CertificateAndAccountButtonsOpenTheirDialogsOverTheWizard) {
  openWizard();
  const wxString shown = wizard_->certificatePage->pathField->GetValue();
  {
    ScriptedModals modals({[&](wxDialog* dialog) {
                             auto* chooser = dynamic_cast<wxFileDialog*>(dialog);
                             EXPECT_NE(chooser, nullptr);
                             if (!chooser) return int{wxID_CANCEL};
                             EXPECT_EQ(chooser->GetMessage(), "Select SSL Certificate file");
                             EXPECT_EQ(chooser->GetWildcard(), "*.*");
                             EXPECT_TRUE(chooser->HasFlag(wxFD_FILE_MUST_EXIST));
                             return int{wxID_CANCEL};
                           },
                           [&](wxDialog* dialog) {
                             EXPECT_EQ(dialog->GetParent(), wizard_);
                             EXPECT_EQ(dialog->GetName(), "SSL_Cert_Gen");
                             return int{wxID_CANCEL};
                           }});
    press(kBrowseCertificateId);
    press(kCreateCertificateId);
    EXPECT_EQ(modals.titles.back(), "Generate SSL certificate for server");
  }
  EXPECT_EQ(wizard_->certificatePage->pathField->GetValue(), shown);
  EXPECT_FALSE(wizard_->certificatePage->pathField->IsEditable());

  static wxWindow* seenParent;
  static DomainRoot* seenConfiguration;
  seenParent = nullptr;
  seenConfiguration = nullptr;
  {
    ScriptedModals modals({[&](wxDialog* dialog) {
      EXPECT_EQ(dialog->GetParent(), wizard_);
      EXPECT_EQ(dialog->GetName(), "Account_Manager");
      return int{wxID_CANCEL};
    }});
    press(kConfigureAccountsId);
    EXPECT_EQ(modals.titles, std::vector<std::string>{"Custom Account Manager"});
  }
  AccountSetupWizard::accountManagerRunner = [](wxWindow* parent, DomainRoot* configuration) {
    seenParent = parent;
    seenConfiguration = configuration;
    addAccount(configuration->domains.first, "added", "", "/tmp", 0);
    return int{wxID_CANCEL};
  };
  press(kConfigureAccountsId);
  EXPECT_EQ(seenParent, wizard_);
  EXPECT_EQ(seenConfiguration, &wizard_->workingCopy);
  EXPECT_NE(findAccount(wizard_->workingCopy.domains.first, "added"), nullptr);
}

TEST_F(SetupWizardTest, TheCertificateJustCreatedBecomesTheCertificatePath) {
  openWizard();
  const std::string certs = folder() + "certs";
  ASSERT_FALSE(fs::exists(certs));
  const auto todaysPath = [this] {
    const plat::LocalTime today = plat::getLocalTime();
    return certificatePath(folder(), today.year, today.month, today.day);
  };
  const std::string made = todaysPath();
  {
    ScriptedModals modals({[](wxDialog* dialog) {
                             paneltest::pressButton(dialog, kCreateCertificateButtonId);
                             return int{wxID_OK};
                           },
                           [](wxDialog*) { return int{wxID_OK}; }});
    press(kCreateCertificateId);
    EXPECT_EQ(modals.titles.back(), "SSL Certificate created");
  }
  if (todaysPath() != made) {
    fs::remove_all(certs);
    GTEST_SKIP() << "the day changed during the test";
  }
  EXPECT_TRUE(fs::exists(made));
  EXPECT_EQ(wizard_->certificatePage->pathField->GetValue(), wxString::FromUTF8(made));
  fs::remove_all(certs);
}

// What Next (forward) or Back does when it leaves page: true when the wizard lets it go.
bool leave(wxWizard* wizard, wxWizardPage* page, bool forward) {
  wxWizardEvent event(wxEVT_WIZARD_PAGE_CHANGING, wizard->GetId(), forward, page);
  event.SetEventObject(page);
  page->GetEventHandler()->ProcessEvent(event);
  return event.IsAllowed();
}

// Answers a message box, noting its text.
ScriptedModals::Answer noteMessage(std::string* text) {
  return [text](wxDialog* shown) {
    auto* box = dynamic_cast<wxMessageDialog*>(shown);
    EXPECT_TRUE(box);
    if (box) *text = box->GetMessage().utf8_str().data();
    return int{wxID_OK};
  };
}

TEST_F(SetupWizardTest, NextRefusesATickedPortOutsideOneTo65535AndFinishRefusesNoProtocol) {
  openWizard();
  ProtocolsPage* page = wizard_->protocolsPage;
  const int implicit = 6;  // "FTPS(SSL/TLS) implicit on port"
  const struct {
    bool ticked;
    int port;
    bool refused;
  } cases[] = {{true, 99999, true}, {true, 0, true},    {true, 65536, true},
               {true, 65535, false}, {true, 1, false},  {false, 99999, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port);
    page->checkBoxes[implicit]->SetValue(c.ticked);
    page->portSpins[implicit]->SetValue(c.port);
    std::string said;
    {
      ScriptedModals modals(c.refused ? std::vector<ScriptedModals::Answer>{noteMessage(&said)}
                                      : std::vector<ScriptedModals::Answer>{});
      EXPECT_EQ(leave(wizard_, page, true), !c.refused);
      EXPECT_TRUE(leave(wizard_, page, false)) << "Back is never refused";
    }
    if (c.refused) {
      EXPECT_NE(said.find("FTPS(SSL/TLS) implicit on port"), std::string::npos) << said;
      EXPECT_NE(said.find(std::to_string(c.port)), std::string::npos) << said;
      EXPECT_NE(said.find("between 1 and 65535"), std::string::npos) << said;
    }
  }

  // Finish on the last page: refused while no row is ticked.
  for (int row = 0; row < kProtocolRowCount; ++row) page->checkBoxes[row]->SetValue(false);
  std::string said;
  {
    ScriptedModals modals({noteMessage(&said)});
    EXPECT_TRUE(leave(wizard_, page, true)) << "the ports are fine";
    EXPECT_FALSE(leave(wizard_, wizard_->accountKindPage, true));
    EXPECT_TRUE(leave(wizard_, wizard_->accountKindPage, false));
  }
  EXPECT_NE(said.find("tick at least one protocol"), std::string::npos) << said;
  page->checkBoxes[1]->SetValue(true);
  EXPECT_TRUE(leave(wizard_, wizard_->accountKindPage, true));
}

TEST_F(SetupWizardTest, AFilterThatIsOffShowsTheBlockChoiceWhateverItsMode) {
  const struct {
    int enabled;
    int mode;
    bool block;
  } cases[] = {{1, 1, true}, {1, 0, false}, {0, 1, true}, {0, 0, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "enabled " << c.enabled << " mode " << c.mode);
    DomainRoot root;
    Domain* domain = addDomain(&root, "main", 1, "", 21, ProtocolFtpNoTls);
    domain->filterEnabled = c.enabled;
    domain->filterMode = c.mode;
    addBlockedAddress(domain, "10.*");
    writeFile(&root, configPath());
    openWizard();
    IpRestrictionsPage* page = wizard_->restrictionsPage;
    EXPECT_EQ(page->blockRadio->GetValue(), c.block);
    EXPECT_EQ(page->allowRadio->GetValue(), !c.block);
    EXPECT_EQ(page->loadedFilterOff, c.enabled != 1);
    EXPECT_EQ(page->loadedBlockPatterns, std::vector<std::string>{"10.*"});
    closeWizard();
  }
}

TEST_F(SetupWizardTest, FinishWithNoTickIsLetThroughWhileAWebLoginStillServes) {
  for (int webEnabled : {1, 0}) {
    SCOPED_TRACE(webEnabled);
    DomainRoot root;
    Domain* master = addDomain(&root, "main", 1, "", 21, ProtocolFtp);
    Domain* web = addDomain(&root, "web", webEnabled, "", 8080, ProtocolHttp);
    web->isSlave = 1;
    web->master = master;
    addDomain(&root, "other", 1, "", 8443, ProtocolHttps);  // another server's: dropped on Finish
    writeFile(&root, configPath());
    openWizard();
    for (int row = 0; row < kProtocolRowCount; ++row) wizard_->protocolsPage->checkBoxes[row]->SetValue(false);
    std::string said;
    {
      ScriptedModals modals(webEnabled ? std::vector<ScriptedModals::Answer>{}
                                       : std::vector<ScriptedModals::Answer>{noteMessage(&said)});
      EXPECT_EQ(leave(wizard_, wizard_->accountKindPage, true), webEnabled == 1);
    }
    closeWizard();
  }
}

}  // namespace
}  // namespace ornix

int main(int argc, char** argv) { return paneltest::testMain(argc, argv, {.relocate = true, .gui = true}); }
