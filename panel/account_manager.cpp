/*
 * A dialog that edits, in place, the anonymous account and the custom accounts of the first domain
 * of an in-memory configuration. The account list has one row more than the custom accounts: row 0
 * is the anonymous account and row i is custom account i - 1. Selecting a row first stores the
 * controls back into the account shown so far, then loads the chosen account and refills the path
 * list. The six permission boxes follow currentPathRow_ and are stored before any path switch or
 * tree change. Add, delete and browse act on the model at once, and Save stores the last pending
 * edits.
 */
#include "panel/account_manager.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/colour.h>
#include <wx/dirdlg.h>
#include <wx/filedlg.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/spinctrl.h>
#include <wx/statbox.h>
#include <wx/statline.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "foundation/path_permissions.h"
#include "panel/account_dialogs.h"
#include "panel/account_edits.h"
#include "panel/config_writer.h"
#include "panel/control_text.h"
#include "panel/dialog_controls.h"
#include "panel/layout_fit.h"
#include "platform/system.h"

namespace ornix {

// Selecting a row, whether by the user or through refreshList, raises these list events, so the
// selection handlers also do the storing and reloading that follow every programmatic refresh.
wxBEGIN_EVENT_TABLE(AccountManagerDialog, PanelDialog)
  EVT_BUTTON(kBrowseHomePathId, AccountManagerDialog::onBrowseHomePath)
  EVT_BUTTON(kBrowseKeyFileId, AccountManagerDialog::onBrowseKeyFile)
  EVT_BUTTON(wxID_SAVE, AccountManagerDialog::onSaveAccounts)
  EVT_BUTTON(wxID_CANCEL, AccountManagerDialog::onCancelAccounts)
  EVT_BUTTON(kAddAccountId, AccountManagerDialog::onAddAccount)
  EVT_BUTTON(kDeleteAccountId, AccountManagerDialog::onDeleteAccount)
  EVT_BUTTON(kChangePasswordId, AccountManagerDialog::onChangePassword)
  EVT_BUTTON(kAddPathId, AccountManagerDialog::onAddPath)
  EVT_BUTTON(kDeletePathId, AccountManagerDialog::onDeletePath)
  EVT_LIST_ITEM_SELECTED(kAccountListId, AccountManagerDialog::onAccountSelected)
  EVT_LIST_ITEM_SELECTED(kPathListId, AccountManagerDialog::onPathSelected)
wxEND_EVENT_TABLE()

namespace {

constexpr int kShortTextWidth = 120;
constexpr int kHomePathTextWidth = 214;
constexpr int kKeyFileTextWidth = 176;
constexpr int kBrowseButtonWidth = 60;
constexpr int kSpinWidth = 70;
constexpr int kRightLineWidth = 336;  // also the narrowest the right column's texts wrap at
constexpr int kButtonGap = 5;         // between the account buttons
constexpr int kLimitLabelGap = 5;     // between a limit's label and its spin
constexpr int kLimitPairGap = 31;     // between the connection limit and the time-out
constexpr int kLeastListRows = 2;     // what a list or the message keeps when the screen is short
// Values as long as most, which the fields show whole.
constexpr const char* kTypicalLogin = "administrator";
constexpr const char* kTypicalHomePath = "/srv/ftp/accounts/alice";
constexpr const char* kTypicalKeyFile = "/opt/ornix-velmora/pubkeys/alice.pub";
// Only kQuestionStyle gives Yes and No buttons; the delete and password handlers compare
// showMessage's result with wxID_YES, so closing the box any other way counts as No.
constexpr long kErrorStyle = wxOK | wxICON_HAND;
constexpr long kWarningStyle = wxOK | wxICON_EXCLAMATION;
constexpr long kQuestionStyle = wxYES_NO | wxICON_QUESTION;
const char* const kCreationCaption = "Account creation error";
const char* const kChangePasswordCaption = "Account change password error";

// A byte of the form 10xxxxxx: 0xA9 & 0xC0 gives 0x80, so it is true; 'a' (0x61) gives 0x40, so it
// is false.
bool isContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Length of text without a UTF-8 sequence left incomplete at its end.
size_t wholeCharacterLength(const std::string& text) {
  // Walks back over at most four trailing continuation bytes to reach the byte that should lead
  // the last character.
  size_t start = text.size();
  while (start > 0 && text.size() - start < 4 && isContinuationByte(text[start - 1])) --start;
  // A text made only of continuation bytes has no lead to check, so nothing is trimmed.
  if (start == 0) return text.size();
  const unsigned char lead = static_cast<unsigned char>(text[start - 1]);
  // The lead's top bits give the sequence length; an ASCII byte, or a continuation byte reached
  // after four steps back, counts as 1, so nothing is cut.
  const size_t needed = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  const size_t have = text.size() - (start - 1);
  // For "ab" followed by 0xE2 0x82, start stops at 3 and the lead 0xE2 needs 3 bytes but has 2, so
  // the result is 2. The same bytes followed by 0xAC have all 3, so the full length 5 is kept.
  return have < needed ? start - 1 : text.size();
}

// The login message as the text field shows it: every line followed by a line
// feed. A long line is kept in several blocks, each cut at a byte count; a
// character split by such a cut is moved whole to the next line so each line
// converts as UTF-8.
wxString messageToControl(const ChunkQueue& message) {
  wxString text;
  std::string carried;
  for (const QueueChunk* chunk = message.chunks.first; chunk; chunk = chunk->next) {
    // Bytes carried from the previous chunk go in front, so a split character is joined again
    // before conversion.
    std::string line = carried + std::string(chunk->data, chunk->used);
    carried.clear();
    const size_t whole = wholeCharacterLength(line);
    // The tail is moved only when the next chunk begins with a continuation byte, so it really
    // continues there. Example: "ab" 0xE2 0x82, then 0xAC "cd" shows as "ab" and then the whole
    // character followed by "cd". An incomplete tail with no continuation after it stays on its
    // own line.
    if (whole < line.size() && chunk->next && chunk->next->used > 0 && isContinuationByte(chunk->next->data[0])) {
      carried = line.substr(whole);
      line.resize(whole);
    }
    text += fieldToControl(line.c_str());
    // A message of chunks "a" and "b" gives "a\nb\n". storeAccountEdits compares the control's
    // text with this same form, so a message the user did not touch is not rebuilt.
    text += '\n';
  }
  return text;
}

// The range 0 to INT_MAX matches the clamping in onAccountSelected, and keeps the cast back to
// uint32_t in storeAccountEdits non-negative.
wxSpinCtrl* addSpin(wxWindow* parent, wxSizer* row, int value) {
  auto* spin = new wxSpinCtrl(parent, wxID_ANY, wxEmptyString, wxDefaultPosition, wxSize(kSpinWidth, -1),
                              wxSP_ARROW_KEYS, 0, INT_MAX, value);
  keepWholeControl(spin);
  row->Add(spin, 0, wxALIGN_CENTER_VERTICAL, 0);
  return spin;
}

wxStaticText* boldLabel(wxWindow* parent, const wxString& text) {
  auto* label = new wxStaticText(parent, wxID_ANY, text);
  label->SetFont(label->GetFont().Bold());
  return label;
}

}  // namespace

// Layout comes first because refreshList selects row 0, and its selection handler fills the
// controls built there with the anonymous account.
AccountManagerDialog::AccountManagerDialog(wxWindow* parent, DomainRoot* configuration, wxWindowID id,
                                           const wxString& title, const wxPoint& pos, const wxSize& size,
                                           long style, const wxString& name)
    : PanelDialog(parent, id, title, pos, size, style, name), configuration_(configuration) {
  buildLayout();
  // The count + 1 rows leave room for the anonymous account at row 0.
  if (domain()) refreshList(accountList, getAccountCount(domain()) + 1, 0);
}

// The edited domain is the first of the configuration's domains; with no configuration it is
// nullptr, and every handler that needs it then does nothing.
Domain* AccountManagerDialog::domain() const { return configuration_ ? configuration_->domains.first : nullptr; }

void AccountManagerDialog::buildLayout() {
  auto* top = new wxBoxSizer(wxVERTICAL);

  auto* box = new wxStaticBoxSizer(addCaptionedBox(this, "Custom user accounts"), wxVERTICAL);
  top->Add(box, 1, wxEXPAND | wxALL, kWindowMargin);
  // The controls live inside the box, so the box frames them and its caption stays clear.
  wxWindow* inside = box->GetStaticBox();
  auto* columns = new wxBoxSizer(wxHORIZONTAL);
  box->Add(columns, 1, wxEXPAND | wxALL, 5);

  // Left column: the account buttons over the account list.
  auto* left = new wxBoxSizer(wxVERTICAL);
  columns->Add(left, 0, wxEXPAND, 0);
  // Three columns put the account buttons side by side; the first narrow-screen step below stacks
  // them in one column.
  auto* buttons = new wxFlexGridSizer(3, kButtonGap, kButtonGap);
  addButton = fixedWidthButton(inside, kAddAccountId, "Add", 35);
  deleteButton = fixedWidthButton(inside, kDeleteAccountId, "Delete", 50);
  changePasswordButton = fixedWidthButton(inside, kChangePasswordId, "Change pass", 70);
  for (wxButton* button : {addButton, deleteButton, changePasswordButton}) buttons->Add(button, 0, wxEXPAND, 0);
  left->Add(buttons, 0, wxALIGN_CENTER_HORIZONTAL, 0);
  accountList = new AccountListCtrl(inside, this, kAccountListId, wxDefaultPosition, wxSize(165, 410),
                                    kPanelListStyle);
  // At least 165 pixels wide, and wider when the public account's row text needs more.
  accountList->SetMinSize(wxSize(std::max(165, accountList->widthFor(kPublicAccountRowText, true)), 410));
  left->Add(accountList, 1, wxEXPAND | wxTOP, 5);

  // Right column: the shown account's values and paths.
  auto* right = new wxBoxSizer(wxVERTICAL);
  // The right column has proportion 1, so it takes any extra width; the left keeps its own.
  columns->Add(right, 1, wxEXPAND | wxLEFT, 2 * kGridColumnGap);

  disableBox = new wxCheckBox(inside, wxID_ANY, "Disable account");
  right->Add(disableBox, 0, wxTOP, 5);
  // The gaps of 10 pixels, which close to 5 on a screen too short for them.
  std::vector<wxSizerItem*> gaps;
  gaps.push_back(right->Add(new wxStaticLine(inside, wxID_ANY, wxDefaultPosition, wxSize(kRightLineWidth, -1),
                                             wxLI_HORIZONTAL),
                            0, wxEXPAND | wxTOP | wxBOTTOM, 10));

  // Login, home folder and key file line up in one column.
  wxFlexGridSizer* grid = newLabelGrid();
  auto* loginRow = new wxBoxSizer(wxHORIZONTAL);
  loginText = addRowText(inside, loginRow, kShortTextWidth, wxTE_READONLY, true, 0, kTypicalLogin);
  loginRow->Add(10, 10);
  passwordLabel = addRowLabel(inside, loginRow, "Password");
  passwordText = addRowText(inside, loginRow, kShortTextWidth, wxTE_READONLY | wxTE_PASSWORD, true, 1);
  loginLabel = addGridRow(grid, inside, "Login", loginRow);

  auto* homeRow = new wxBoxSizer(wxHORIZONTAL);
  homePathText = addRowText(inside, homeRow, kHomePathTextWidth, wxTE_READONLY, true, 1, kTypicalHomePath);
  homeRow->Add(5, 5);
  browseHomeButton = fixedWidthButton(inside, kBrowseHomePathId, "Browse ...", kBrowseButtonWidth);
  homeRow->Add(browseHomeButton, 0, wxALIGN_CENTER_VERTICAL, 0);
  addGridRow(grid, inside, "Home path", homeRow);

  auto* keyRow = new wxBoxSizer(wxHORIZONTAL);
  publicKeyFileText = addRowText(inside, keyRow, kKeyFileTextWidth, wxTE_READONLY, true, 1, kTypicalKeyFile);
  keyRow->Add(5, 5);
  browseKeyButton = fixedWidthButton(inside, kBrowseKeyFileId, "Browse ...", kBrowseButtonWidth);
  keyRow->Add(browseKeyButton, 0, wxALIGN_CENTER_VERTICAL, 0);
  addGridRow(grid, inside, "Pub key auth(SSH)", keyRow);
  right->Add(grid, 0, wxEXPAND, 0);

  right->Add(new WrappingText(inside, "Login message (displayed to incoming connections)", kRightLineWidth), 0,
             wxEXPAND | wxTOP | wxBOTTOM, 5);
  messageText = new wxTextCtrl(inside, wxID_ANY, wxEmptyString, wxDefaultPosition, wxSize(175, 60), wxTE_MULTILINE);
  right->Add(messageText, 1, wxEXPAND, 0);

  // The connection limit and the time-out in one row of four columns, or in two rows of two.
  auto* limits = new wxFlexGridSizer(4, kGridRowGap, kLimitLabelGap);
  limits->Add(new wxStaticText(inside, wxID_STATIC, "Max connections"), 0, wxALIGN_CENTER_VERTICAL, 0);
  connectionLimitSpin = addSpin(inside, limits, kNewAccountConnectionLimit);
  auto* timeoutLabel = new wxStaticText(inside, wxID_STATIC, "Timeout (secs)");
  // This left border separates the two pairs in one row; it is set to 0 when the time-out drops to
  // its own row, so both labels line up.
  limits->Add(timeoutLabel, 0, wxLEFT | wxALIGN_CENTER_VERTICAL, kLimitPairGap);
  timeoutSpin = addSpin(inside, limits, kNewAccountTimeout);
  right->Add(limits, 0, wxTOP, 5);

  gaps.push_back(right->Add(new wxStaticLine(inside, wxID_ANY, wxDefaultPosition, wxSize(kRightLineWidth, -1),
                                             wxLI_HORIZONTAL),
                            0, wxEXPAND | wxTOP | wxBOTTOM, 10));

  right->Add(new WrappingText(inside, "Permissions for accessible paths (automatically applies to subfolders)",
                              kRightLineWidth),
             0, wxEXPAND | wxBOTTOM, 5);
  pathList = new PathListCtrl(inside, this, kPathListId, wxDefaultPosition, wxSize(335, 80), kPanelListStyle);
  right->Add(pathList, 1, wxEXPAND, 0);

  // Two rows of four columns, a label followed by three boxes, with gaps of 5 vertically and 25
  // horizontally.
  auto* permissions = new wxFlexGridSizer(2, 4, 5, 25);
  permissions->Add(boldLabel(inside, "File permissions"), 0, wxALIGN_CENTER_VERTICAL, 0);
  fileReadBox = new wxCheckBox(inside, wxID_ANY, "Read");
  fileWriteBox = new wxCheckBox(inside, wxID_ANY, "Write");
  fileDeleteBox = new wxCheckBox(inside, wxID_ANY, "Delete");
  for (wxCheckBox* check : {fileReadBox, fileWriteBox, fileDeleteBox})
    permissions->Add(check, 0, wxALIGN_CENTER_VERTICAL);
  permissions->Add(boldLabel(inside, "Folder permissions"), 0, wxALIGN_CENTER_VERTICAL, 0);
  folderListBox = new wxCheckBox(inside, wxID_ANY, "List");
  folderCreateBox = new wxCheckBox(inside, wxID_ANY, "Create");
  folderDeleteBox = new wxCheckBox(inside, wxID_ANY, "Delete");
  for (wxCheckBox* check : {folderListBox, folderCreateBox, folderDeleteBox})
    permissions->Add(check, 0, wxALIGN_CENTER_VERTICAL);
  gaps.push_back(right->Add(permissions, 0, wxTOP, 10));

  auto* pathButtons = new wxBoxSizer(wxHORIZONTAL);
  addPathButton = fixedWidthButton(inside, kAddPathId, "Add path", 65);
  deletePathButton = fixedWidthButton(inside, kDeletePathId, "Delete path", 65);
  pathButtons->Add(addPathButton, 0, 0, 0);
  pathButtons->Add(10, 10);
  pathButtons->Add(deletePathButton, 0, 0, 0);
  gaps.push_back(right->Add(pathButtons, 0, wxTOP | wxBOTTOM, 10));

  addDialogButtons(this, top, {new wxButton(this, wxID_SAVE, wxEmptyString),
                               new wxButton(this, wxID_CANCEL, wxEmptyString)});
  SetSizer(top);
  // On a screen too narrow for the rows as they stand, the account buttons stand
  // one above the other as wide as the list, then the time-out goes below the
  // connection limit; on one too short, the gaps close, then the lists give
  // some of their height.
  growToFitSizer(this, {{wxHORIZONTAL,
                         [=](int) {
                           // One column made growable, plus wxEXPAND on the sizer's item in left,
                           // stretches each button to the list's width.
                           buttons->SetCols(1);
                           buttons->AddGrowableCol(0);
                           left->GetItem(buttons)->SetFlag(wxEXPAND);
                         }},
                        {wxHORIZONTAL,
                         [=](int) {
                           limits->SetCols(2);
                           limits->GetItem(timeoutLabel)->SetBorder(0);
                         }},
                        {wxVERTICAL,
                         [=](int) {
                           // Sets each collected gap's top and bottom border to kGridRowGap.
                           for (wxSizerItem* gap : gaps) gap->SetBorder(kGridRowGap);
                         }},
                        {wxVERTICAL, [this](int excess) {
                           // The excess height is taken from the path list, the message and the
                           // account list, none going below kLeastListRows rows.
                           shrinkHeights({pathList, messageText, accountList}, excess, kLeastListRows);
                         }}});
}

void AccountManagerDialog::refreshList(wxListCtrl* list, int count, int select) {
  list->SetItemCount(0);  // clears the selection, so selecting the same row is heard again
  list->SetItemCount(count);
  // Only with rows: for an empty list count - 1 would be -1.
  if (count > 0) list->RefreshItems(0, count - 1);
  list->SetFocus();
  // Selecting the row raises the selection event, so the handler runs now. For example,
  // refreshList(accountList, 3, 2) shows the second custom account.
  if (select >= 0 && select < count) list->SetItemState(select, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
}

void AccountManagerDialog::untickPermissions() {
  for (wxCheckBox* check : {fileReadBox, fileWriteBox, fileDeleteBox, folderListBox, folderCreateBox, folderDeleteBox})
    check->SetValue(false);
}

// Returns the ShowModal result, such as wxID_YES or wxID_NO for a question.
int AccountManagerDialog::showMessage(const wxString& message, const wxString& caption, long style) {
  wxMessageDialog dialog(this, message, caption, style);
  return dialog.ShowModal();
}

// ---- showing and storing ---------------------------------------------------------------

void AccountManagerDialog::onAccountSelected(wxListEvent& event) {
  // Without a domain there is no account to show, so the click changes nothing.
  Domain* shown = domain();
  if (!shown) return;
  // Stored before any control is overwritten, so edits go to the account shown so far and not to
  // the newly chosen one.
  storeAccountEdits();
  const long row = event.GetIndex();
  // Row 0, and a negative index, mean the anonymous account, which has no login or password to
  // show or edit.
  const bool anonymous = row < 1;
  for (wxWindow* control : std::initializer_list<wxWindow*>{loginLabel, loginText, passwordLabel, passwordText})
    control->Enable(!anonymous);
  // Row i maps to custom account i - 1, so row 3 gives getAccountAt(shown, 2). A row beyond
  // INT_MAX cannot be passed on and yields nullptr.
  Account* account = anonymous ? getAnonymousAccount(shown)
                     : row <= INT_MAX ? getAccountAt(shown, static_cast<int>(row - 1))
                                      : nullptr;
  if (!account) return;  // the account shown so far stays current

  loginText->SetValue(fieldToControl(account->name));
  passwordText->SetValue(fieldToControl(account->password));
  homePathText->SetValue(fieldToControl(account->home));
  publicKeyFileText->SetValue(fieldToControl(account->publicKeyFile));
  // A uint32_t value above INT_MAX is shown as the spin's maximum, INT_MAX.
  connectionLimitSpin->SetValue(static_cast<int>(account->connectionLimit > INT_MAX ? INT_MAX
                                                                                    : account->connectionLimit));
  timeoutSpin->SetValue(static_cast<int>(account->timeout > INT_MAX ? INT_MAX : account->timeout));
  messageText->SetValue(messageToControl(account->message));
  // The box is ticked for any enabled value other than 1.
  disableBox->SetValue(account->enabled != 1);

  currentAccount_ = account;
  currentAccountRow_ = static_cast<int>(row < 0 ? 0 : row);
  // The path row is reset before the path list is refreshed, so the onPathSelected call for row 0
  // stores nothing. Otherwise it would write the old account's boxes into the new account's entry
  // at the old row.
  currentPathRow_ = -1;
  showPathPermissions(nullptr, -1);
  refreshList(pathList, account->tree.entries.count, 0);
}

void AccountManagerDialog::storeAccountEdits() {
  Account* account = currentAccount_;
  if (!account) return;
  // The path boxes go first, while currentPathRow_ still names the row they were filled from.
  storePathPermissions();
  // Only custom rows store a login and password; on the anonymous row those controls are disabled
  // and are not read.
  if (currentAccountRow_ >= 1) {
    // Values the user did not edit keep their bytes, so merely showing an
    // account never renames it.
    controlToFieldKeeping(loginText->GetValue(), account->name, account->name);
    controlToFieldKeeping(passwordText->GetValue(), account->password, account->password);
  }
  const wxString shown = messageText->GetValue();
  // Compared with the form messageToControl produces, so showing an account without touching its
  // message leaves its chunk layout unchanged.
  if (shown != messageToControl(account->message)) {
    initChunkQueue(&account->message);
    const wxScopedCharBuffer message = shown.utf8_str();
    // The length is clamped to INT_MAX because appendQueueLines takes an int.
    const size_t length = message.length() > INT_MAX ? INT_MAX : message.length();
    appendQueueLines(&account->message, message.data(), static_cast<int>(length));
  }
  // The spins run from 0 to INT_MAX, so both casts keep the shown value.
  account->connectionLimit = static_cast<uint32_t>(connectionLimitSpin->GetValue());
  account->timeout = static_cast<uint32_t>(timeoutSpin->GetValue());
  // Stored as 0 or 1; any other value read in onAccountSelected was shown as disabled and becomes
  // 0 here.
  account->enabled = disableBox->GetValue() ? 0 : 1;
}

void AccountManagerDialog::storePathPermissions() {
  if (!currentAccount_ || currentPathRow_ == -1) return;
  // A stale or out-of-range row yields nullptr, and then nothing is stored.
  const PathPermissionEntry* entry = itemAt(&currentAccount_->tree.entries, currentPathRow_);
  if (!entry || entry->path.empty()) return;
  uint32_t flags = 0;
  if (fileReadBox->GetValue()) flags |= PermFileRead;
  if (fileWriteBox->GetValue()) flags |= PermFileWrite;
  if (fileDeleteBox->GetValue()) flags |= PermFileDelete;
  if (folderListBox->GetValue()) flags |= PermFolderList;
  if (folderCreateBox->GetValue()) flags |= PermFolderCreate;
  if (folderDeleteBox->GetValue()) flags |= PermFolderDelete;
  const std::string path = entry->path;  // the entry's own text is rewritten on the way
  // The flags are written through addAccountPath with the entry's own path, so the entry at this
  // row gets them.
  addAccountPath(currentAccount_, path.c_str(), flags);
}

void AccountManagerDialog::showPathPermissions(Account* account, int row) {
  // The boxes are cleared first, so a missing or empty entry leaves all six unticked.
  untickPermissions();
  const PathPermissionEntry* entry = account ? itemAt(&account->tree.entries, row) : nullptr;
  if (!entry || entry->path.empty()) return;
  const uint32_t flags = entry->flags;
  fileReadBox->SetValue(flags & PermFileRead);
  fileWriteBox->SetValue(flags & PermFileWrite);
  fileDeleteBox->SetValue(flags & PermFileDelete);
  folderListBox->SetValue(flags & PermFolderList);
  folderCreateBox->SetValue(flags & PermFolderCreate);
  folderDeleteBox->SetValue(flags & PermFolderDelete);
}

void AccountManagerDialog::onPathSelected(wxListEvent& event) {
  const long row = event.GetIndex();
  // Indexes that do not fit an int become -1, which stores and shows nothing.
  const int index = row < 0 || row > INT_MAX ? -1 : static_cast<int>(row);
  // Order matters: the old row's boxes are stored, then the new row's flags are shown, then the
  // row is recorded. Recording first would write the old boxes into the new entry.
  storePathPermissions();
  showPathPermissions(currentAccount_, index);
  currentPathRow_ = index;
}

// ---- accounts ---------------------------------------------------------------------------

void AccountManagerDialog::onAddAccount(wxCommandEvent&) {
  // The new account's dialog starts from the home path now shown.
  NewAccountDialog values(this, homePathText->GetValue(), wxID_ANY, "Add user account", wxDefaultPosition,
                          wxSize(370, 200), wxCAPTION, "Add_New_Acct");
  if (values.ShowModal() != wxID_OK) return;
  // The current account's edits are stored before the model grows and the current account is
  // cleared below.
  storeAccountEdits();
  // checkNewAccountValues returns a refusal text, or nullptr when the values are accepted.
  if (const char* refusal = checkNewAccountValues(values)) {
    showMessage(refusal, kCreationCaption, kErrorStyle);
    return;
  }
  // The password field is turned into its hash in place; when that fails, nothing is added.
  if (!hashAccountPassword(values.password)) {
    // Without a hash there is no password to store; an account must not
    // be created with an empty one.
    showMessage("The password could not be stored", kCreationCaption, kErrorStyle);
    return;
  }
  Domain* shown = domain();
  if (!shown) return;
  // The list shows the master's accounts, so a new one joins that list.
  Account* account = addAccount(masterDomain(shown), values.login, values.password, values.homePath,
                                kNewFolderPermissions);
  // A nullptr result means the name is taken, and the list stays as it was.
  if (!account) {
    showMessage("An account with the same username already exists", kCreationCaption, kErrorStyle);
    return;
  }
  account->connectionLimit = kNewAccountConnectionLimit;
  account->timeout = kNewAccountTimeout;
  account->enabled = 1;

  // Cleared so that the selection made by refreshList does not store the controls into the account
  // again.
  currentAccount_ = nullptr;
  currentAccountRow_ = -1;
  const int count = getAccountCount(shown) + 1;
  // The last row, count - 1, is selected: with two custom accounts before, count is 4 and row 3 is
  // shown.
  refreshList(accountList, count, count - 1);
}

void AccountManagerDialog::onDeleteAccount(wxCommandEvent&) {
  // Row 0 (or no row) is the anonymous account, which is kept and can only be disabled.
  if (currentAccountRow_ < 1) {
    showMessage("The Public FTP cannot be deleted. It can only be disabled", "Account delete error", kWarningStyle);
    return;
  }
  if (showMessage("Do you really want to delete this account?", "Account delete confirmation", kQuestionStyle) !=
      wxID_YES)
    return;
  Domain* shown = domain();
  if (!shown || !currentAccount_) return;
  // The account is looked up again by name; removeAccount returns 1 when it is not in the list,
  // and then nothing changes.
  if (Account* account = findAccount(shown, currentAccount_->name))
    removeAccount(&masterDomain(shown)->accounts, account);  // where findAccount found it
  // Cleared before the refresh, so the selection of row 0 does not store controls into the freed
  // account.
  currentAccount_ = nullptr;
  currentAccountRow_ = -1;
  refreshList(accountList, getAccountCount(shown) + 1, 0);
}

void AccountManagerDialog::onChangePassword(wxCommandEvent&) {
  if (currentAccountRow_ < 1 || !currentAccount_) {
    showMessage("The Public FTP account does not have a password", kChangePasswordCaption, kWarningStyle);
    return;
  }
  ChangePasswordDialog typed(this, currentAccount_->name, wxID_ANY, "Change account password", wxDefaultPosition,
                             wxSize(370, 160), wxCAPTION, "Change_Acct_Pass");
  if (typed.ShowModal() != wxID_OK) return;
  // As for a new account: an empty password would let anyone log in with the name alone.
  if (!typed.newPassword[0]) {
    showMessage(kEmptyPasswordMessage, kChangePasswordCaption, kErrorStyle);
    return;
  }
  if (showMessage("Do you really want to change the password for this account?",
                  "Account change password confirmation", kQuestionStyle) != wxID_YES)
    return;
  // Hashed in place; the field then holds the hash, which is copied and shown masked.
  if (!hashAccountPassword(typed.newPassword)) {
    // The old password stays rather than an empty field that no login matches.
    showMessage("The password could not be stored", kChangePasswordCaption, kWarningStyle);
    return;
  }
  // sizeof the account's password field bytes are copied from the dialog's buffer.
  std::memcpy(currentAccount_->password, typed.newPassword, sizeof currentAccount_->password);
  passwordText->SetValue(fieldToControl(currentAccount_->password));
}

// ---- home folder, key file and paths -------------------------------------------------------

void AccountManagerDialog::onBrowseHomePath(wxCommandEvent&) {
  wxDirDialog chooser(this, "Select home path for user account", homePathText->GetValue(),
                      wxDD_DEFAULT_STYLE | wxDD_NEW_DIR_BUTTON);
  // The chooser may close with no account current; then nothing is stored.
  if (chooser.ShowModal() != wxID_OK || !currentAccount_) return;
  char chosen[kFieldSize];
  if (!takeChosenPath(chooser.GetPath(), chosen)) return;
  // The boxes are stored before the tree changes, while currentPathRow_ still names the entry they
  // belong to.
  storePathPermissions();
  setHomePath(currentAccount_, chosen, kNewFolderPermissions);
  // The text shows the chooser's own path, not the field as cut and normalised in the model.
  homePathText->SetValue(chooser.GetPath());
  // After the tree change the old row number may name another entry, so it is dropped before the
  // refresh selects the last row.
  currentPathRow_ = -1;
  untickPermissions();
  const int count = currentAccount_->tree.entries.count;
  refreshList(pathList, count, count - 1);
}

void AccountManagerDialog::onBrowseKeyFile(wxCommandEvent&) {
  wxFileDialog chooser(this, "Select key file for public key authentication",
                       fieldToControl((plat::programFolder() + kPublicKeyFolder).c_str()), wxEmptyString, "*.*",
                       wxFD_OPEN | wxFD_FILE_MUST_EXIST);
  if (chooser.ShowModal() == wxID_OK) storeKeyFile(chooser.GetPath());
}

bool AccountManagerDialog::takeChosenPath(const wxString& path, char (&field)[kFieldSize]) {
  // The control's text is converted into the fixed-size field first, so the check sees what would
  // actually be stored.
  controlToField(path, field);
  if (isConfigTextWritable(field)) return true;
  showMessage(kUnwritableTextMessage, GetTitle(), kErrorStyle);
  return false;
}

void AccountManagerDialog::storeKeyFile(const wxString& path) {
  if (!currentAccount_) return;
  char chosen[kFieldSize];
  if (!takeChosenPath(path, chosen)) return;
  // The whole field is copied, terminator included, as converted by takeChosenPath.
  std::memcpy(currentAccount_->publicKeyFile, chosen, sizeof chosen);
  publicKeyFileText->SetValue(fieldToControl(currentAccount_->publicKeyFile));
}

void AccountManagerDialog::onAddPath(wxCommandEvent&) {
  wxDirDialog chooser(this, "Select additional path for user account", homePathText->GetValue(),
                      wxDD_DEFAULT_STYLE | wxDD_NEW_DIR_BUTTON);
  if (chooser.ShowModal() != wxID_OK || !currentAccount_) return;
  char chosen[kFieldSize];
  if (!takeChosenPath(chooser.GetPath(), chosen)) return;
  storePathPermissions();
  // Added with kNewFolderPermissions, the same flags a new account's home gets.
  addAccountPath(currentAccount_, chosen, kNewFolderPermissions);
  currentPathRow_ = -1;
  untickPermissions();
  const int count = currentAccount_->tree.entries.count;
  refreshList(pathList, count, count - 1);
}

void AccountManagerDialog::onDeletePath(wxCommandEvent&) {
  if (!currentAccount_ || currentPathRow_ == -1) return;
  const PathPermissionEntry* entry = itemAt(&currentAccount_->tree.entries, currentPathRow_);
  // The path is copied because the removal frees the entry that holds it.
  const std::string path = entry ? entry->path : std::string();
  // An empty path and a refusal (the home folder) both show the same message, and the tree is left
  // unchanged.
  if (path.empty() || removeAccountPath(currentAccount_, path.c_str()) != 0)
    showMessage("Home path cannot be deleted", "Path delete error", kWarningStyle);
  currentPathRow_ = -1;
  untickPermissions();
  // The list is refreshed with the new count and row 0 selected, which shows that entry's flags.
  refreshList(pathList, currentAccount_->tree.entries.count, 0);
}

// ---- leaving ------------------------------------------------------------------------------

void AccountManagerDialog::onSaveAccounts(wxCommandEvent&) {
  // The last pending edits are stored; with no domain there is nothing to store into.
  if (domain()) storeAccountEdits();
  if (IsModal()) {
    EndModal(wxID_OK);
  } else {
    SetReturnCode(wxID_OK);
    Hide();
  }
}

// Nothing is stored here: control edits since the last store are dropped, while changes already
// made in the model stay.
void AccountManagerDialog::onCancelAccounts(wxCommandEvent& event) {
  if (IsModal()) {
    onCancel(event);
  } else {
    SetReturnCode(wxID_CANCEL);
    Hide();
  }
}

int runAccountManager(wxWindow* parent, DomainRoot* configuration) {
  // On the stack: gone before the caller goes on with the configuration.
  AccountManagerDialog dialog(parent, configuration, wxID_ANY, "Custom Account Manager", wxDefaultPosition,
                              wxSize(kAccountManagerWidth, kAccountManagerHeight), wxCAPTION, "Account_Manager");
  return dialog.ShowModal();
}

}  // namespace ornix
