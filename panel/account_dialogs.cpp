/*
 * Two modal account dialogs that each build their layout in the constructor: a captioned box with
 * an introduction, a label grid, and OK and Cancel under it. The OK handlers copy the controls'
 * text into the dialog's fixed char fields with controlToField and end the modal loop, and the
 * caller reads those fields afterwards. The destructors wipe the password fields with
 * explicit_bzero. checkNewAccountValues and hashAccountPassword are the caller's next steps on
 * those fields: the first rejects empty or unwritable values, and the second replaces a password
 * by its hash in place.
 */
#include "panel/account_dialogs.h"

#include <wx/button.h>
#include <wx/colour.h>
#include <wx/dirdlg.h>
#include <wx/gdicmn.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <string.h>  // explicit_bzero

#include "foundation/password_hash.h"
#include "panel/config_writer.h"
#include "panel/control_text.h"
#include "panel/dialog_controls.h"
#include "panel/layout_fit.h"

namespace ornix {

// OK goes to each dialog's own handler and Cancel to the shared PanelDialog one; Browse exists
// only in the new-account dialog.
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
// Values as long as most, which the fields show whole.
constexpr const char* kTypicalLogin = "administrator";
// These texts are handed to addRowText as the values each field must show whole.
constexpr const char* kTypicalPassword = "a-good-password";
constexpr const char* kTypicalHomePath = "/srv/ftp/accounts/alice";

// A bold static box around a vertical column, added to top; its controls are
// created inside the box.
wxStaticBoxSizer* addBoxedColumn(wxWindow* dialog, wxBoxSizer* top, const wxString& label) {
  auto* box = new wxStaticBoxSizer(addCaptionedBox(dialog, label), wxVERTICAL);
  top->Add(box, 0, wxEXPAND | wxALL, kWindowMargin);
  return box;
}

// The text that opens the box: wrapped to the box's width, at least wrapWidth.
void addIntroduction(wxStaticBoxSizer* box, const wxString& text, int wrapWidth) {
  box->Add(new WrappingText(box->GetStaticBox(), text, wrapWidth), 0, wxEXPAND | wxALL, 5);
  box->Add(5, 5);
}

// The login and password fields of a row of the label grid, added to grid.
void addLoginRow(wxFlexGridSizer* grid, wxWindow* inside, long loginStyle, wxTextCtrl** login,
                 wxTextCtrl** password) {
  auto* fields = new wxBoxSizer(wxHORIZONTAL);
  *login = addRowText(inside, fields, kShortTextWidth, loginStyle, (loginStyle & wxTE_READONLY) != 0, 0, kTypicalLogin);
  fields->Add(10, 10);
  addRowLabel(inside, fields, "Password");
  *password = addRowText(inside, fields, kShortTextWidth, wxTE_PASSWORD, false, 0, kTypicalPassword);
  addGridRow(grid, inside, "Login", fields);
}

// The right-aligned OK and Cancel under a line.
void addOkCancel(wxWindow* dialog, wxBoxSizer* top) {
  addDialogButtons(dialog, top,
                   {new wxButton(dialog, wxID_OK, wxEmptyString), new wxButton(dialog, wxID_CANCEL, wxEmptyString)});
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

// explicit_bzero is not dropped as a dead store, so the typed password does not outlive the dialog
// in this buffer.
NewAccountDialog::~NewAccountDialog() { explicit_bzero(password, sizeof password); }

void NewAccountDialog::buildLayout() {
  // The introduction wraps at the client width less the margin on both sides and 10 more pixels.
  // It is measured before the sizer is set.
  const int wrapWidth = GetClientSize().GetWidth() - 2 * kWindowMargin - 10;
  auto* top = new wxBoxSizer(wxVERTICAL);
  wxStaticBoxSizer* box = addBoxedColumn(this, top, "New user account creation");
  wxWindow* inside = box->GetStaticBox();
  addIntroduction(box, "A new user account can be created by specifying the username, password, and home path.",
                  wrapWidth);

  wxFlexGridSizer* grid = newLabelGrid();
  addLoginRow(grid, inside, 0, &loginText, &passwordText);
  auto* homeRow = new wxBoxSizer(wxHORIZONTAL);
  // The field is read-only, so a home path reaches homePathText only through onBrowseNewHomePath.
  homePathText = addRowText(inside, homeRow, kHomePathTextWidth, wxTE_READONLY, true, 1, kTypicalHomePath);
  homeRow->Add(5, 5);
  homeRow->Add(fixedWidthButton(inside, kBrowseNewHomePathId, "Browse ...", kBrowseButtonWidth), 0,
               wxALIGN_CENTER_VERTICAL, 0);
  addGridRow(grid, inside, "Home path", homeRow);
  box->Add(grid, 0, wxEXPAND | wxALL, 5);
  box->Add(8, 8);

  addOkCancel(this, top);
  SetSizer(top);
  // This runs after SetSizer, so the dialog grows to what the sizer needs.
  growToFitSizer(this);
}

void NewAccountDialog::onNewAccountOk(wxCommandEvent&) {
  controlToField(loginText->GetValue(), login);
  controlToField(passwordText->GetValue(), password);
  controlToField(homePathText->GetValue(), homePath);
  // EndModal is called only for a dialog shown with ShowModal; otherwise the fields are filled and
  // the dialog stays open.
  if (IsModal()) EndModal(wxID_OK);
}

void NewAccountDialog::onBrowseNewHomePath(wxCommandEvent&) {
  wxDirDialog chooser(this, "Select home path for user account", fieldToControl(initialFolder),
                      wxDD_DEFAULT_STYLE | wxDD_NEW_DIR_BUTTON);
  // Cancel in the chooser keeps the previous homePath.
  if (chooser.ShowModal() != wxID_OK) return;
  // The chosen path goes through the field first, so the control shows the same cut text that OK
  // later copies back.
  controlToField(chooser.GetPath(), homePath);
  homePathText->SetValue(fieldToControl(homePath));
}

// ---- change password -----------------------------------------------------------------

ChangePasswordDialog::ChangePasswordDialog(wxWindow* parent, const char* login, wxWindowID id,
                                           const wxString& title, const wxPoint& pos, const wxSize& size,
                                           long style, const wxString& name)
    : PanelDialog(parent, id, title, pos, size, style, name) {
  if (login) {
    // At most sizeof login - 1 bytes are copied, so the last byte keeps the zero from the member
    // initializer and the field stays terminated; a null login leaves it empty.
    const size_t length = strnlen(login, sizeof this->login - 1);
    memcpy(this->login, login, length);  // the account's own bytes, already cut to a field
  }
  buildLayout();
}

ChangePasswordDialog::~ChangePasswordDialog() { explicit_bzero(newPassword, sizeof newPassword); }

void ChangePasswordDialog::buildLayout() {
  const int wrapWidth = GetClientSize().GetWidth() - 2 * kWindowMargin - 10;
  auto* top = new wxBoxSizer(wxVERTICAL);
  wxStaticBoxSizer* box = addBoxedColumn(this, top, "Account password change");
  wxWindow* inside = box->GetStaticBox();
  addIntroduction(box, "Type in a new password for the selected user account", wrapWidth);

  wxFlexGridSizer* grid = newLabelGrid();
  addLoginRow(grid, inside, wxTE_READONLY, &loginText, &passwordText);
  // The login is only shown; onChangePasswordOk does not read it back.
  loginText->SetValue(fieldToControl(login));
  box->Add(grid, 0, wxEXPAND | wxALL, 5);
  box->Add(8, 8);

  addOkCancel(this, top);
  SetSizer(top);
  growToFitSizer(this);
}

void ChangePasswordDialog::onChangePasswordOk(wxCommandEvent&) {
  controlToField(passwordText->GetValue(), newPassword);
  if (IsModal()) EndModal(wxID_OK);
}

// ---- what the account manager does with the values ----------------------------------------

const char* checkNewAccountValues(const NewAccountDialog& dialog) {
  // The checks run in this order, so an empty login is reported even when the other fields are
  // empty too; a duplicate login passes here.
  if (!dialog.login[0]) return "The username field must not be empty";
  if (!dialog.password[0]) return kEmptyPasswordMessage;
  if (!dialog.homePath[0]) return "The home path field must not be empty";
  if (!isConfigTextWritable(dialog.login) || !isConfigTextWritable(dialog.homePath)) return kUnwritableTextMessage;
  return nullptr;
}

bool hashAccountPassword(char (&field)[kFieldSize]) {
  static_assert(kFieldSize >= kPasswordHashBufferSize, "a password field holds a hash");
  // This forces a terminator so strlen stays inside the field whatever it held.
  field[kFieldSize - 1] = '\0';
  // The result is true only when hashPassword returns exactly kPasswordHashLength; the
  // static_assert ensures the field has room for kPasswordHashBufferSize bytes.
  return hashPassword(field, static_cast<int>(strlen(field))) == kPasswordHashLength;
}

}  // namespace ornix
