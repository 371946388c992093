#include "panel/main_window.h"

#include <sys/stat.h>
#include <sys/utsname.h>

#include <wx/app.h>
#include <wx/button.h>
#include <wx/evtloop.h>
#include <wx/font.h>
#include <wx/icon.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/statline.h>
#include <wx/stattext.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "panel/control_text.h"
#include "panel/detached_process.h"
#include "panel/layout_fit.h"
#include "panel/options_dialog.h"
#include "panel/service_control.h"
#include "panel/settings_writer.h"
#include "panel/wizard_apply.h"
#include "platform/file.h"
#include "platform/system.h"
#include "resources/panel/ornixpanel_icon.xpm"

namespace ornix {

wxBEGIN_EVENT_TABLE(ControlPanelDialog, wxDialog)
  EVT_BUTTON(wxID_CLOSE, ControlPanelDialog::onClose)
  EVT_BUTTON(wxID_HELP, ControlPanelDialog::onHelp)
  EVT_BUTTON(kManageAccountsId, ControlPanelDialog::onManageAccounts)
  EVT_BUTTON(kStartServerId, ControlPanelDialog::onStartServer)
  EVT_BUTTON(kStopServerId, ControlPanelDialog::onStopServer)
  EVT_BUTTON(kConfigureServerId, ControlPanelDialog::onConfigureServer)
  EVT_CLOSE(ControlPanelDialog::onCloseWindow)
  EVT_TIMER(wxID_ANY, ControlPanelDialog::onRefreshStatus)
  EVT_ACTIVATE(ControlPanelDialog::onActivate)
wxEND_EVENT_TABLE()

namespace {

constexpr const char* kSettingsFileName = "ornixd.cfg";
constexpr const char* kManualFileName = "htmldoc/usermanual/index.htm";
constexpr const char* kDocumentOpener = "xdg-open";
constexpr const char* kInformationLine = "FTP, FTPS, SFTP, SSH, Telnet and web login in one server";

// Composes folder + name into a path field; an empty field when it would not
// fit, since a cut path would name another file.
void composePath(char (&field)[kPanelPathSize], const std::string& folder, const char* name) {
  std::string path = folder + name;
  if (path.size() >= kPanelPathSize) path.clear();
  std::memcpy(field, path.c_str(), path.size() + 1);
}

// The slice of a poll interval between two repaints while a wait goes on.
constexpr int kWaitSliceMs = 20;

// Polls reached every kServerPollIntervalMs until it answers 1 (true), or
// until failed (when given) answers 1, cancel (when given) turns true or
// kServerWaitLimitMs pass (false). In between the windows keep painting and,
// with input, take the user's clicks and keys.
bool awaitServer(int (*reached)(), int (*failed)(), bool input, const bool* cancel) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kServerWaitLimitMs);
  const long categories =
      input ? wxEVT_CATEGORY_UI | wxEVT_CATEGORY_USER_INPUT | wxEVT_CATEGORY_TIMER : wxEVT_CATEGORY_UI;
  for (;;) {
    if (reached() == 1) return true;
    if ((failed && failed() == 1) || (cancel && *cancel)) return false;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    const auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(kServerPollIntervalMs);
    while (std::chrono::steady_clock::now() < next) {
      // Only the chosen categories: no idle time, so no window is deleted under us.
      wxEventLoopGuarantor loop;  // a handler may run before the main loop does
      wxEventLoopBase::GetActive()->YieldFor(categories);
      std::this_thread::sleep_for(std::chrono::milliseconds(kWaitSliceMs));
    }
  }
}

// On the service manager's road a start that fails ends in stopped; on the
// console road nothing tells a failed start from a slow one.
int serverStartFailed() { return isServerStopped(); }

// The operating system the panel runs on, as the kernel names it ("Linux").
wxString platformName() {
  struct utsname system {};
  if (::uname(&system) != 0 || !system.sysname[0]) return "this machine";
  return fieldToControl(system.sysname);
}

wxStaticText* boldText(wxStaticText* text) {
  wxFont font = text->GetFont();
  font.SetWeight(wxFONTWEIGHT_BOLD);
  text->SetFont(font);
  return text;
}

}  // namespace

FileMark markFile(const std::string& path) {
  FileMark mark;
  struct stat info {};
  if (path.empty() || ::stat(path.c_str(), &info) != 0) return mark;
  mark.exists = true;
  mark.device = info.st_dev;
  mark.inode = info.st_ino;
  mark.size = info.st_size;
  mark.changedNs = static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
  return mark;
}

bool fileChanged(const FileMark& before, const FileMark& after) {
  return before.exists != after.exists || before.device != after.device || before.inode != after.inode ||
         before.size != after.size || before.changedNs != after.changedNs;
}

wxString startFailureText(const std::string& why, const std::string& logPath, const FileMark& before,
                          const FileMark& after) {
  wxString text = "The server could not be started";
  text += why.empty() ? wxString(".") : ": " + fieldToControl(why.c_str()) + ".";
  const wxString log = fieldToControl(logPath.c_str());
  if (logPath.empty()) {
    if (why.empty()) text += " Its log is turned off: turn it on with Configure Server... to see why.";
  } else if (after.exists && fileChanged(before, after)) {
    text += wxString::Format(" Its log file %s tells why.", log);
  } else if (why.empty()) {
    // Older lines of the log belong to earlier runs: they are not this start's reason.
    text += after.exists ? wxString::Format(" It ended before it wrote to its log file %s.", log)
                         : wxString::Format(" It could not write its log file %s either: choose another log "
                                            "folder with Configure Server... to see why.",
                                            log);
  }
  return text;
}

ControlPanelDialog::ControlPanelDialog(wxWindow* parent, wxWindowID id, const wxString& title,
                                       const wxPoint& pos, const wxSize& size, long style, const wxString& name)
    : wxDialog(parent, id, title, pos, size, style, name) {
  initSettingsRecord(&settings);
  SetIcon(wxICON(ornixpanel_icon));
  const std::string folder = plat::programFolder();
  composePath(settingsPath, folder, kSettingsFileName);
  composePath(manualPath, folder, kManualFileName);
  readSettingsFile(settingsPath, &settings);
  buildLayout();
  if (isServerRunning() == 1) {
    statusText->SetLabel(kStatusRunning);
    startButton->Disable();
  } else {
    statusText->SetLabel(kStatusStopped);
    stopButton->Disable();
  }
  statusTimer_.SetOwner(this);
  statusTimer_.Start(kStatusRefreshMs);
}

void ControlPanelDialog::buildLayout() {
  auto* top = new wxBoxSizer(wxVERTICAL);
  top->Add(5, 5, 0, wxALL | wxALIGN_CENTER_HORIZONTAL, 5);
  top->Add(boldText(new wxStaticText(this, wxID_STATIC, "Ornix Velmora", wxDefaultPosition, wxDefaultSize,
                                     wxALIGN_CENTRE)),
           0, wxALL | wxALIGN_CENTER, 3);
  top->Add(new wxStaticText(this, wxID_STATIC, "Secure Shell server for " + platformName(), wxDefaultPosition,
                            wxDefaultSize, wxALIGN_CENTRE),
           0, wxALL | wxALIGN_CENTER, 3);
  top->Add(new wxStaticText(this, wxID_STATIC, kInformationLine, wxDefaultPosition, wxDefaultSize, wxALIGN_CENTRE),
           0, wxALL | wxALIGN_CENTER, 3);
  top->Add(new wxStaticText(this, wxID_STATIC, "Version 4.02", wxDefaultPosition, wxDefaultSize, wxALIGN_CENTRE), 0,
           wxALL | wxALIGN_CENTER, 3);
  top->Add(5, 5, 0, wxALL | wxALIGN_CENTER_HORIZONTAL, 5);
  top->Add(new wxStaticLine(this, wxID_STATIC, wxDefaultPosition, wxDefaultSize, wxLI_HORIZONTAL), 0,
           wxEXPAND | wxALL, 5);
  top->Add(10, 10, 0, wxALL | wxALIGN_CENTER_HORIZONTAL, 5);

  auto* row1 = new wxBoxSizer(wxHORIZONTAL);
  row1->Add(new wxButton(this, kManageAccountsId, "Manage Accounts..."), 0, wxALL | wxALIGN_CENTER_VERTICAL, 5);
  top->Add(row1, 0, wxALL | wxALIGN_CENTER_HORIZONTAL, 5);
  top->Add(5, 5, 0, wxALL | wxALIGN_CENTER_HORIZONTAL, 5);

  statusText = boldText(new wxStaticText(this, wxID_STATIC, wxEmptyString, wxDefaultPosition,
                                         wxSize(GetClientSize().GetWidth() - 10, -1),
                                         wxALIGN_CENTRE | wxST_NO_AUTORESIZE));
  top->Add(statusText, 0, wxALL | wxALIGN_CENTER_HORIZONTAL, 3);
  top->Add(10, 10, 0, wxALL | wxALIGN_CENTER_HORIZONTAL, 5);

  auto* row2 = new wxBoxSizer(wxHORIZONTAL);
  row2->Add(new wxButton(this, kConfigureServerId, "Configure Server..."), 0, wxALL | wxALIGN_CENTER_VERTICAL, 10);
  startButton = new wxButton(this, kStartServerId, "Start Server");
  row2->Add(startButton, 0, wxALL | wxALIGN_CENTER_VERTICAL, 10);
  stopButton = new wxButton(this, kStopServerId, "Stop Server");
  row2->Add(stopButton, 0, wxALL | wxALIGN_CENTER_VERTICAL, 10);
  top->Add(row2, 0, wxALL | wxALIGN_CENTER_HORIZONTAL, 5);
  top->Add(new wxStaticLine(this, wxID_STATIC, wxDefaultPosition, wxDefaultSize, wxLI_HORIZONTAL), 0,
           wxEXPAND | wxALL, 5);

  auto* row3 = new wxBoxSizer(wxHORIZONTAL);
  row3->Add(new wxButton(this, wxID_CLOSE, wxEmptyString), 0, wxALL | wxALIGN_CENTER_VERTICAL, 5);
  row3->Add(new wxButton(this, wxID_HELP, wxEmptyString), 0, wxALL | wxALIGN_CENTER_VERTICAL, 5);
  top->Add(row3, 0, wxALL | wxALIGN_CENTER_HORIZONTAL, 2);

  // The window keeps its fixed size, the sizer only places the items in it,
  // unless the desktop's fonts need more room.
  SetSizer(top);
  growToFitSizer(this);
}

void ControlPanelDialog::showServerState(bool afterWait) {
  if (isServerRunning() == 1) {
    statusText->SetLabel(kStatusRunning);
    startButton->Disable();
    stopButton->Enable();
  } else if (isServerStopped() == 1 || isServerInstalled() != 1) {
    statusText->SetLabel(kStatusStopped);
    stopButton->Disable();
    startButton->Enable();
  } else if (afterWait) {
    // Starting or stopping for longer than the wait: either button may help.
    statusText->SetLabel(kStatusNotResponding);
    startButton->Enable();
    stopButton->Enable();
  }
  // Otherwise the server is on its way to a state: the line waits for it.
}

void ControlPanelDialog::onRefreshStatus(wxTimerEvent&) {
  if (!waiting_) showServerState(false);
}

void ControlPanelDialog::onActivate(wxActivateEvent& event) {
  if (event.GetActive() && !waiting_ && statusText) showServerState(false);
  event.Skip();
}

void ControlPanelDialog::onClose(wxCommandEvent&) { closeWindow(); }

void ControlPanelDialog::onCloseWindow(wxCloseEvent&) { closeWindow(); }

void ControlPanelDialog::closeWindow() {
  // A wait in progress ends first and then closes the window: the waiting
  // handler still uses it.
  if (waiting_) {
    closeAfterWait_ = true;
    Hide();
    return;
  }
  statusTimer_.Stop();
  Destroy();
}

bool ControlPanelDialog::awaitServerState(int (*reached)(), int (*failed)()) {
  wxWindow* actions[] = {FindWindow(kManageAccountsId), FindWindow(kConfigureServerId), startButton, stopButton};
  for (wxWindow* action : actions)
    if (action) action->Disable();
  waiting_ = true;
  const bool result = awaitServer(reached, failed, true, &closeAfterWait_);
  waiting_ = false;
  for (wxWindow* action : actions)
    if (action) action->Enable();
  return result;
}

void ControlPanelDialog::onHelp(wxCommandEvent&) { openDocument(manualPath, ""); }

void ControlPanelDialog::onManageAccounts(wxCommandEvent&) {
  // The wizard runs modally over this window, writes ornixd.fsi on Finish,
  // offers the restart and is destroyed by runSetupWizard.
  runSetupWizard(createSetupWizard(this));
}

void ControlPanelDialog::onStartServer(wxCommandEvent&) {
  if (isServerInstalled() != 1) {
    showServerState();
    const std::string program = serverProgramPath();
    wxMessageDialog(this,
                    wxString::Format("The Ornix Velmora service is not installed, so it cannot be started. "
                                     "Install it once with\n\n  %s -installman\n\n(started from this panel) or "
                                     "\n\n  %s -installauto\n\n(started with the machine), then press Start "
                                     "Server again.",
                                     fieldToControl(program.c_str()), fieldToControl(program.c_str())),
                    kServerMessageCaption, wxOK | wxICON_INFORMATION)
        .ShowModal();
    return;
  }
  // The log is looked at before and after: only lines this start wrote tell why it failed.
  const std::string log =
      settings.logOn == 1 ? logFolderPath(settings.logFolder) + "/" + kServerLogFileName : std::string();
  const FileMark before = markFile(log);
  std::string why;
  const bool requested = requestServerStart(&why) == 0;
  statusText->SetLabel(kStatusStarting);
  const bool onNt = plat::platformId() == plat::PlatformId::Nt;
  const bool running = requested && awaitServerState(isServerRunning, onNt ? serverStartFailed : nullptr);
  if (closeAfterWait_) {
    closeWindow();
    return;
  }
  showServerState();
  if (running || isServerRunning() == 1) return;  // also when it was started meanwhile by other means
  wxMessageDialog(this, startFailureText(why, log, before, markFile(log)), kServerMessageCaption,
                  wxOK | wxICON_ERROR)
      .ShowModal();
}

void ControlPanelDialog::onStopServer(wxCommandEvent&) {
  requestServerStop();
  statusText->SetLabel(kStatusStopping);
  awaitServerState(isServerStopped, nullptr);
  if (closeAfterWait_) {
    closeWindow();
    return;
  }
  showServerState();
}

void ControlPanelDialog::onConfigureServer(wxCommandEvent&) {
  // The dialog shows the service's start type, whatever line 1 of the file said.
  settings.startMode = isAutoStart() == 1 ? 1 : 0;
  ServerOptionsDialog dialog(this, &settings, wxID_ANY, "Configure server options", wxDefaultPosition,
                             wxSize(360, 360), wxCAPTION, "Config_Server");
  if (dialog.ShowModal() != wxID_OK) return;
  if (settings.startMode == 1)
    setAutoStart();
  else
    setManualStart();
  writeSettingsFile(settingsPath, &settings);
  if (offerServerRestart(this) == 1) showServerState();
}

int openDocument(const char* file, const char* parameters) {
  if (!file || !*file || std::strlen(file) >= kPanelPathSize) return 1;
  if (parameters && *parameters) return 1;
  return startDetachedProcess({kDocumentOpener, file});
}

int offerServerRestart(wxWindow* parent) {
  if (isServerRunning() != 1) return 0;
  wxMessageDialog prompt(parent,
                         "Ornix Velmora service must be restarted for the new settings to take effect. "
                         "Do you want to restart Ornix Velmora now?",
                         "Ornix Velmora restart", wxYES_NO | wxICON_QUESTION);
  if (prompt.ShowModal() != wxID_YES) return 0;
  // The prompt's parent may be a modal wizard: only painting goes on meanwhile.
  requestServerStop();
  awaitServer(isServerStopped, nullptr, false, nullptr);
  requestServerStart();
  awaitServer(isServerRunning, plat::platformId() == plat::PlatformId::Nt ? serverStartFailed : nullptr, false,
              nullptr);
  return 1;
}

}  // namespace ornix
