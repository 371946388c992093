#include "panel/account_dialogs.h"

#include <wx/button.h>
#include <wx/colour.h>
#include <wx/dirdlg.h>
#include <wx/gdicmn.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/statline.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <string.h>  // explicit_bzero

#include "foundation/password_hash.h"
#include "panel/config_writer.h"
#include "panel/control_text.h"
#include "panel/dialog_controls.h"
#include "panel/layout_fit.h"

namespace ornix {

wxBEGIN_EVENT_TABLE(NewAccountDialog, PanelDialog)
  EVT_BUTTON(wxID_OK, NewAccountDialog::onNewAccountOk)
  EVT_BUTTON(wxID_CANCEL, PanelDialog::onCancel)
  EVT_BUTTON(kBrowseNewHomePathId, NewAccountDialog::onBrowseNewHomePath)
wxEND_EVENT_TABLE()

wxBEGIN_EVENT_TABLE(ChangePasswordDialog, PanelDialog)
  EVT_BUTTON(wxID_OK, ChangePasswordDialog::onChangePasswordOk)
  EVT_BUTTON(wxID_CANCEL, PanelDialog::onCancel)
wxEND_EVENT_TABLE()

namespace {

constexpr int kShortTextWidth = 120;
constexpr int kHomePathTextWidth = 214;
constexpr int kBrowseButtonWidth = 60;

// A bold static box around a vertical column, added to top; its controls are
// created inside the box.
wxStaticBoxSizer* addBoxedColumn(wxWindow* dialog, wxBoxSizer* top, const wxString& label) {
  auto* box = new wxStaticBoxSizer(addCaptionedBox(dialog, label), wxVERTICAL);
  top->Add(box, 0, wxEXPAND | wxALL, 5);
  return box;
}

void addIntroduction(wxStaticBoxSizer* box, const wxString& text, int wrapWidth) {
  auto* intro = new wxStaticText(box->GetStaticBox(), wxID_STATIC, text);
  intro->Wrap(wrapWidth);
  box->Add(intro, 0, wxLEFT | wxBOTTOM, 5);
  box->Add(5, 5);
}

// The line under the fields and the right-aligned OK and Cancel.
void addButtonRow(wxWindow* dialog, wxBoxSizer* top, int lineWidth) {
  top->Add(new wxStaticLine(dialog, wxID_ANY, wxDefaultPosition, wxSize(lineWidth, -1), wxLI_HORIZONTAL), 0,
           wxALIGN_CENTER_HORIZONTAL | wxLEFT | wxRIGHT, 1);
  auto* row = new wxBoxSizer(wxHORIZONTAL);
  row->Add(new wxButton(dialog, wxID_OK, wxEmptyString), 0, wxALL | wxALIGN_CENTER_VERTICAL, 5);
  row->Add(10, 10);
  row->Add(new wxButton(dialog, wxID_CANCEL, wxEmptyString), 0, wxALL | wxALIGN_CENTER_VERTICAL, 5);
  top->Add(row, 0, wxALIGN_RIGHT, 0);
}

}  // namespace

// ---- new account -------------------------------------------------------------------

NewAccountDialog::NewAccountDialog(wxWindow* parent, const wxString& initialFolder, wxWindowID id,
                                   const wxString& title, const wxPoint& pos, const wxSize& size, long style,
                                   const wxString& name)
    : PanelDialog(parent, id, title, pos, size, style, name) {
  controlToField(initialFolder, this->initialFolder);
  buildLayout();
}

NewAccountDialog::~NewAccountDialog() { explicit_bzero(password, sizeof password); }

void NewAccountDialog::buildLayout() {
  const int innerWidth = GetClientSize().GetWidth() - 10;
  auto* top = new wxBoxSizer(wxVERTICAL);
  wxStaticBoxSizer* box = addBoxedColumn(this, top, "New user account creation");
  wxWindow* inside = box->GetStaticBox();
  addIntroduction(box, "A new user account can be created by specifying the username, password, and home path.",
                  innerWidth);

  auto* loginRow = new wxBoxSizer(wxHORIZONTAL);
  addRowLabel(inside, loginRow, "Login");
  loginText = addRowText(inside, loginRow, kShortTextWidth, 0, false);
  loginRow->Add(10, 10);
  addRowLabel(inside, loginRow, "Password");
  passwordText = addRowText(inside, loginRow, kShortTextWidth, wxTE_PASSWORD, false);
  box->Add(loginRow, 0, wxEXPAND | wxTOP | wxRIGHT, 7);

  auto* homeRow = new wxBoxSizer(wxHORIZONTAL);
  addRowLabel(inside, homeRow, "Home path");
  homePathText = addRowText(inside, homeRow, kHomePathTextWidth, wxTE_READONLY, true, 1);
  homeRow->Add(5, 5);
  auto* browse = exactButton(inside, kBrowseNewHomePathId, "Browse ...", kBrowseButtonWidth);
  homeRow->Add(browse, 0, wxALIGN_CENTER_VERTICAL, 0);
  box->Add(homeRow, 0, wxEXPAND | wxTOP | wxRIGHT, 7);
  box->Add(8, 8);

  addButtonRow(this, top, innerWidth);
  SetSizer(top);
  growToFitSizer(this);
}

void NewAccountDialog::onNewAccountOk(wxCommandEvent&) {
  controlToField(loginText->GetValue(), login);
  controlToField(passwordText->GetValue(), password);
  controlToField(homePathText->GetValue(), homePath);
  if (IsModal()) EndModal(wxID_OK);
}

void NewAccountDialog::onBrowseNewHomePath(wxCommandEvent&) {
  wxDirDialog chooser(this, "Select home path for user account", fieldToControl(initialFolder),
                      wxDD_DEFAULT_STYLE | wxDD_NEW_DIR_BUTTON);
  if (chooser.ShowModal() != wxID_OK) return;
  controlToField(chooser.GetPath(), homePath);
  homePathText->SetValue(fieldToControl(homePath));
}

// ---- change password -----------------------------------------------------------------

ChangePasswordDialog::ChangePasswordDialog(wxWindow* parent, const char* login, wxWindowID id,
                                           const wxString& title, const wxPoint& pos, const wxSize& size,
                                           long style, const wxString& name)
    : PanelDialog(parent, id, title, pos, size, style, name) {
  if (login) {
    const size_t length = strnlen(login, sizeof this->login - 1);
    memcpy(this->login, login, length);  // the account's own bytes, already cut to a field
  }
  buildLayout();
}

ChangePasswordDialog::~ChangePasswordDialog() { explicit_bzero(newPassword, sizeof newPassword); }

void ChangePasswordDialog::buildLayout() {
  const int innerWidth = GetClientSize().GetWidth() - 10;
  auto* top = new wxBoxSizer(wxVERTICAL);
  wxStaticBoxSizer* box = addBoxedColumn(this, top, "Account password change");
  wxWindow* inside = box->GetStaticBox();
  addIntroduction(box, "Type in a new password for the selected user account", innerWidth);

  auto* row = new wxBoxSizer(wxHORIZONTAL);
  addRowLabel(inside, row, "Login");
  loginText = addRowText(inside, row, kShortTextWidth, wxTE_READONLY, true);
  loginText->SetValue(fieldToControl(login));
  row->Add(10, 10);
  addRowLabel(inside, row, "Password");
  passwordText = addRowText(inside, row, kShortTextWidth, wxTE_PASSWORD, false);
  box->Add(row, 0, wxEXPAND | wxTOP | wxRIGHT, 7);
  box->Add(8, 8);

  addButtonRow(this, top, innerWidth);
  SetSizer(top);
  growToFitSizer(this);
}

void ChangePasswordDialog::onChangePasswordOk(wxCommandEvent&) {
  controlToField(passwordText->GetValue(), newPassword);
  if (IsModal()) EndModal(wxID_OK);
}

// ---- what the account manager does with the values ----------------------------------------

const char* checkNewAccountValues(const NewAccountDialog& dialog) {
  if (!dialog.login[0]) return "The username field must not be empty";
  if (!dialog.password[0]) return kEmptyPasswordMessage;
  if (!dialog.homePath[0]) return "The home path field must not be empty";
  if (!isConfigTextWritable(dialog.login) || !isConfigTextWritable(dialog.homePath)) return kUnwritableTextMessage;
  return nullptr;
}

bool hashAccountPassword(char (&field)[kFieldSize]) {
  static_assert(kFieldSize >= kPasswordHashBufferSize, "a password field holds a hash");
  field[kFieldSize - 1] = '\0';
  return hashPassword(field, static_cast<int>(strlen(field))) == kPasswordHashLength;
}

}  // namespace ornix
