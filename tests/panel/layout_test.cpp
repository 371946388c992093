// Every window of the panel laid out on a real (virtual) display with the
// desktop's default theme and font: each control lies inside its parent's
// client area, no two sibling controls overlap, and no label is given less
// room than it needs. A screenshot of each window is saved under
// test-output/panel/ of the build folder for a look by eye. One window per
// test: on a bare X server only the first window a process maps is painted
// in time for its picture, and ctest runs every test in a process of its own.
#define ORNIX_PANEL_TEST_GUI
#include <wx/bmpbuttn.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/dcmemory.h>
#include <wx/dcscreen.h>
#include <wx/evtloop.h>
#include <wx/image.h>
#include <wx/notebook.h>
#include <wx/panel.h>
#include <wx/radiobut.h>
#include <wx/statbmp.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/wizard.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "panel/account_dialogs.h"
#include "panel/account_manager.h"
#include "panel/certificate_generator.h"
#include "panel/layout_fit.h"
#include "panel/main_window.h"
#include "panel/options_dialog.h"
#include "panel/settings_writer.h"
#include "panel/setup_wizard.h"
#include "panel_test_support.h"

namespace ornix {
namespace {

std::string describe(const wxWindow* window) {
  std::string text = wxString(window->GetClassInfo()->GetClassName()).utf8_str().data();
  const wxString label = window->GetLabel();
  if (!label.empty()) text += " \"" + std::string(label.utf8_str().data()).substr(0, 40) + "\"";
  const wxRect r = window->GetRect();
  return text + " at " + std::to_string(r.x) + "," + std::to_string(r.y) + " " + std::to_string(r.width) + "x" +
         std::to_string(r.height);
}

// Windows whose children are parts of one control, not laid out by us.
bool laysOutItsChildren(const wxWindow* window) {
  return window->IsKindOf(wxCLASSINFO(wxPanel)) || window->IsKindOf(wxCLASSINFO(wxStaticBox)) ||
         window->IsKindOf(wxCLASSINFO(wxNotebook)) || window->IsTopLevel();
}

// A control that shows a one-line label must get the room of its label.
bool needsItsBestSize(const wxWindow* window) {
  if (window->IsKindOf(wxCLASSINFO(wxStaticText))) return !window->HasFlag(wxST_NO_AUTORESIZE);
  return window->IsKindOf(wxCLASSINFO(wxButton)) || window->IsKindOf(wxCLASSINFO(wxCheckBox)) ||
         window->IsKindOf(wxCLASSINFO(wxRadioButton));
}

void checkChildren(const wxWindow* parent, std::vector<std::string>* problems) {
  wxRect client(wxPoint(0, 0), parent->GetClientSize());
  if (auto* box = wxDynamicCast(parent, wxStaticBox)) {
    // Inside the frame the box draws, below its caption.
    // (Its client area already starts below the caption.)
    int top = 0;
    int other = 0;
    box->GetBordersForSizer(&top, &other);
    client = wxRect(0, 0, client.width - 2 * other, client.height - other);
  }
  std::vector<const wxWindow*> shown;
  for (const wxWindow* child : parent->GetChildren()) {
    if (!child->IsShown() || child->IsTopLevel()) continue;
    // A box caption is drawn in its box's frame, not among the box's controls.
    if (child->GetName() == kBoxCaptionName) continue;
    shown.push_back(child);
  }
  for (size_t i = 0; i < shown.size(); ++i) {
    const wxWindow* child = shown[i];
    const wxRect rect = child->GetRect();
    // A notebook places its pages itself; what is on them is ours.
    const bool page = parent->IsKindOf(wxCLASSINFO(wxNotebook));
    if (!page && !client.Contains(rect))
      problems->push_back(describe(child) + " lies outside the client area " + std::to_string(client.width) + "x" +
                          std::to_string(client.height) + " of " + describe(parent));
    if (needsItsBestSize(child)) {
      const wxSize best = child->GetBestSize();
      if (rect.width < best.x || rect.height < best.y)
        problems->push_back(describe(child) + " is smaller than its label needs (" + std::to_string(best.x) + "x" +
                            std::to_string(best.y) + ")");
    }
    for (size_t j = i + 1; j < shown.size(); ++j)
      if (rect.Intersects(shown[j]->GetRect()))
        problems->push_back(describe(child) + " overlaps " + describe(shown[j]));
    if (laysOutItsChildren(child)) checkChildren(child, problems);
  }
}

// Lets the toolkit map, size and paint the window as it would on screen.
void settle(wxWindow* window) {
  for (int i = 0; i < 15; ++i) {
    window->Refresh();
    window->Update();
    wxTheApp->ProcessPendingEvents();
    wxEventLoopGuarantor loop;
    wxEventLoopBase::GetActive()->YieldFor(wxEVT_CATEGORY_ALL);
    wxMilliSleep(20);
  }
}

void screenshot(wxWindow* window, const std::string& name) {
  const std::string folder = std::string(ORNIX_BINARY_DIR) + "/test-output/panel";
  std::filesystem::create_directories(folder);
  const wxRect rect = window->GetScreenRect();
  wxBitmap bitmap(rect.width, rect.height);
  {
    wxScreenDC screen;
    wxMemoryDC memory(bitmap);
    memory.Blit(0, 0, rect.width, rect.height, &screen, rect.x, rect.y);
  }
  if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG)) wxImage::AddHandler(new wxPNGHandler);
  EXPECT_TRUE(bitmap.ConvertToImage().SaveFile(folder + "/" + name + ".png", wxBITMAP_TYPE_PNG)) << name;
}

// Shows window, checks its layout and saves its picture as name.
void checkLayout(wxWindow* window, const std::string& name) {
  window->Show();
  window->Raise();
  settle(window);
  std::vector<std::string> problems;
  checkChildren(window, &problems);
  for (const std::string& problem : problems) ADD_FAILURE() << name << ": " << problem;
  screenshot(window, name);
  window->Hide();  // out of the way of the next window's picture
  settle(window);
}

// A configuration with one domain and one account with a long home folder.
struct Configuration {
  DomainRoot root;
  Configuration() {
    Domain* domain = addDomain(&root, "My FTP Server", 1, "", 21, ProtocolFtp);
    Account* account = addAccount(domain, "someone", "x", "/srv/ftp/some/rather/long/folder/name/for/a/home", 0x44);
    if (account) addAccountPath(account, "/srv/ftp/shared/reports/2026/quarterly", 0x66);
  }
};

class LayoutTest : public testing::Test {
 protected:
  void TearDown() override { wxTheApp->ProcessIdle(); }
};

TEST_F(LayoutTest, MainWindow) {
  auto* window = new ControlPanelDialog(nullptr, wxID_ANY, "Ornix Velmora control panel", wxDefaultPosition,
                                        wxSize(480, 480), wxCAPTION | wxCLOSE_BOX, "OrnixVelmora");
  checkLayout(window, "main_window");
  window->Destroy();
}

class OptionsPageLayoutTest : public LayoutTest, public testing::WithParamInterface<int> {};

TEST_P(OptionsPageLayoutTest, ServerOptionsDialog) {
  SettingsRecord settings;
  initSettingsRecord(&settings);
  ServerOptionsDialog dialog(nullptr, &settings, wxID_ANY, "Configure server options", wxDefaultPosition,
                             wxSize(360, 360), wxCAPTION, "Config_Server");
  dialog.notebook->SetSelection(GetParam());
  checkLayout(&dialog, "options_page" + std::to_string(GetParam() + 1));
}

INSTANTIATE_TEST_SUITE_P(Pages, OptionsPageLayoutTest, testing::Values(0, 1));

TEST_F(LayoutTest, CertificateGenerator) {
  CertGeneratorDialog dialog(nullptr, wxID_ANY, "Generate SSL certificate for server", wxDefaultPosition,
                             wxSize(360, 360), wxCAPTION, "SSL_Cert_Gen");
  checkLayout(&dialog, "certificate_generator");
}

TEST_F(LayoutTest, AccountManager) {
  Configuration configuration;
  AccountManagerDialog dialog(nullptr, &configuration.root, wxID_ANY, "Custom Account Manager", wxDefaultPosition,
                              wxSize(kAccountManagerWidth, kAccountManagerHeight), wxCAPTION, "Account_Manager");
  dialog.accountList->SetItemState(1, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
  checkLayout(&dialog, "account_manager");
}

TEST_F(LayoutTest, NewAccountDialog) {
  NewAccountDialog add(nullptr, "/srv/ftp", wxID_ANY, "Add user account", wxDefaultPosition, wxSize(370, 200),
                       wxCAPTION, "Add_New_Acct");
  add.homePathText->SetValue("/srv/ftp/some/rather/long/folder/name");
  checkLayout(&add, "new_account");
}

TEST_F(LayoutTest, ChangePasswordDialog) {
  ChangePasswordDialog change(nullptr, "someone", wxID_ANY, "Change account password", wxDefaultPosition,
                              wxSize(370, 160), wxCAPTION, "Change_Acct_Pass");
  checkLayout(&change, "change_password");
}

class WizardPageLayoutTest : public LayoutTest, public testing::WithParamInterface<int> {};

TEST_P(WizardPageLayoutTest, SetupWizard) {
  AccountSetupWizard* wizard = createSetupWizard(nullptr);
  wxWizardPage* pages[] = {wizard->protocolsPage, wizard->certificatePage, wizard->restrictionsPage,
                           wizard->accountKindPage};
  wizard->ShowPage(pages[GetParam()], true);
  checkLayout(wizard, "wizard_page" + std::to_string(GetParam() + 1));
  wizard->Destroy();
}

INSTANTIATE_TEST_SUITE_P(Pages, WizardPageLayoutTest, testing::Values(0, 1, 2, 3));

}  // namespace
}  // namespace ornix

int main(int argc, char** argv) { return paneltest::testMain(argc, argv, {.relocate = true, .gui = true}); }
