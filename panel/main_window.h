// The control panel's main window, the restart prompt and the manual opener.
#pragma once

#include <wx/dialog.h>
#include <wx/timer.h>

#include <cstdint>
#include <string>

#include "foundation/settings_file.h"

class wxButton;
class wxStaticText;

namespace ornix {

constexpr int kManageAccountsId = 10011;
constexpr int kStartServerId = 10012;
constexpr int kStopServerId = 10013;
constexpr int kConfigureServerId = 10014;
constexpr size_t kPanelPathSize = 391;

constexpr const char* kStatusRunning = "The server is running";
constexpr const char* kStatusStopped = "The server is stopped";
constexpr const char* kStatusStarting = "Attempting to start the server";
constexpr const char* kStatusStopping = "Attempting to stop the server";
// Shown when a start or stop was awaited in vain and the server is in between.
constexpr const char* kStatusNotResponding = "The server is not responding";
// How often the status line is brought up to date with the service, so a
// server that stops or starts by other means shows within this time.
constexpr int kStatusRefreshMs = 2000;
constexpr const char* kServerMessageCaption = "Ornix Velmora";
constexpr const char* kServerLogFileName = "ornixd.log";  // in the settings' log folder

// A file as it was at one moment, to tell whether anything wrote to it since.
struct FileMark {
  bool exists = false;
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  int64_t changedNs = 0;  // time of the last change, nanoseconds
};
// The mark of the file at path now (exists false when there is none).
FileMark markFile(const std::string& path);
// True when after differs from before: the file appeared, grew, was replaced or changed.
bool fileChanged(const FileMark& before, const FileMark& after);

// What Start Server tells when the server did not start. why: why the request
// failed (empty when it was made); logPath: the log file (empty when logging
// is off), named as telling why only when this start wrote to it (before and
// after marks taken around the start).
wxString startFailureText(const std::string& why, const std::string& logPath, const FileMark& before,
                          const FileMark& after);

// The one top-level window: product, server state and six buttons. It owns
// the program's settings record, read once at construction.
class ControlPanelDialog : public wxDialog {
 public:
  ControlPanelDialog(wxWindow* parent, wxWindowID id, const wxString& title, const wxPoint& pos,
                     const wxSize& size, long style, const wxString& name);

  void onClose(wxCommandEvent& event);
  void onHelp(wxCommandEvent& event);
  void onManageAccounts(wxCommandEvent& event);
  // Start Server: a missing service is told at once with how to install it;
  // otherwise the start is awaited with the window painted and taking input
  // (the action buttons disabled), and a start that fails or times out is told
  // with startFailureText.
  void onStartServer(wxCommandEvent& event);
  void onStopServer(wxCommandEvent& event);
  void onConfigureServer(wxCommandEvent& event);
  // The close box ends the program as Close does, so no hidden window keeps
  // the single-instance lock.
  void onCloseWindow(wxCloseEvent& event);
  // Every kStatusRefreshMs and whenever the window gains the focus: the status
  // line and buttons follow the service's state (not while a start or stop is awaited).
  void onRefreshStatus(wxTimerEvent& event);
  void onActivate(wxActivateEvent& event);

  SettingsRecord settings;
  char settingsPath[kPanelPathSize] = {};  // <program folder>ornixd.cfg
  char manualPath[kPanelPathSize] = {};    // <program folder>htmldoc/usermanual/index.htm
  wxStaticText* statusText = nullptr;
  wxButton* startButton = nullptr;
  wxButton* stopButton = nullptr;

 private:
  void buildLayout();
  // Shows the state the server is in now; a server between states shows as not
  // responding after a wait, and leaves the line as it is otherwise.
  void showServerState(bool afterWait = true);
  // Close and the close box: destroys the window, or after the wait in progress.
  void closeWindow();
  // Waits as offerServerRestart does, with the window taking input meanwhile
  // and its action buttons disabled; a close request ends the wait (false).
  bool awaitServerState(int (*reached)(), int (*failed)());

  bool waiting_ = false;
  bool closeAfterWait_ = false;
  wxTimer statusTimer_;

  wxDECLARE_EVENT_TABLE();
};

// Opens file with the desktop's default program (xdg-open, an argument
// vector, no shell); does not wait for it. 0 when the opener started, 1
// otherwise. The opener takes no parameters: a non-empty text is refused.
int openDocument(const char* file, const char* parameters);

// Asks on parent whether to restart a running server for new settings to
// take effect; on Yes stops and starts it, each wait bounded. Nothing happens
// when the server is not running. Returns 1 when a restart was carried out
// (its outcome may differ from running), 0 otherwise.
int offerServerRestart(wxWindow* parent);

}  // namespace ornix
