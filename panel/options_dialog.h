// The server options dialog: start type and log settings of the settings record.
#pragma once

#include <wx/string.h>

#include <string>

#include "foundation/settings_file.h"
#include "panel/panel_dialog.h"

class wxNotebook;
class wxPanel;
class wxRadioButton;
class wxCheckBox;
class wxStaticText;
class wxTextCtrl;
class wxButton;
class wxSpinCtrl;

namespace ornix {

constexpr int kBrowseLogFolderId = 10018;
constexpr int kLogCheckBoxId = 10019;

// The folder the server keeps its log in for the settings' folder: a native
// path, a relative one below the program folder (the server runs there).
std::string logFolderPath(const char* folder);
// Why the server could not keep its log in folder, or an empty text when it
// can: an existing folder must take a new file; a missing one is made by the
// server, so its nearest existing parent must be a folder that takes one. The
// check makes and removes a file there; a relative folder lies in the program folder.
std::string logFolderProblem(const char* folder);

// Shows five values of the caller's record on two notebook pages. Save copies
// the controls into the record and ends with wxID_OK; Cancel ends with
// wxID_CANCEL and leaves the record alone. Neither reads nor writes a file.
class ServerOptionsDialog : public PanelDialog {
 public:
  ServerOptionsDialog(wxWindow* parent, SettingsRecord* settings, wxWindowID id, const wxString& title,
                      const wxPoint& pos, const wxSize& size, long style, const wxString& name);

  void onSaveOptions(wxCommandEvent& event);
  void onBrowseLogFolder(wxCommandEvent& event);
  void onToggleLogging(wxCommandEvent& event);

  wxNotebook* notebook = nullptr;
  wxPanel* startupPage = nullptr;
  wxRadioButton* automaticRadio = nullptr;
  wxRadioButton* manualRadio = nullptr;
  wxPanel* logPage = nullptr;
  wxCheckBox* logCheckBox = nullptr;
  wxStaticText* pathLabel = nullptr;
  wxTextCtrl* pathField = nullptr;
  wxButton* browseButton = nullptr;
  wxCheckBox* rollOverCheckBox = nullptr;
  wxSpinCtrl* rollOverSize = nullptr;
  wxStaticText* bytesLabel = nullptr;
  SettingsRecord* settings;

 private:
  void buildLayout();
  void fillFromRecord();
  void enableLogControls(bool enable);

  // The log folder as first shown: while the field still holds it, Save keeps
  // the record's own bytes, even where they are not valid UTF-8.
  wxString shownLogFolder_;

  wxDECLARE_EVENT_TABLE();
};

}  // namespace ornix
