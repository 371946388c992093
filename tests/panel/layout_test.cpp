// Every window of the panel laid out on a real (virtual) display with the
// desktop's default theme, at its default font and at 1.5 times that size
// (GDK_DPI_SCALE=1.5, which GTK reads once: each scale runs in a process of its
// own). Each control lies inside its parent's client area, no two sibling
// controls overlap, no label is given less room than it needs or touches a
// border, every control in a box keeps the same margin from the box's line on
// each side, fields show their typical values whole, list rows are not cut,
// separators span the rows they divide, label/field rows line up in columns,
// and no text speaks of Windows. A screenshot of each window at each scale is
// saved under test-output/panel/ of the build folder for a look by eye. One
// window per test: on a bare X server only the first window a process maps is
// painted in time for its picture, and ctest runs every test in a process of
// its own.
#define ORNIX_PANEL_TEST_GUI
#include <sys/wait.h>
#include <unistd.h>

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
#include <wx/spinctrl.h>
#include <wx/statbmp.h>
#include <wx/statbox.h>
#include <wx/statline.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/wizard.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "panel/account_dialogs.h"
#include "panel/account_manager.h"
#include "panel/certificate_generator.h"
#include "panel/layout_fit.h"
#include "panel/list_controls.h"
#include "panel/main_window.h"
#include "panel/options_dialog.h"
#include "panel/settings_writer.h"
#include "panel/setup_wizard.h"
#include "panel_test_support.h"

namespace ornix {
namespace {

// The font scale this process checks ("1" the default); its screenshots carry it in their names.
constexpr const char* kScaleEnv = "ORNIX_LAYOUT_SCALE";
const char* const kScales[] = {"1", "1.5"};

// How close text may come to a border: a window's edge, a panel's edge, a button's edge.
constexpr int kWindowEdgeGap = 8;
constexpr int kInnerEdgeGap = 3;
constexpr int kButtonLabelGap = 6;
// The room every control in a box keeps from the line the box draws, on each side.
constexpr int kBoxMargin = 5;
// How far a separator's ends may lie inside the rows it divides.
constexpr int kSeparatorSlack = 2;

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

// A control that shows a one-line label or value must get the room it needs.
bool needsItsBestSize(const wxWindow* window) {
  if (window->IsKindOf(wxCLASSINFO(wxStaticText))) return !window->HasFlag(wxST_NO_AUTORESIZE);
  return window->IsKindOf(wxCLASSINFO(wxButton)) || window->IsKindOf(wxCLASSINFO(wxCheckBox)) ||
         window->IsKindOf(wxCLASSINFO(wxRadioButton)) || window->IsKindOf(wxCLASSINFO(wxSpinCtrl));
}

bool showsText(const wxWindow* window) {
  return window->IsKindOf(wxCLASSINFO(wxStaticText)) || window->IsKindOf(wxCLASSINFO(wxButton)) ||
         window->IsKindOf(wxCLASSINFO(wxCheckBox)) || window->IsKindOf(wxCLASSINFO(wxRadioButton)) ||
         window->IsKindOf(wxCLASSINFO(wxTextCtrl));
}

// Where a control's text is drawn: a fixed-width centred label draws it in its middle.
wxRect drawnRect(const wxWindow* window) {
  wxRect rect = window->GetRect();
  if (window->IsKindOf(wxCLASSINFO(wxStaticText)) && window->HasFlag(wxST_NO_AUTORESIZE) &&
      window->HasFlag(wxALIGN_CENTRE_HORIZONTAL)) {
    const int text = window->GetTextExtent(window->GetLabel()).x;
    rect.x += std::max(0, (rect.width - text) / 2);
    rect.width = std::min(rect.width, text);
  }
  return rect;
}

// The list rows a list control shows, with whether each is drawn in the grey bold look.
std::vector<std::pair<wxString, bool>> listRows(const wxWindow* window) {
  std::vector<std::pair<wxString, bool>> rows;
  const auto* list = dynamic_cast<const wxListCtrl*>(window);
  if (!list) return rows;
  for (long row = 0; row < list->GetItemCount(); ++row) {
    if (const auto* accounts = dynamic_cast<const AccountListCtrl*>(window))
      rows.emplace_back(accounts->OnGetItemText(row, 0), accounts->OnGetItemAttr(row) != nullptr);
    else if (const auto* paths = dynamic_cast<const PathListCtrl*>(window))
      rows.emplace_back(paths->OnGetItemText(row, 0), paths->OnGetItemAttr(row) != nullptr);
    else if (const auto* addresses = dynamic_cast<const AddressListCtrl*>(window))
      rows.emplace_back(addresses->OnGetItemText(row, 0), false);
  }
  return rows;
}

void checkControl(const wxWindow* parent, const wxWindow* child, const wxRect& client,
                  std::vector<std::string>* problems) {
  const wxRect rect = child->GetRect();
  if (needsItsBestSize(child)) {
    const wxSize best = child->GetBestSize();
    if (rect.width < best.x || rect.height < best.y)
      problems->push_back(describe(child) + " is smaller than its label needs (" + std::to_string(best.x) + "x" +
                          std::to_string(best.y) + ")");
  }
  // Text in a box is held to the box's margin instead (checkBoxMargin).
  const bool inBox = parent->IsKindOf(wxCLASSINFO(wxStaticBox));
  if (showsText(child) && !inBox && !parent->IsKindOf(wxCLASSINFO(wxNotebook))) {
    const int gap = parent->IsTopLevel() ? kWindowEdgeGap : kInnerEdgeGap;
    const wxRect drawn = drawnRect(child);
    if (drawn.x < client.x + gap || drawn.y < client.y + gap || drawn.GetRight() > client.GetRight() - gap ||
        drawn.GetBottom() > client.GetBottom() - gap)
      problems->push_back(describe(child) + " touches a border of " + describe(parent));
  }
  if (child->IsKindOf(wxCLASSINFO(wxButton))) {
    const int label = child->GetTextExtent(wxStripMenuCodes(child->GetLabel())).x;
    if (rect.width < label + 2 * kButtonLabelGap)
      problems->push_back(describe(child) + ": its label touches the button's edges");
  }
  if (const auto* text = dynamic_cast<const wxTextCtrl*>(child);
      text && !text->IsMultiLine() && !text->HasFlag(wxTE_PASSWORD) && !text->GetValue().empty()) {
    const int needed = const_cast<wxTextCtrl*>(text)->GetSizeFromText(text->GetValue()).x;
    if (rect.height < text->GetCharHeight() + 2 * kInnerEdgeGap)
      problems->push_back(describe(child) + " is squashed: its text touches its frame");
    if (rect.width < needed)
      problems->push_back(describe(child) + " is too narrow for \"" + std::string(text->GetValue().utf8_str()) +
                          "\" (" + std::to_string(needed) + ")");
  }
  if (const auto* list = dynamic_cast<const wxListCtrl*>(child)) {
    const int column = list->GetColumnWidth(0);
    for (const auto& [row, grey] : listRows(child)) {
      const wxFont font = grey ? list->GetFont().Bold() : list->GetFont();
      int width = 0;
      list->GetTextExtent(row, &width, nullptr, nullptr, nullptr, &font);
      if (column < width + kButtonLabelGap || column > rect.width)
        problems->push_back(describe(child) + ": row \"" + std::string(row.utf8_str()) + "\" is cut (column " +
                            std::to_string(column) + ")");
    }
  }
  const wxString label = child->GetLabel().Lower();
  if (label.Contains("windows"))
    problems->push_back(describe(child) + " speaks of Windows on " + wxGetOsDescription().ToStdString());
}

// A separator spans the rows it divides: as far left and right as the widest
// sibling in its column (those that share some of its width).
void checkSeparator(const wxWindow* line, const std::vector<const wxWindow*>& siblings,
                    std::vector<std::string>* problems) {
  int left = line->GetRect().x;
  int right = line->GetRect().GetRight();
  for (const wxWindow* other : siblings) {
    if (other == line || other->IsKindOf(wxCLASSINFO(wxStaticLine))) continue;
    if (other->GetRect().GetRight() < left || other->GetRect().x > right) continue;
    left = std::min(left, other->GetRect().x);
    right = std::max(right, other->GetRect().GetRight());
  }
  if (line->GetRect().x > left + kSeparatorSlack || line->GetRect().GetRight() < right - kSeparatorSlack)
    problems->push_back(describe(line) + " is shorter than the rows it divides (" + std::to_string(left) + " to " +
                        std::to_string(right) + ")");
}

// The area inside the line a box draws, in the coordinates of the controls in
// it (made with the box as their parent): GTK places them in a window of its
// own inside the frame's line and below its caption. Measured on screen from
// where control lies; the line is as wide on the right and at the bottom as on
// the left.
wxRect boxInterior(const wxWindow* box, const wxWindow* control) {
  const wxPoint frame = box->GetParent()->ClientToScreen(box->GetPosition());
  const wxPoint origin = control->GetScreenPosition() - control->GetPosition();
  const int line = origin.x - frame.x;
  return wxRect(0, 0, frame.x + box->GetSize().x - line - origin.x, frame.y + box->GetSize().y - line - origin.y);
}

// A control in a box keeps the box's margin from its line on every side.
void checkBoxMargin(const wxWindow* box, const wxWindow* control, const wxRect& interior,
                    std::vector<std::string>* problems) {
  const wxRect rect = control->GetRect();
  const struct {
    const char* side;
    int room;
  } sides[] = {{"left", rect.x - interior.x},
               {"top", rect.y - interior.y},
               {"right", interior.GetRight() - rect.GetRight()},
               {"bottom", interior.GetBottom() - rect.GetBottom()}};
  for (const auto& [side, room] : sides)
    if (room < kBoxMargin)
      problems->push_back(describe(control) + " is " + std::to_string(room) + " px from the " + side + " line of " +
                          describe(box) + " (the box's margin is " + std::to_string(kBoxMargin) + ")");
}

void checkChildren(const wxWindow* parent, std::vector<std::string>* problems) {
  wxRect client(wxPoint(0, 0), parent->GetClientSize());
  const bool box = parent->IsKindOf(wxCLASSINFO(wxStaticBox));
  std::vector<const wxWindow*> shown;
  for (const wxWindow* child : parent->GetChildren()) {
    if (!child->IsShown() || child->IsTopLevel()) continue;
    // A box caption is drawn in its box's frame, not among the box's controls.
    if (child->GetName() == kBoxCaptionName) continue;
    shown.push_back(child);
  }
  if (box && !shown.empty()) client = boxInterior(parent, shown.front());
  for (size_t i = 0; i < shown.size(); ++i) {
    const wxWindow* child = shown[i];
    const wxRect rect = child->GetRect();
    if (box) checkBoxMargin(parent, child, client, problems);
    // A notebook places its pages itself; what is on them is ours.
    const bool page = parent->IsKindOf(wxCLASSINFO(wxNotebook));
    if (!page && !client.Contains(rect))
      problems->push_back(describe(child) + " lies outside the client area " + std::to_string(client.width) + "x" +
                          std::to_string(client.height) + " of " + describe(parent));
    checkControl(parent, child, client, problems);
    if (child->IsKindOf(wxCLASSINFO(wxStaticLine))) checkSeparator(child, shown, problems);
    for (size_t j = i + 1; j < shown.size(); ++j)
      if (rect.Intersects(shown[j]->GetRect()))
        problems->push_back(describe(child) + " overlaps " + describe(shown[j]));
    if (laysOutItsChildren(child)) checkChildren(child, problems);
  }
}

// Controls that stand in one column of label/field rows start at one x.
void checkColumn(const std::vector<const wxWindow*>& column, std::vector<std::string>* problems) {
  for (const wxWindow* control : column) {
    const int x = control->GetScreenRect().x;
    if (x != column.front()->GetScreenRect().x)
      problems->push_back(describe(control) + " does not line up with " + describe(column.front()));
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

// Shows window, checks its layout and that each of columns lines up, and saves
// its picture as name (with the scale, when not the default).
void checkLayout(wxWindow* window, const std::string& name,
                 const std::vector<std::vector<const wxWindow*>>& columns = {}) {
  const char* scale = std::getenv(kScaleEnv);
  const std::string shot = name + (scale && std::string(scale) != "1" ? std::string("-scale") + scale : "");
  window->Show();
  window->Raise();
  settle(window);
  std::vector<std::string> problems;
  checkChildren(window, &problems);
  for (const auto& column : columns) checkColumn(column, &problems);
  for (const std::string& problem : problems) ADD_FAILURE() << shot << ": " << problem;
  screenshot(window, shot);
  window->Hide();  // out of the way of the next window's picture
  settle(window);
}

// A configuration with one domain and one account with typical values.
struct Configuration {
  DomainRoot root;
  Configuration() {
    Domain* domain = addDomain(&root, "My FTP Server", 1, "", 21, ProtocolFtp);
    Account* account = addAccount(domain, "someone", "x", "/srv/ftp/accounts/someone", 0x44);
    if (!account) return;
    addAccountPath(account, "/srv/ftp/shared/reports", 0x66);
    std::snprintf(account->publicKeyFile, sizeof account->publicKeyFile, "%s",
                  "/opt/ornix-velmora/pubkeys/someone.pub");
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
  std::snprintf(settings.logFolder, sizeof settings.logFolder, "%s", "/opt/ornix-velmora/logs");
  ServerOptionsDialog dialog(nullptr, &settings, wxID_ANY, "Configure server options", wxDefaultPosition,
                             wxSize(360, 360), wxCAPTION, "Config_Server");
  dialog.notebook->SetSelection(GetParam());
  checkLayout(&dialog, "options_page" + std::to_string(GetParam() + 1),
              {{dialog.pathField, dialog.rollOverSize}});
}

INSTANTIATE_TEST_SUITE_P(Pages, OptionsPageLayoutTest, testing::Values(0, 1));

TEST_F(LayoutTest, CertificateGenerator) {
  CertGeneratorDialog dialog(nullptr, wxID_ANY, "Generate SSL certificate for server", wxDefaultPosition,
                             wxSize(360, 360), wxCAPTION, "SSL_Cert_Gen");
  checkLayout(&dialog, "certificate_generator",
              {{dialog.serverField, dialog.groupField, dialog.companyField, dialog.cityField, dialog.stateField,
                dialog.countryField}});
}

TEST_F(LayoutTest, AccountManager) {
  Configuration configuration;
  AccountManagerDialog dialog(nullptr, &configuration.root, wxID_ANY, "Custom Account Manager", wxDefaultPosition,
                              wxSize(kAccountManagerWidth, kAccountManagerHeight), wxCAPTION, "Account_Manager");
  dialog.accountList->SetItemState(1, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
  checkLayout(&dialog, "account_manager", {{dialog.loginText, dialog.homePathText, dialog.publicKeyFileText}});
}

TEST_F(LayoutTest, NewAccountDialog) {
  NewAccountDialog add(nullptr, "/srv/ftp", wxID_ANY, "Add user account", wxDefaultPosition, wxSize(370, 200),
                       wxCAPTION, "Add_New_Acct");
  add.loginText->SetValue("someone");
  add.homePathText->SetValue("/srv/ftp/accounts/someone");
  checkLayout(&add, "new_account", {{add.loginText, add.homePathText}});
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
  std::vector<const wxWindow*> ports(std::begin(wizard->protocolsPage->portSpins),
                                     std::end(wizard->protocolsPage->portSpins));
  checkLayout(wizard, "wizard_page" + std::to_string(GetParam() + 1), {ports});
  wizard->Destroy();
}

INSTANTIATE_TEST_SUITE_P(Pages, WizardPageLayoutTest, testing::Values(0, 1, 2, 3));

// Runs this program once per scale, each in a process of its own; the first failure's status.
int runAtEveryScale(char** argv) {
  int result = 0;
  for (const char* scale : kScales) {
    std::fflush(stdout);
    const pid_t child = ::fork();
    if (child == 0) {
      ::setenv(kScaleEnv, scale, 1);
      if (std::string(scale) == "1")
        ::unsetenv("GDK_DPI_SCALE");
      else
        ::setenv("GDK_DPI_SCALE", scale, 1);
      ::execv(plat::programPath().c_str(), argv);
      std::perror("execv");
      ::_exit(127);
    }
    int status = 0;
    while (child > 0 && ::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    const int code = child < 0 ? 1 : WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (result == 0) result = code;
  }
  return result;
}

}  // namespace
}  // namespace ornix

int main(int argc, char** argv) {
  const std::string name = std::filesystem::path(argv[0]).filename();
  bool listing = false;
  for (int i = 1; i < argc; ++i) listing = listing || std::string(argv[i]).rfind("--gtest_list_tests", 0) == 0;
  if (name != "ornixd" && name != "xdg-open" && !listing && !std::getenv(ornix::kScaleEnv))
    return ornix::runAtEveryScale(argv);
  return paneltest::testMain(argc, argv, {.relocate = true, .gui = true});
}
