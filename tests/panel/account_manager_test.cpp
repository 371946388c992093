// The account manager on a real (virtual) display, over a configuration in
// memory: what it shows of the first domain, what it stores back and when,
// the account and path buttons with their messages, and that Cancel undoes
// nothing already applied. Modal dialogs are answered by a script.
#define ORNIX_PANEL_TEST_GUI
#include "panel/account_manager.h"

#include <wx/checkbox.h>
#include <wx/dirdlg.h>
#include <wx/filedlg.h>
#include <wx/msgdlg.h>
#include <wx/spinctrl.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "foundation/password_hash.h"
#include "foundation/path_permissions.h"
#include "panel/account_dialogs.h"
#include "panel/account_edits.h"
#include "panel/config_writer.h"
#include "panel/control_text.h"
#include "panel_test_support.h"

namespace ornix {
namespace {

using paneltest::ScriptedModals;
using Answer = ScriptedModals::Answer;
using Texts = std::vector<std::string>;

using paneltest::pressButton;

// Selecting a row as a click does: the selection handler runs at once.
void select(wxListCtrl* list, long row) { list->SetItemState(row, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED); }

// The first selected row, or -1 when nothing is selected.
long selectedRow(wxListCtrl* list) { return list->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED); }

Texts rows(wxListCtrl* list) {
  Texts texts;
  // The item text of each row, read back as UTF-8 for comparison with the model's byte strings.
  for (long i = 0; i < list->GetItemCount(); ++i) texts.push_back(list->GetItemText(i).utf8_str().data());
  return texts;
}

Texts chunkTexts(const ChunkQueue& queue) {
  Texts texts;
  // One string per chunk, in queue order, each taken up to its first NUL.
  for (const QueueChunk* chunk = queue.chunks.first; chunk; chunk = chunk->next) texts.emplace_back(chunk->data);
  return texts;
}

Texts entryPaths(const Account* account) {
  Texts paths;
  for (const PathPermissionEntry* entry = account->tree.entries.first; entry; entry = entry->next)
    paths.push_back(entry->path);
  return paths;
}

// Returns 0xFFFF when no entry has that path, so a missing entry never compares equal to the flags
// a test expects.
uint32_t flagsOf(const Account* account, const std::string& path) {
  for (const PathPermissionEntry* entry = account->tree.entries.first; entry; entry = entry->next)
    if (entry->path == path) return entry->flags;
  return 0xFFFF;
}

// ---- scripted answers ------------------------------------------------------------------

Answer message(const char* text, const char* caption, long style, int answer = wxID_OK) {
  // Checks that the shown dialog is a message box with the given text, caption, buttons and icon
  // (other style bits are masked off). It returns the scripted answer, or Cancel when a different
  // dialog appeared, so the code under test takes its cancel path.
  return [=](wxDialog* shown) {
    auto* dialog = dynamic_cast<wxMessageDialog*>(shown);
    EXPECT_TRUE(dialog) << shown->GetTitle().utf8_str().data();
    if (!dialog) return static_cast<int>(wxID_CANCEL);
    EXPECT_EQ(dialog->GetMessage(), text);
    EXPECT_EQ(dialog->GetCaption(), caption);
    EXPECT_EQ(dialog->GetMessageDialogStyle() & (wxOK | wxYES_NO | wxICON_MASK), style) << text;
    return answer;
  };
}

Answer newAccount(const wxString& login, const wxString& password, const wxString& home,
                  wxString* initialFolder = nullptr) {
  // Fills the fields and calls the OK handler directly, as a click would, so the dialog's own
  // checks run and may show the refusal scripted next. The initial folder is read before any field
  // is set.
  return [=](wxDialog* shown) {
    auto* dialog = dynamic_cast<NewAccountDialog*>(shown);
    EXPECT_TRUE(dialog);
    if (!dialog) return static_cast<int>(wxID_CANCEL);
    EXPECT_EQ(dialog->GetTitle(), "Add user account");
    EXPECT_EQ(dialog->GetName(), "Add_New_Acct");
    if (initialFolder) *initialFolder = fieldToControl(dialog->initialFolder);
    dialog->loginText->SetValue(login);
    dialog->passwordText->SetValue(password);
    dialog->homePathText->SetValue(home);
    wxCommandEvent ok(wxEVT_BUTTON, wxID_OK);
    dialog->onNewAccountOk(ok);
    return static_cast<int>(wxID_OK);
  };
}

Answer newPassword(const wxString& password, int answer = wxID_OK) {
  return [=](wxDialog* shown) {
    auto* dialog = dynamic_cast<ChangePasswordDialog*>(shown);
    EXPECT_TRUE(dialog);
    if (!dialog) return static_cast<int>(wxID_CANCEL);
    EXPECT_EQ(dialog->GetName(), "Change_Acct_Pass");
    dialog->passwordText->SetValue(password);
    wxCommandEvent ok(wxEVT_BUTTON, wxID_OK);
    // On a scripted Cancel the OK handler is never run, so the dialog's own checks do not run
    // either.
    if (answer == wxID_OK) dialog->onChangePasswordOk(ok);
    return answer;
  };
}

// A folder chooser answered with folder (an empty one: cancelled); notes
// what it asked.
struct ChooserNotes {
  // The message of each chooser shown, in the order they appeared.
  Texts messages;
};

Answer chooseFolder(const std::string& folder, ChooserNotes* notes) {
  return [=](wxDialog* shown) {
    auto* chooser = dynamic_cast<wxDirDialog*>(shown);
    EXPECT_TRUE(chooser);
    if (!chooser) return static_cast<int>(wxID_CANCEL);
    notes->messages.push_back(chooser->GetMessage().utf8_str().data());
    // An empty folder stands for a cancelled chooser.
    if (folder.empty()) return static_cast<int>(wxID_CANCEL);
    // The path is set through the base class so the chooser reports it as its choice.
    chooser->wxDirDialogBase::SetPath(fieldToControl(folder.c_str()));  // what an accepted chooser holds
    return static_cast<int>(wxID_OK);
  };
}

// ---- the fixture ---------------------------------------------------------------------------

class AccountManagerTest : public testing::Test {
 protected:
  // The public account gets a home, one extra path, a key file, a CRLF message with a blank line,
  // a limit of 7 and a timeout of 60. ann gets a fixed stored hash and a second path, and Bob is
  // disabled, so the list shows three kinds of account.
  void SetUp() override {
    domain_ = addDomain(&root_, "main", 1, "", 21, ProtocolFtp);
    Account* anonymous = &domain_->anonymous;
    setHomePath(anonymous, "/srv/pub", kNewFolderPermissions);
    addAccountPath(anonymous, "/srv/pub/in", PermFileRead | PermFileWrite | PermFolderList | PermFolderCreate);
    std::strcpy(anonymous->publicKeyFile, "/keys/anon.pub");
    const char* welcome = "Welcome\r\n\r\nto the public area";
    appendAccountMessage(anonymous, welcome, static_cast<int>(std::strlen(welcome)));
    anonymous->enabled = 1;
    anonymous->connectionLimit = 7;
    anonymous->timeout = 60;
    ann_ = addAccount(domain_, "ann", "", "/home/ann", kNewFolderPermissions);
    std::strcpy(ann_->password, kAnnHash);
    ann_->enabled = 1;
    addAccountPath(ann_, "/srv/data", PermFileRead | PermFileWrite | PermFileDelete);
    bob_ = addAccount(domain_, "Bob", "", "/home/bob", kNewFolderPermissions);
    bob_->enabled = 0;
  }
  // Tests that delete the dialog themselves reset dialog_ to null so it is not deleted twice.
  void TearDown() override { delete dialog_; }

  AccountManagerDialog* open(DomainRoot* root = nullptr) {
    // The title given here is the caption that the error messages are expected to carry.
    dialog_ = new AccountManagerDialog(nullptr, root ? root : &root_, wxID_ANY, "Custom Account Manager",
                                       wxDefaultPosition, wxSize(kAccountManagerWidth, kAccountManagerHeight),
                                       wxCAPTION, "Account_Manager");
    return dialog_;
  }

  static std::string text(wxTextCtrl* control) { return control->GetValue().utf8_str().data(); }

  // Which of file Read, Write, Delete and folder List, Create, Delete are ticked.
  uint32_t ticked() const {
    // Reads the six boxes back into a mask for comparison with stored entry flags.
    uint32_t flags = 0;
    if (dialog_->fileReadBox->GetValue()) flags |= PermFileRead;
    if (dialog_->fileWriteBox->GetValue()) flags |= PermFileWrite;
    if (dialog_->fileDeleteBox->GetValue()) flags |= PermFileDelete;
    if (dialog_->folderListBox->GetValue()) flags |= PermFolderList;
    if (dialog_->folderCreateBox->GetValue()) flags |= PermFolderCreate;
    if (dialog_->folderDeleteBox->GetValue()) flags |= PermFolderDelete;
    return flags;
  }
  void tick(uint32_t flags) {
    // Each mask bit turns into a bool, so any nonzero bit ticks its box.
    dialog_->fileReadBox->SetValue(flags & PermFileRead);
    dialog_->fileWriteBox->SetValue(flags & PermFileWrite);
    dialog_->fileDeleteBox->SetValue(flags & PermFileDelete);
    dialog_->folderListBox->SetValue(flags & PermFolderList);
    dialog_->folderCreateBox->SetValue(flags & PermFolderCreate);
    dialog_->folderDeleteBox->SetValue(flags & PermFolderDelete);
  }

  // A fixed stored value that the tests expect back unchanged in the account and in the password
  // field.
  static constexpr const char* kAnnHash =
      "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff0011223344556677";

  DomainRoot root_;
  Domain* domain_ = nullptr;
  Account* ann_ = nullptr;
  Account* bob_ = nullptr;
  AccountManagerDialog* dialog_ = nullptr;
};

TEST_F(AccountManagerTest, OpensOnThePublicAccountWithItsValuesAndFirstPath) {
  open();
  EXPECT_EQ(dialog_->GetName(), "Account_Manager");
  EXPECT_FALSE(dialog_->HasFlag(wxCLOSE_BOX));
  EXPECT_EQ(rows(dialog_->accountList), (Texts{"Public account", "ann", "Bob"}));
  // The dialog opens with the public account selected in row 0, ahead of the custom accounts in
  // list order.
  EXPECT_EQ(selectedRow(dialog_->accountList), 0);
  EXPECT_EQ(dialog_->currentAccount(), &domain_->anonymous);
  EXPECT_EQ(dialog_->currentAccountRow(), 0);
  // The public account has no login or password, so both labels and fields are disabled.
  for (wxWindow* control : std::initializer_list<wxWindow*>{dialog_->loginLabel, dialog_->loginText,
                                                            dialog_->passwordLabel, dialog_->passwordText})
    EXPECT_FALSE(control->IsEnabled());
  for (wxTextCtrl* grey : {dialog_->loginText, dialog_->passwordText, dialog_->homePathText,
                           dialog_->publicKeyFileText}) {
    EXPECT_FALSE(grey->IsEditable());
    EXPECT_EQ(grey->GetForegroundColour(), wxTheColourDatabase->Find("GREY"));
  }
  EXPECT_TRUE(dialog_->passwordText->HasFlag(wxTE_PASSWORD));
  EXPECT_TRUE(dialog_->messageText->IsEditable());

  EXPECT_EQ(text(dialog_->loginText), "");
  EXPECT_EQ(text(dialog_->passwordText), "");
  EXPECT_EQ(text(dialog_->homePathText), domain_->anonymous.home);
  EXPECT_EQ(text(dialog_->publicKeyFileText), "/keys/anon.pub");
  // The CRLF and the blank line of the stored message are shown as plain lines, each ended by a
  // line feed.
  EXPECT_EQ(text(dialog_->messageText), "Welcome\nto the public area\n");
  EXPECT_EQ(dialog_->connectionLimitSpin->GetValue(), 7);
  EXPECT_EQ(dialog_->timeoutSpin->GetValue(), 60);
  EXPECT_FALSE(dialog_->disableBox->GetValue());

  // The path rows mirror the entry list in order, home first, and row 0 starts selected with its
  // boxes.
  EXPECT_EQ(rows(dialog_->pathList), entryPaths(&domain_->anonymous));
  EXPECT_EQ(rows(dialog_->pathList).size(), 2u);
  EXPECT_EQ(selectedRow(dialog_->pathList), 0);
  EXPECT_EQ(dialog_->currentPathRow(), 0);
  EXPECT_EQ(ticked(), kNewFolderPermissions);

  // Selecting a path row shows that entry's own flags.
  select(dialog_->pathList, 1);
  EXPECT_EQ(ticked(), PermFileRead | PermFileWrite | PermFolderList | PermFolderCreate);

  select(dialog_->accountList, 2);  // a custom account: its login shown, its hash masked
  EXPECT_EQ(text(dialog_->loginText), "Bob");
  EXPECT_TRUE(dialog_->loginText->IsEnabled() && dialog_->passwordText->IsEnabled());
  EXPECT_TRUE(dialog_->disableBox->GetValue());
  select(dialog_->accountList, 1);
  EXPECT_EQ(text(dialog_->passwordText), kAnnHash);

  // Every control lies inside the dialog, however the theme's fonts measure.
  dialog_->Show();
  wxYield();
  for (wxWindow* child : dialog_->GetChildren())
    EXPECT_TRUE(wxRect(dialog_->GetClientSize()).Contains(child->GetRect()))
        << "clipped: " << child->GetClassInfo()->GetClassName() << " " << child->GetLabel().utf8_str().data();
  dialog_->Hide();
}

TEST_F(AccountManagerTest, ValuesThatAreNotUtf8SurviveShowingAndStoringByteForByte) {
  // A legacy account whose name and message are Latin-1, not UTF-8.
  const char* name = "caf\xe9";
  const char* message = "bienvenue \xe0 tous";
  Account* legacy = addAccount(domain_, name, "", "/home/cafe", kNewFolderPermissions);
  std::strcpy(legacy->password, kAnnHash);
  appendAccountMessage(legacy, message, static_cast<int>(std::strlen(message)));
  open();
  select(dialog_->accountList, 3);
  ASSERT_EQ(dialog_->currentAccount(), legacy);
  // Leaving the account stores the shown values, so the name and message make a round trip through
  // the controls before the checks.
  select(dialog_->accountList, 1);  // leaving it stores what the controls show
  select(dialog_->accountList, 3);
  dialog_->storeAccountEdits();
  EXPECT_EQ(std::string(legacy->name), name);
  EXPECT_EQ(chunkTexts(legacy->message), Texts{message});
  // The stored name must still be found with the original bytes, not a converted spelling.
  EXPECT_NE(findAccount(domain_, name), nullptr) << "the account keeps the name its user logs in with";

  // An edited value is stored as typed.
  dialog_->messageText->SetValue(wxString::FromUTF8("caf\xc3\xa9 ouvert\n"));
  dialog_->storeAccountEdits();
  // An edited message is stored as UTF-8, and its final line feed does not become a separate empty
  // line.
  EXPECT_EQ(chunkTexts(legacy->message), Texts{"caf\xc3\xa9 ouvert"});
}

TEST_F(AccountManagerTest, ChosenNamesTheFileCannotHoldAreRefused) {
  open();
  select(dialog_->accountList, 1);
  const std::string before = ann_->publicKeyFile;
  {
    ScriptedModals modals({message(kUnwritableTextMessage, "Custom Account Manager", wxOK | wxICON_HAND)});
    // A newline in a key-file name is refused with a message, and the stored name stays as it was.
    dialog_->storeKeyFile("/keys/two\nlines.pub");
  }
  EXPECT_EQ(std::string(ann_->publicKeyFile), before);
  {
    ChooserNotes notes;
    // The string is split after "\x1d" so the escape does not take in the "f" that follows. The
    // path holds a control byte and is refused after the chooser closes, so the entry list stays
    // as it was.
    ScriptedModals modals({chooseFolder("/srv/new\x1d" "folder", &notes),
                           message(kUnwritableTextMessage, "Custom Account Manager", wxOK | wxICON_HAND)});
    pressButton(dialog_, kAddPathId);
  }
  EXPECT_EQ(entryPaths(ann_), (Texts{"/home/ann", "/srv/data"}));
}

TEST_F(AccountManagerTest, ASlaveShowsAndEditsItsMastersAccountsAndNoDomainShowsNothing) {
  DomainRoot slaveRoot;
  Domain* slave = addDomain(&slaveRoot, "side", 1, "", 22, ProtocolSsh);
  slave->isSlave = 1;
  slave->master = domain_;
  open(&slaveRoot);
  // The slave root shows its master's accounts, with the master's public account selected.
  EXPECT_EQ(rows(dialog_->accountList), (Texts{"Public account", "ann", "Bob"}));
  EXPECT_EQ(dialog_->currentAccount(), &domain_->anonymous);
  {
    ScriptedModals modals({newAccount("cid", "pw", "/home/cid")});
    pressButton(dialog_, kAddAccountId);
  }
  EXPECT_EQ(rows(dialog_->accountList), (Texts{"Public account", "ann", "Bob", "cid"}));
  // The added account goes into the master's list; the slave's own list stays empty.
  EXPECT_EQ(domain_->accounts.count, 3);
  EXPECT_EQ(slave->accounts.count, 0);
  {
    ScriptedModals modals({message("Do you really want to delete this account?", "Account delete confirmation",
                                   wxYES_NO | wxICON_QUESTION, wxID_YES)});
    // The new account is the selected one after Add, so this removes "cid".
    pressButton(dialog_, kDeleteAccountId);
  }
  EXPECT_EQ(rows(dialog_->accountList), (Texts{"Public account", "ann", "Bob"}));
  // Reset so that TearDown does not delete the same dialog again.
  delete dialog_;
  dialog_ = nullptr;

  DomainRoot empty;
  open(&empty);
  EXPECT_EQ(dialog_->accountList->GetItemCount(), 0);
  EXPECT_EQ(dialog_->pathList->GetItemCount(), 0);
  EXPECT_EQ(dialog_->currentAccount(), nullptr);
  // Save is pressed with no account shown, to run its path when nothing is selected.
  pressButton(dialog_, wxID_SAVE);
}

TEST_F(AccountManagerTest, ShownValuesAreStoredWhenAnotherAccountIsSelectedOrOnSave) {
  open();
  select(dialog_->accountList, 1);  // ann
  const std::string home = ann_->home;
  // The message mixes LF and CRLF line ends, blank lines and a 1030-character line.
  dialog_->messageText->SetValue("first line\n\n\r\nsecond line\n" + wxString(1030, 'x'));
  dialog_->connectionLimitSpin->SetValue(3);
  dialog_->timeoutSpin->SetValue(120);
  dialog_->disableBox->SetValue(true);
  select(dialog_->pathList, 1);  // the boxes of /srv/data
  tick(PermFileRead | PermFolderList | PermFolderDelete);
  // Selecting another path row stores the boxes of the row being left.
  select(dialog_->pathList, 0);  // another row stores them
  EXPECT_EQ(flagsOf(ann_, entryPaths(ann_)[1]), PermFileRead | PermFolderList | PermFolderDelete);
  tick(PermFileRead);  // the home row, stored only with the account
  EXPECT_EQ(flagsOf(ann_, home), kNewFolderPermissions);

  select(dialog_->accountList, 2);
  // Blank lines are dropped and the 1030-character line is kept as two chunks, 1024 and 6.
  EXPECT_EQ(chunkTexts(ann_->message),
            (Texts{"first line", "second line", std::string(1024, 'x'), std::string(6, 'x')}));
  EXPECT_EQ(ann_->connectionLimit, 3u);
  EXPECT_EQ(ann_->timeout, 120u);
  EXPECT_EQ(ann_->enabled, 0);
  EXPECT_EQ(flagsOf(ann_, home), PermFileRead);
  // Name and password were not edited and stay as they were.
  EXPECT_STREQ(ann_->name, "ann");
  EXPECT_STREQ(ann_->password, kAnnHash);

  select(dialog_->accountList, 1);  // shown again: blank lines gone, every line ends with a line feed
  // The two chunks of the long line are shown as separate lines.
  EXPECT_EQ(text(dialog_->messageText),
            "first line\nsecond line\n" + std::string(1024, 'x') + "\n" + std::string(6, 'x') + "\n");
  EXPECT_TRUE(dialog_->disableBox->GetValue());

  // The public account: Save stores its edits, never a name or password.
  select(dialog_->accountList, 0);
  dialog_->disableBox->SetValue(true);
  // Text typed into the public account's disabled login and password fields is never stored.
  dialog_->loginText->SetValue("intruder");
  dialog_->passwordText->SetValue("typed");
  dialog_->messageText->SetValue(wxString::FromUTF8("gr\xC3\xBC\xC3\x9F dich"));
  pressButton(dialog_, wxID_SAVE);
  // Save ends the dialog with wxID_OK.
  EXPECT_EQ(dialog_->GetReturnCode(), wxID_OK);
  EXPECT_EQ(domain_->anonymous.enabled, 0);
  EXPECT_STREQ(domain_->anonymous.name, "");
  EXPECT_STREQ(domain_->anonymous.password, "");
  EXPECT_EQ(chunkTexts(domain_->anonymous.message), (Texts{"gr\xC3\xBC\xC3\x9F dich"}));
}

TEST_F(AccountManagerTest, AMultiByteCharacterSplitBetweenTwoBlocksIsShownWhole) {
  std::string line(1023, 'a');
  // 1023 'a' bytes and then a two-byte character put the block boundary at 1024 inside that
  // character.
  line += "\xC3\xA9z";  // the character's second byte starts the next block
  appendAccountMessage(bob_, line.c_str(), static_cast<int>(line.size()));
  open();
  select(dialog_->accountList, 2);
  // The character is shown whole on the second line with the "z", not broken across the two lines.
  EXPECT_EQ(dialog_->messageText->GetValue(), wxString(1023, 'a') + "\n" + wxString(L"\u00e9z") + "\n");
}

TEST_F(AccountManagerTest, AddRefusesMissingValuesAndDuplicatesAndCreatesTheAccountWithItsDefaults) {
  open();
  // The timeout change is left unstored so the test can see Add store it.
  select(dialog_->accountList, 1);  // ann, with an unstored change
  dialog_->timeoutSpin->SetValue(42);
  struct Case {
    const char* login;
    const char* password;
    const char* home;
    const char* refusal;
  } cases[] = {
      {"", "pw", "/home/x", "The username field must not be empty"},
      {"cid", "", "/home/x", "The password field must not be empty"},
      {"cid", "pw", "", "The home path field must not be empty"},
      {"bob", "pw", "/home/x", "An account with the same username already exists"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refusal);
    ScriptedModals modals({newAccount(c.login, c.password, c.home),
                           message(c.refusal, "Account creation error", wxOK | wxICON_HAND)});
    pressButton(dialog_, kAddAccountId);
  }
  EXPECT_EQ(ann_->timeout, 42u) << "the shown account is stored whatever the outcome";
  EXPECT_EQ(domain_->accounts.count, 2);
  {
    // A cancelled dialog adds nothing and shows no message.
    ScriptedModals modals({[](wxDialog*) { return static_cast<int>(wxID_CANCEL); }});
    pressButton(dialog_, kAddAccountId);
  }
  EXPECT_EQ(domain_->accounts.count, 2);

  wxString initialFolder;
  {
    // The initial folder is captured to check where the chooser starts.
    ScriptedModals modals({newAccount(L"c\u00efd", "s3cret", "/home/cid", &initialFolder)});
    pressButton(dialog_, kAddAccountId);
  }
  EXPECT_EQ(initialFolder, fieldToControl(ann_->home)) << "the chooser starts at the shown home";
  ASSERT_EQ(domain_->accounts.count, 3);
  Account* cid = domain_->accounts.last;
  // A non-ASCII login is stored as its UTF-8 bytes.
  EXPECT_STREQ(cid->name, "c\xC3\xAF" "d");
  EXPECT_EQ(std::strlen(cid->password), static_cast<size_t>(kPasswordHashLength));
  EXPECT_EQ(verifyPassword(cid->password, "s3cret", 6), 1);
  EXPECT_EQ(verifyPassword(cid->password, "other", 5), 0);
  // New accounts get a limit of 10, a timeout of 300 and are enabled.
  EXPECT_EQ(cid->connectionLimit, 10u);
  EXPECT_EQ(cid->timeout, 300u);
  EXPECT_EQ(cid->enabled, 1);

  // The new account is appended, selected and shown at once, with its home as its only path row.
  EXPECT_EQ(selectedRow(dialog_->accountList), 3);
  EXPECT_EQ(dialog_->currentAccount(), cid);
  EXPECT_EQ(dialog_->accountList->GetItemText(3), wxString(L"c\u00efd"));
  EXPECT_EQ(dialog_->connectionLimitSpin->GetValue(), 10);
  EXPECT_EQ(dialog_->timeoutSpin->GetValue(), 300);
  EXPECT_FALSE(dialog_->disableBox->GetValue());
  EXPECT_EQ(rows(dialog_->pathList), (Texts{cid->home}));
  // The home row is drawn with the grey row attribute.
  EXPECT_EQ(dialog_->pathList->OnGetItemAttr(0), &dialog_->pathList->greyRowAttr());
  EXPECT_EQ(ticked(), kNewFolderPermissions);
}

TEST_F(AccountManagerTest, DeleteAndChangePassRefuseThePublicAccountAndAskBeforeChanging) {
  open();
  {
    ScriptedModals modals({message("The Public FTP cannot be deleted. It can only be disabled", "Account delete error",
                                   wxOK | wxICON_EXCLAMATION),
                           message("The Public FTP account does not have a password",
                                   "Account change password error", wxOK | wxICON_EXCLAMATION)});
    // On the public account both buttons only show their error, with no question asked.
    pressButton(dialog_, kDeleteAccountId);
    pressButton(dialog_, kChangePasswordId);
  }
  EXPECT_EQ(domain_->accounts.count, 2);

  select(dialog_->accountList, 1);
  const char* confirmDelete = "Do you really want to delete this account?";
  const char* confirmChange = "Do you really want to change the password for this account?";
  {
    // Three presses take four answers: Delete is declined, the first password change is cancelled
    // in its dialog and asks nothing, and the second gets as far as the question and is declined.
    ScriptedModals modals(
        {message(confirmDelete, "Account delete confirmation", wxYES_NO | wxICON_QUESTION, wxID_NO),
         newPassword("typed", wxID_CANCEL), newPassword("typed"),
         message(confirmChange, "Account change password confirmation", wxYES_NO | wxICON_QUESTION, wxID_NO)});
    pressButton(dialog_, kDeleteAccountId);
    pressButton(dialog_, kChangePasswordId);
    pressButton(dialog_, kChangePasswordId);
  }
  EXPECT_EQ(domain_->accounts.count, 2);
  EXPECT_STREQ(ann_->password, kAnnHash);

  // An empty password is refused as Add refuses it, before any question: the old one stays.
  {
    // An empty password is refused before any confirmation question is asked.
    ScriptedModals modals({newPassword(""), message("The password field must not be empty",
                                                    "Account change password error", wxOK | wxICON_HAND)});
    pressButton(dialog_, kChangePasswordId);
  }
  EXPECT_STREQ(ann_->password, kAnnHash);

  {
    ScriptedModals modals({newPassword(wxString::FromUTF8("n3w pass")),
                           message(confirmChange, "Account change password confirmation",
                                   wxYES_NO | wxICON_QUESTION, wxID_YES)});
    pressButton(dialog_, kChangePasswordId);
  }
  EXPECT_EQ(verifyPassword(ann_->password, "n3w pass", 8), 1);
  EXPECT_EQ(verifyPassword(ann_->password, "", 0), 0);
  // The field shows the new stored hash, not the typed text.
  EXPECT_EQ(text(dialog_->passwordText), ann_->password);

  {
    ScriptedModals modals({message(confirmDelete, "Account delete confirmation", wxYES_NO | wxICON_QUESTION,
                                   wxID_YES)});
    // Deleting ann moves the selection back to the public account in row 0.
    pressButton(dialog_, kDeleteAccountId);
  }
  ASSERT_EQ(domain_->accounts.count, 1);
  EXPECT_EQ(domain_->accounts.first, bob_);
  EXPECT_EQ(rows(dialog_->accountList), (Texts{"Public account", "Bob"}));
  EXPECT_EQ(selectedRow(dialog_->accountList), 0);
  EXPECT_EQ(dialog_->currentAccount(), &domain_->anonymous);
}

TEST_F(AccountManagerTest, HomeFolderAndPathButtonsChangeTheTreeAtOnce) {
  open();
  select(dialog_->accountList, 1);  // ann: /home/ann (home), /srv/data
  const std::string oldHome = ann_->home;
  ChooserNotes notes;
  {
    ScriptedModals modals({chooseFolder("", &notes), chooseFolder("/srv/ann", &notes)});
    // A cancelled chooser leaves both entries in place.
    pressButton(dialog_, kBrowseHomePathId);  // cancelled: nothing changes
    EXPECT_EQ(entryPaths(ann_).size(), 2u);
    select(dialog_->pathList, 1);
    // Moving the home first stores the shown row's boxes, so /srv/data keeps Read and Write.
    tick(PermFileRead | PermFileWrite);  // stored before the home moves
    pressButton(dialog_, kBrowseHomePathId);
  }
  EXPECT_EQ(notes.messages, (Texts{"Select home path for user account", "Select home path for user account"}));
  EXPECT_EQ(text(dialog_->homePathText), "/srv/ann");
  const Texts paths = entryPaths(ann_);
  ASSERT_EQ(paths.size(), 2u);
  // The old home's entry is removed and the new home is appended last, and its row is selected
  // with the home flags.
  EXPECT_NE(paths[0], oldHome) << "the old home's row is gone";
  EXPECT_EQ(flagsOf(ann_, paths[0]), PermFileRead | PermFileWrite);
  EXPECT_EQ(paths[1], ann_->home);
  EXPECT_EQ(flagsOf(ann_, ann_->home), kNewFolderPermissions);
  EXPECT_EQ(selectedRow(dialog_->pathList), 1);
  EXPECT_EQ(ticked(), kNewFolderPermissions);

  // Add path: a new folder is appended; a listed one keeps its row with Read and List only.
  {
    // /srv/extra is appended as row 2 and selected. Choosing /srv/data again resets its flags in
    // place and adds no row.
    ScriptedModals modals({chooseFolder("/srv/extra", &notes), chooseFolder(paths[0], &notes)});
    pressButton(dialog_, kAddPathId);
    EXPECT_EQ(rows(dialog_->pathList).size(), 3u);
    EXPECT_EQ(selectedRow(dialog_->pathList), 2);
    pressButton(dialog_, kAddPathId);
  }
  const std::string extra = entryPaths(ann_)[2];
  EXPECT_EQ(notes.messages.back(), "Select additional path for user account");
  EXPECT_EQ(entryPaths(ann_).size(), 3u);
  EXPECT_EQ(flagsOf(ann_, paths[0]), kNewFolderPermissions);
  EXPECT_EQ(selectedRow(dialog_->pathList), 2);

  // Delete path: the home is refused (box changes on it are lost); another row goes.
  select(dialog_->pathList, 1);  // the home
  // These ticks are on the home row; the refused delete does not store them.
  tick(PermFileRead | PermFileWrite | PermFileDelete);
  {
    ScriptedModals modals({message("Home path cannot be deleted", "Path delete error", wxOK | wxICON_EXCLAMATION)});
    pressButton(dialog_, kDeletePathId);
  }
  EXPECT_EQ(flagsOf(ann_, ann_->home), kNewFolderPermissions);
  // After the refusal the selection moves to row 0.
  EXPECT_EQ(selectedRow(dialog_->pathList), 0);
  // Deleting row 0 removes /srv/data, and the list and rows shift up together.
  pressButton(dialog_, kDeletePathId);  // row 0: /srv/data
  EXPECT_EQ(entryPaths(ann_), (Texts{ann_->home, extra}));
  EXPECT_EQ(rows(dialog_->pathList), entryPaths(ann_));
  EXPECT_EQ(selectedRow(dialog_->pathList), 0);
}

TEST_F(AccountManagerTest, KeyFileChooserStartsInPubkeysAndItsChoiceBecomesTheShownAccountsFile) {
  open();
  select(dialog_->accountList, 1);
  std::string started;
  {
    // The file chooser is inspected and cancelled: its message, "*.*" filter and open mode with an
    // existing file required, and the folder it starts in.
    ScriptedModals modals({[&](wxDialog* shown) {
      auto* chooser = dynamic_cast<wxFileDialog*>(shown);
      EXPECT_TRUE(chooser);
      if (!chooser) return static_cast<int>(wxID_CANCEL);
      EXPECT_EQ(chooser->GetMessage(), "Select key file for public key authentication");
      EXPECT_EQ(chooser->GetWildcard(), "*.*");
      EXPECT_TRUE(chooser->HasFlag(wxFD_OPEN) && chooser->HasFlag(wxFD_FILE_MUST_EXIST));
      started = chooser->GetDirectory().utf8_str().data();
      return static_cast<int>(wxID_CANCEL);
    }});
    pressButton(dialog_, kBrowseKeyFileId);
  }
  // The chooser starts in the "pubkeys" folder under the program folder.
  EXPECT_EQ(started, plat::programFolder() + "pubkeys");
  EXPECT_STREQ(ann_->publicKeyFile, "") << "a cancelled chooser changes nothing";

  wxString longPath = "/keys/";
  for (int i = 0; i < 200; ++i) longPath += L"\u00e9";  // byte 390 splits a character
  struct Case {
    wxString chosen;
    wxString stored;
  } cases[] = {{"/keys/ann.pub", "/keys/ann.pub"}, {longPath, longPath.Left(6 + 192)}};
  for (const Case& c : cases) {
    dialog_->storeKeyFile(c.chosen);
    EXPECT_EQ(fieldToControl(ann_->publicKeyFile), c.stored);
    EXPECT_EQ(dialog_->publicKeyFileText->GetValue(), c.stored);
  }
  select(dialog_->accountList, 0);  // the public account has a key file too
  // The public account's key file is stored the same way as a custom account's.
  dialog_->storeKeyFile("/keys/anon2.pub");
  EXPECT_STREQ(domain_->anonymous.publicKeyFile, "/keys/anon2.pub");
}

TEST_F(AccountManagerTest, CancelKeepsWhatWasAppliedAndDropsOnlyUnstoredValues) {
  // The script answers the manager's own modal run. The steps are queued with CallAfter so they
  // run once the manager is shown, and they end with Cancel.
  ScriptedModals modals({[&](wxDialog* shown) {
    auto* manager = dynamic_cast<AccountManagerDialog*>(shown);
    EXPECT_TRUE(manager);
    if (!manager) return static_cast<int>(wxID_CANCEL);
    dialog_ = manager;
    shown->CallAfter([this, manager] {
      ScriptedModals inner({newAccount("cid", "pw", "/home/cid"), newPassword("changed"),
                            message("Do you really want to change the password for this account?",
                                    "Account change password confirmation", wxYES_NO | wxICON_QUESTION,
                                    wxID_YES)});
      pressButton(manager, kAddAccountId);
      select(manager->accountList, 1);
      pressButton(manager, kChangePasswordId);
      // A value changed in a control but not stored before Cancel.
      manager->timeoutSpin->SetValue(5);  // never stored
      pressButton(manager, wxID_CANCEL);
    });
    return static_cast<int>(wxID_NONE);
  }});
  EXPECT_EQ(runAccountManager(nullptr, &root_), wxID_CANCEL);
  dialog_ = nullptr;  // destroyed by the run
  // The account added and the password changed are applied at once and survive Cancel; only the
  // unstored timeout is lost.
  EXPECT_EQ(domain_->accounts.count, 3);
  EXPECT_EQ(verifyPassword(ann_->password, "changed", 7), 1);
  EXPECT_EQ(ann_->timeout, kDefaultAccountTimeout);
}

}  // namespace
}  // namespace ornix

// Runs the tests with the GUI enabled, which the manager tests need for real windows.
int main(int argc, char** argv) { return paneltest::testMain(argc, argv, {.gui = true}); }
