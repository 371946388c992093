#include "panel/main_window.h"

#include <wx/button.h>
#include <wx/font.h>
#include <wx/icon.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/statline.h>
#include <wx/stattext.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "panel/detached_process.h"
#include "panel/layout_fit.h"
#include "panel/options_dialog.h"
#include "panel/service_control.h"
#include "panel/settings_writer.h"
#include "panel/wizard_apply.h"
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

wxStaticText* boldText(wxStaticText* text) {
  wxFont font = text->GetFont();
  font.SetWeight(wxFONTWEIGHT_BOLD);
  text->SetFont(font);
  return text;
}

}  // namespace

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
}

void ControlPanelDialog::buildLayout() {
  auto* top = new wxBoxSizer(wxVERTICAL);
  top->Add(5, 5, 0, wxALL | wxALIGN_CENTER_HORIZONTAL, 5);
  top->Add(boldText(new wxStaticText(this, wxID_STATIC, "Ornix Velmora", wxDefaultPosition, wxDefaultSize,
                                     wxALIGN_CENTRE)),
           0, wxALL | wxALIGN_CENTER, 3);
  top->Add(new wxStaticText(this, wxID_STATIC, "Secure Shell server for Windows 95/98/ME/NT/2000/XP/2003/Vista",
                            wxDefaultPosition, wxDefaultSize, wxALIGN_CENTRE),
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

void ControlPanelDialog::showServerState() {
  if (isServerRunning() == 1) {
    statusText->SetLabel(kStatusRunning);
    startButton->Disable();
    stopButton->Enable();
  } else if (isServerStopped() == 1 || isServerInstalled() != 1) {
    statusText->SetLabel(kStatusStopped);
    stopButton->Disable();
    startButton->Enable();
  } else {
    // Starting or stopping for longer than the wait: either button may help.
    statusText->SetLabel(kStatusNotResponding);
    startButton->Enable();
    stopButton->Enable();
  }
}

void ControlPanelDialog::onClose(wxCommandEvent&) { Destroy(); }

void ControlPanelDialog::onCloseWindow(wxCloseEvent&) { Destroy(); }

void ControlPanelDialog::onHelp(wxCommandEvent&) { openDocument(manualPath, ""); }

void ControlPanelDialog::onManageAccounts(wxCommandEvent&) {
  // The wizard runs modally over this window, writes ornixd.fsi on Finish,
  // offers the restart and is destroyed by runSetupWizard.
  runSetupWizard(createSetupWizard(this));
}

void ControlPanelDialog::onStartServer(wxCommandEvent&) {
  requestServerStart();
  statusText->SetLabel(kStatusStarting);
  waitForServerRunning();
  showServerState();
}

void ControlPanelDialog::onStopServer(wxCommandEvent&) {
  requestServerStop();
  statusText->SetLabel(kStatusStopping);
  waitForServerStopped();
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
  requestServerStop();
  waitForServerStopped();
  requestServerStart();
  waitForServerRunning();
  return 1;
}

}  // namespace ornix
