#include "panel/options_dialog.h"

#include <sys/stat.h>
#include <unistd.h>

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/dirdlg.h>
#include <wx/gdicmn.h>
#include <wx/msgdlg.h>
#include <wx/notebook.h>
#include <wx/panel.h>
#include <wx/radiobut.h>
#include <wx/sizer.h>
#include <wx/spinctrl.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "panel/control_text.h"
#include "panel/dialog_controls.h"
#include "panel/layout_fit.h"
#include "panel/settings_writer.h"
#include "platform/file.h"
#include "platform/system.h"

namespace ornix {

wxBEGIN_EVENT_TABLE(ServerOptionsDialog, PanelDialog)
  EVT_BUTTON(wxID_SAVE, ServerOptionsDialog::onSaveOptions)
  EVT_BUTTON(wxID_CANCEL, PanelDialog::onCancel)
  EVT_BUTTON(kBrowseLogFolderId, ServerOptionsDialog::onBrowseLogFolder)
  EVT_CHECKBOX(kLogCheckBoxId, ServerOptionsDialog::onToggleLogging)
wxEND_EVENT_TABLE()

namespace {

constexpr int kSpinMaximum = INT_MAX;
constexpr const char* kTypicalLogFolder = "/opt/ornix-velmora/logs";
constexpr const char* kStartupExplanation =
    "The server can be configured to automatically start when the machine starts. "
    "Otherwise, the server must be manually started from the administration panel";
constexpr const char* kLogExplanation =
    "Server activity can be optionally recorded to a log file. The log file can also "
    "be rolled over after a specific size to prevent it from becoming too large";

// A notebook page and its sizers: the page's explanation, wrapped to the page's
// width, opens the inner column, which stands 10 pixels below the page's top in
// the page's own column.
struct OptionsPage {
  wxPanel* page;
  wxBoxSizer* column;
  wxBoxSizer* inner;
  WrappingText* explanation;
};

OptionsPage beginPage(wxNotebook* notebook, const wxString& explanation, int wrapWidth) {
  OptionsPage p;
  p.page = new wxPanel(notebook, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxNO_BORDER);
  p.column = new wxBoxSizer(wxVERTICAL);
  p.inner = new wxBoxSizer(wxVERTICAL);
  p.explanation = new WrappingText(p.page, explanation, wrapWidth);
  p.inner->Add(p.explanation, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 5);
  p.inner->Add(40, 40);
  p.column->Add(p.inner, 0, wxEXPAND | wxTOP, 10);
  p.page->SetSizer(p.column);
  return p;
}

}  // namespace

std::string logFolderPath(const char* folder) {
  std::string path = plat::toNativePath(folder ? folder : "");
  if (!path.empty() && path[0] != '/') path = plat::programFolder() + path;
  return path;
}

std::string logFolderProblem(const char* folder) {
  std::string path = logFolderPath(folder);
  if (path.empty()) return "no folder is given";
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // The nearest level that exists: the server makes the rest.
  struct stat info {};
  while (::stat(path.c_str(), &info) != 0) {
    const int error = errno;
    if (error != ENOENT && error != ENOTDIR) return path + ": " + std::strerror(error);
    const size_t slash = path.find_last_of('/');
    path = slash == 0 ? "/" : path.substr(0, slash);
  }
  if (!S_ISDIR(info.st_mode)) return path + " is not a folder";
  std::string probe = path + (path == "/" ? "" : "/") + ".ornixd-log-check-XXXXXX";
  const int fd = ::mkstemp(probe.data());
  if (fd < 0) {
    const int error = errno;  // the create's own reason, before anything else may change it
    // The folder exists, so ENOENT here comes from a file system that makes no
    // files (proc answers so), not from a missing folder.
    if (error == ENOENT)
      return "no file can be made in " + path + ": its file system does not make new files (creating one fails "
             "with \"" + std::strerror(error) + "\")";
    return "no file can be made in " + path + ": " + std::strerror(error);
  }
  ::close(fd);
  ::unlink(probe.c_str());
  return std::string();
}

ServerOptionsDialog::ServerOptionsDialog(wxWindow* parent, SettingsRecord* settings, wxWindowID id,
                                         const wxString& title, const wxPoint& pos, const wxSize& size,
                                         long style, const wxString& name)
    : PanelDialog(parent, id, title, pos, size, style, name), settings(settings) {
  buildLayout();
  fillFromRecord();
}

void ServerOptionsDialog::buildLayout() {
  // The page's texts wrap 20 pixels short of the notebook, which stands within the margins.
  const int wrapWidth = GetClientSize().GetWidth() - 2 * kWindowMargin - 20;
  auto* top = new wxBoxSizer(wxVERTICAL);

  notebook = new wxNotebook(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, 0);
  top->Add(notebook, 1, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, kWindowMargin);
  top->AddSpacer(kWindowMargin);
  addDialogButtons(this, top, {new wxButton(this, wxID_SAVE, wxEmptyString),
                               new wxButton(this, wxID_CANCEL, wxEmptyString)});

  // Page "Automatic startup".
  const OptionsPage startup = beginPage(notebook, kStartupExplanation, wrapWidth);
  startupPage = startup.page;
  wxBoxSizer* startupInner = startup.inner;
  automaticRadio = new wxRadioButton(startupPage, wxID_ANY, "Automatically start server when the machine starts",
                                     wxDefaultPosition, wxDefaultSize, wxRB_GROUP);
  startupInner->Add(automaticRadio, 0, wxLEFT | wxRIGHT | wxBOTTOM, 5);
  startupInner->Add(20, 20);
  manualRadio = new wxRadioButton(startupPage, wxID_ANY, "Manually start server");
  startupInner->Add(manualRadio, 0, wxLEFT | wxRIGHT | wxBOTTOM, 5);

  // Page "Server log".
  const OptionsPage log = beginPage(notebook, kLogExplanation, wrapWidth);
  logPage = log.page;
  wxBoxSizer* logSizer = log.column;
  wxBoxSizer* logInner = log.inner;
  logCheckBox = new wxCheckBox(logPage, kLogCheckBoxId, "Enable recording to log file");
  logInner->Add(logCheckBox, 0, wxLEFT | wxBOTTOM, 5);
  logInner->Add(10, 10);

  // The folder and the roll-over size line up in one column.
  auto* grid = new wxFlexGridSizer(2, kGridRowGap * 2, kGridRowGap);
  grid->AddGrowableCol(1);
  pathLabel = new wxStaticText(logPage, wxID_STATIC, "Path");
  grid->Add(pathLabel, 0, wxALIGN_CENTER_VERTICAL, 0);
  auto* pathRow = new wxBoxSizer(wxHORIZONTAL);
  pathField = new wxTextCtrl(logPage, wxID_ANY, wxEmptyString, wxDefaultPosition, wxSize(210, -1), wxTE_READONLY);
  pathField->SetForegroundColour(wxTheColourDatabase->Find("GREY"));
  keepWholeControl(pathField, kTypicalLogFolder);
  // The field takes the row's spare width, so a folder's name shows.
  pathRow->Add(pathField, 1, wxALIGN_CENTER_VERTICAL, 0);
  pathRow->Add(5, 5);
  browseButton = fixedWidthButton(logPage, kBrowseLogFolderId, "Browse ...", 60);
  pathRow->Add(browseButton, 0, wxALIGN_CENTER_VERTICAL, 0);
  grid->Add(pathRow, 1, wxEXPAND, 0);

  rollOverCheckBox = new wxCheckBox(logPage, wxID_ANY, "Roll over this log file after");
  grid->Add(rollOverCheckBox, 0, wxALIGN_CENTER_VERTICAL, 0);
  auto* rollOverRow = new wxBoxSizer(wxHORIZONTAL);
  // Made at the toolkit's size, then kept at least 118 pixels wide: GTK's spin
  // buttons may need more than that, and must never be given less.
  rollOverSize = new wxSpinCtrl(logPage, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize,
                                wxSP_ARROW_KEYS | wxSP_VERTICAL, 0, 100, 0);
  rollOverSize->SetRange(0, kSpinMaximum);
  rollOverSize->SetMinSize(wxSize(118, -1));
  keepWholeControl(rollOverSize, "2147483647");
  rollOverRow->Add(rollOverSize, 0, wxALIGN_CENTER_VERTICAL, 0);
  bytesLabel = new wxStaticText(logPage, wxID_STATIC, "bytes");
  rollOverRow->Add(bytesLabel, 0, wxLEFT | wxALIGN_CENTER_VERTICAL, 10);
  grid->Add(rollOverRow, 1, wxEXPAND, 0);
  logSizer->Add(grid, 0, wxEXPAND | wxLEFT | wxRIGHT, 24);

  notebook->AddPage(startupPage, "Automatic startup");
  notebook->AddPage(logPage, "Server log");

  // Rows wider than the dialog was made for widen the pages: the explanations
  // then wrap at the pages' width rather than leave a column of their own.
  const int pageWidth = std::max(startupPage->GetSizer()->CalcMin().x, logPage->GetSizer()->CalcMin().x);
  for (WrappingText* text : {startup.explanation, log.explanation})
    text->setMinWidth(std::max(wrapWidth, pageWidth - 10));

  SetSizer(top);
  growToFitSizer(this);
}

void ServerOptionsDialog::fillFromRecord() {
  const bool automatic = settings->startMode == 1;
  automaticRadio->SetValue(automatic);
  manualRadio->SetValue(!automatic);
  const bool logging = settings->logOn == 1;
  logCheckBox->SetValue(logging);
  enableLogControls(logging);
  shownLogFolder_ = fieldToControl(settings->logFolder);
  pathField->SetValue(shownLogFolder_);
  rollOverCheckBox->SetValue(settings->rollOverOn == 1);
  // Sizes beyond the control's range show as its maximum.
  rollOverSize->SetValue(settings->rollOverSize > static_cast<uint32_t>(kSpinMaximum)
                             ? kSpinMaximum
                             : static_cast<int>(settings->rollOverSize));
}

void ServerOptionsDialog::enableLogControls(bool enable) {
  pathLabel->Enable(enable);
  pathField->Enable(enable);
  browseButton->Enable(enable);
  rollOverCheckBox->Enable(enable);
  rollOverSize->Enable(enable);
  bytesLabel->Enable(enable);
}

void ServerOptionsDialog::onToggleLogging(wxCommandEvent& event) { enableLogControls(event.IsChecked()); }

void ServerOptionsDialog::onBrowseLogFolder(wxCommandEvent&) {
  wxDirDialog chooser(this, "Select folder to save log file", fieldToControl((plat::programFolder() + "logs").c_str()),
                      wxDD_DEFAULT_STYLE | wxDD_NEW_DIR_BUTTON);
  if (chooser.ShowModal() != wxID_OK) return;
  const wxString chosen = chooser.GetPath();
  if (!chosen.empty()) pathField->SetValue(chosen);
}

void ServerOptionsDialog::onSaveOptions(wxCommandEvent&) {
  const wxString folder = pathField->GetValue();
  const bool keepFolder = folder == shownLogFolder_;
  char folderBytes[sizeof settings->logFolder] = {};
  controlToField(folder, folderBytes);
  if (!isSettingsTextWritable(keepFolder ? settings->logFolder : folderBytes)) {
    // The settings file keeps one value per line: such a name cannot be stored.
    wxMessageDialog refusal(this,
                            "The log folder cannot be saved: its name holds a line break or a control character "
                            "that the settings file cannot store. Please choose another folder.",
                            GetTitle(), wxOK | wxICON_ERROR);
    refusal.ShowModal();
    return;
  }
  // A folder the server cannot write to would leave it running without a log.
  const std::string problem = logCheckBox->GetValue() ? logFolderProblem(keepFolder ? settings->logFolder
                                                                                    : folderBytes)
                                                      : std::string();
  if (!problem.empty()) {
    wxMessageDialog refusal(this,
                            wxString::Format("The server could not write its log in this folder: %s. Please choose "
                                             "another folder.",
                                             fieldToControl(problem.c_str())),
                            GetTitle(), wxOK | wxICON_ERROR);
    refusal.ShowModal();
    return;
  }
  settings->startMode = automaticRadio->GetValue() ? 1 : 0;
  settings->logOn = logCheckBox->GetValue() ? 1 : 0;
  if (!keepFolder) std::memcpy(settings->logFolder, folderBytes, sizeof folderBytes);
  settings->rollOverOn = rollOverCheckBox->GetValue() ? 1 : 0;
  settings->rollOverSize = static_cast<uint32_t>(rollOverSize->GetValue());
  if (IsModal()) EndModal(wxID_OK);
}

}  // namespace ornix
