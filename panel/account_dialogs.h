// The account manager's two small modal dialogs: the values of a new custom
// account, and a new password for an existing one. They only collect text;
// the checks and the hashing the account manager makes afterwards are the
// helpers at the end, so every caller applies them alike.
#pragma once

#include <wx/string.h>

#include "foundation/config_model.h"
#include "panel/panel_dialog.h"

class wxTextCtrl;

namespace ornix {

constexpr int kBrowseNewHomePathId = 10016;

// Login, password and home folder of a new account. OK copies the three texts
// into the fields (cut to 390 bytes on a character boundary) and ends with
// wxID_OK; the home folder can only be chosen with "Browse ...".
class NewAccountDialog : public PanelDialog {
 public:
  NewAccountDialog(wxWindow* parent, const wxString& initialFolder, wxWindowID id, const wxString& title,
                   const wxPoint& pos, const wxSize& size, long style, const wxString& name);
  ~NewAccountDialog() override;  // wipes the typed password

  void onNewAccountOk(wxCommandEvent& event);
  void onBrowseNewHomePath(wxCommandEvent& event);

  char login[kFieldSize] = {};
  char password[kFieldSize] = {};
  char homePath[kFieldSize] = {};
  char initialFolder[kFieldSize] = {};
  wxTextCtrl* loginText = nullptr;
  wxTextCtrl* passwordText = nullptr;  // masked
  wxTextCtrl* homePathText = nullptr;  // read-only, grey

 private:
  void buildLayout();

  wxDECLARE_EVENT_TABLE();
};

// A new password for the account named login. OK copies the typed password
// into newPassword and ends with wxID_OK.
class ChangePasswordDialog : public PanelDialog {
 public:
  ChangePasswordDialog(wxWindow* parent, const char* login, wxWindowID id, const wxString& title, const wxPoint& pos,
                       const wxSize& size, long style, const wxString& name);
  ~ChangePasswordDialog() override;  // wipes the typed password

  void onChangePasswordOk(wxCommandEvent& event);

  char login[kFieldSize] = {};
  char newPassword[kFieldSize] = {};
  wxTextCtrl* loginText = nullptr;     // read-only, grey
  wxTextCtrl* passwordText = nullptr;  // masked

 private:
  void buildLayout();

  wxDECLARE_EVENT_TABLE();
};

// What the account manager says to an empty password, new or changed.
constexpr const char* kEmptyPasswordMessage = "The password field must not be empty";

// The account manager's refusal of a new account's values, in its order of
// checks: the message text, or nullptr when login, password and home folder
// are all given and the configuration file can hold login and home folder.
// (The duplicate name is found only when the account is added.)
const char* checkNewAccountValues(const NewAccountDialog& dialog);

// Replaces the password in field by its salted hash, wiping the plain text:
// true. False when no hash can be made: the field is then empty, and the
// caller must say so and store nothing (an empty field is no password).
bool hashAccountPassword(char (&field)[kFieldSize]);

}  // namespace ornix
