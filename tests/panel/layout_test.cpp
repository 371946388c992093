// Every window of the panel laid out on a real (virtual) display with the
// desktop's default theme: on a 1024 x 768 screen at the default font and at
// 1.5 and 2 times that size (GDK_DPI_SCALE), on a shorter and on a roomy
// screen at 1.5 times the font, and on a 2048 x 1536 screen with everything
// drawn twice as large (GDK_SCALE=2). GTK reads these once, so each run is a
// process of its own, and a run whose GTK prints a critical warning fails.
// Each window lies within the screen's work area, each control inside its
// parent's client area, no two sibling controls overlap, no label is given
// less room than it needs or touches a border, a wrapped text uses the width
// of its box, every control in a box keeps the same margin from the box's line
// on each side, fields show their typical values whole, list rows are not cut,
// separators span the rows they divide, label/field rows line up in columns,
// and no text speaks of Windows. A screenshot of each window in each run is
// saved under test-output/panel/ of the build folder for a look by eye. One
// window per test: on a bare X server only the first window a process maps is
// painted in time for its picture, and ctest runs every test in a process of
// its own.
#define ORNIX_PANEL_TEST_GUI
#include <sys/wait.h>
#include <unistd.h>

#include <wx/arrstr.h>
#include <wx/bmpbuttn.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/dcmemory.h>
#include <wx/dcscreen.h>
#include <wx/display.h>
#include <wx/evtloop.h>
#include <wx/image.h>
#include <wx/notebook.h>
#include <wx/panel.h>
#include <wx/radiobut.h>
#include <wx/scrolwin.h>
#include <wx/spinctrl.h>
#include <wx/statbmp.h>
#include <wx/statbox.h>
#include <wx/statline.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/wizard.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iterator>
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

// One run of every window: the screen it shows on and how much larger than
// by default the desktop draws its fonts (GDK_DPI_SCALE) or everything (GDK_SCALE).
struct Run {
  const char* shot;      // added to the names of the run's screenshots
  const char* screen;    // the private display's screen
  const char* dpiScale;  // GDK_DPI_SCALE, or nullptr
  const char* scale;     // GDK_SCALE, or nullptr
};
const Run kRuns[] = {
    {"", "1024x768x24", nullptr, nullptr},
    {"-scale1.5", "1024x768x24", "1.5", nullptr},
    // What a 1024 x 768 desktop leaves a window inside its panel and frame.
    {"-scale1.5-1024x690", "1024x690x24", "1.5", nullptr},
    {"-scale1.5-1600x1200", "1600x1200x24", "1.5", nullptr},  // the layout that needs no squeezing
    {"-gdkscale2", "2048x1536x24", nullptr, "2"},
    {"-scale2", "1024x768x24", "2", nullptr},  // where only scrolling helps
};
// The index in kRuns of the run this process checks.
constexpr const char* kRunEnv = "ORNIX_LAYOUT_RUN";
// What GTK prints for a call it finds wrong (then goes on as best it can).
constexpr const char* kCriticalMark = "-CRITICAL **";

const Run& thisRun() {
  const char* index = std::getenv(kRunEnv);
  const int run = index ? std::atoi(index) : 0;
  return kRuns[run >= 0 && run < static_cast<int>(std::size(kRuns)) ? run : 0];
}

// How close text may come to a border: a window's edge, a panel's edge, a button's edge.
constexpr int kWindowEdgeGap = 8;
constexpr int kInnerEdgeGap = 3;
constexpr int kButtonLabelGap = 6;
// The room every control in a box keeps from the line the box draws, on each side.
constexpr int kBoxMargin = 5;
// What GTK may give a label beyond the width its text measures.
constexpr int kLabelRounding = 1;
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

// A wrapped text takes the width it has up to its parent's margin: the first
// word of each of its lines would not have fitted at the end of the line before.
void checkWrapping(const wxWindow* parent, const wxWindow* text, const wxRect& client,
                   std::vector<std::string>* problems) {
  const wxString label = text->GetLabel();
  if (!text->IsKindOf(wxCLASSINFO(wxStaticText)) || !label.Contains("\n")) return;
  const int margin = parent->IsTopLevel() ? kWindowMargin : kBoxMargin;
  const int room = client.GetRight() + 1 - margin - text->GetRect().x;
  const wxArrayString lines = wxSplit(label, '\n', '\0');
  for (size_t i = 1; i < lines.size(); ++i) {
    const wxString word = lines[i].BeforeFirst(' ');
    const int width = text->GetTextExtent(lines[i - 1] + " " + word).x + kLabelRounding;
    if (width <= room)
      problems->push_back(describe(text) + " puts \"" + std::string(word.utf8_str()) +
                          "\" on a new line though there is room for it (" + std::to_string(width) + " of " +
                          std::to_string(room) + ")");
  }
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
  // A scrolled area's content spans the whole area it scrolls through.
  if (parent->IsKindOf(wxCLASSINFO(wxScrolledWindow))) client.SetSize(parent->GetVirtualSize());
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
    checkWrapping(parent, child, client, problems);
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
// its picture as name (with the run's mark).
void checkLayout(wxWindow* window, const std::string& name,
                 const std::vector<std::vector<const wxWindow*>>& columns = {}) {
  const std::string shot = name + thisRun().shot;
  window->Show();
  window->Raise();
  settle(window);
  std::vector<std::string> problems;
  const int display = wxDisplay::GetFromWindow(window);
  const wxRect area = wxDisplay(display == wxNOT_FOUND ? 0u : static_cast<unsigned>(display)).GetClientArea();
  if (!area.Contains(window->GetScreenRect()))
    problems.push_back(describe(window) + " does not lie within the screen's work area " + std::to_string(area.x) +
                       "," + std::to_string(area.y) + " " + std::to_string(area.width) + "x" +
                       std::to_string(area.height));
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
  // The picture beside the pages, as the panel finds it beside itself.
  const std::string picture = std::string(ORNIX_BINARY_DIR) + "/panel/resources/" + kWizardPictureFile;
  std::error_code error;
  std::filesystem::copy_file(picture, paneltest::programFolder() + kWizardPictureFile,
                             std::filesystem::copy_options::overwrite_existing, error);
  ASSERT_FALSE(error) << picture << ": " << error.message();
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

// Runs this program once per run of kRuns, each in a process of its own whose
// standard error is passed on and searched for GTK's critical warnings; the
// first failure's status.
int runEveryLayout(char** argv) {
  int result = 0;
  for (size_t run = 0; run < std::size(kRuns); ++run) {
    std::fflush(stdout);
    std::FILE* errors = std::tmpfile();
    if (!errors) {
      std::perror("tmpfile");
      return 1;
    }
    const pid_t child = ::fork();
    if (child == 0) {
      ::dup2(::fileno(errors), 2);
      ::setenv(kRunEnv, std::to_string(run).c_str(), 1);
      const std::pair<const char*, const char*> scales[] = {{"GDK_DPI_SCALE", kRuns[run].dpiScale},
                                                            {"GDK_SCALE", kRuns[run].scale}};
      for (const auto& [variable, value] : scales) {
        if (value)
          ::setenv(variable, value, 1);
        else
          ::unsetenv(variable);
      }
      ::execv(plat::programPath().c_str(), argv);
      std::perror("execv");
      ::_exit(127);
    }
    int status = 0;
    while (child > 0 && ::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    int code = child < 0 ? 1 : WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::rewind(errors);
    char* line = nullptr;
    size_t size = 0;
    bool critical = false;
    while (::getline(&line, &size, errors) >= 0) {
      std::fputs(line, stderr);
      critical = critical || std::strstr(line, kCriticalMark);
    }
    std::free(line);
    std::fclose(errors);
    if (critical) {
      std::fprintf(stderr, "FAILED: GTK printed a critical warning in the run on %s (GDK_DPI_SCALE=%s GDK_SCALE=%s)\n",
                   kRuns[run].screen, kRuns[run].dpiScale ? kRuns[run].dpiScale : "unset",
                   kRuns[run].scale ? kRuns[run].scale : "unset");
      if (code == 0) code = 1;
    }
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
  if (name != "ornixd" && name != "xdg-open" && !listing && !std::getenv(ornix::kRunEnv))
    return ornix::runEveryLayout(argv);
  return paneltest::testMain(argc, argv, {.relocate = true, .gui = true, .screen = ornix::thisRun().screen});
}
