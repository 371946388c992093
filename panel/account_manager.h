// The account manager: a modal dialog that edits the anonymous and custom
// accounts of the first domain of a configuration held in memory (the setup
// wizard's working copy). Every change is made in the model at once; nothing
// is written to disk here, and Cancel undoes nothing already applied.
//
// What the controls show belongs to the current account until it is stored
// back (storeAccountEdits): when another account is selected, when an account
// is added, and on Save. The six permission boxes belong to the current path
// row until storePathPermissions.
#pragma once

#include <wx/string.h>

#include "foundation/config_model.h"
#include "panel/list_controls.h"
#include "panel/panel_dialog.h"

class wxButton;
class wxCheckBox;
class wxListEvent;
class wxSpinCtrl;
class wxStaticText;
class wxTextCtrl;

namespace ornix {

constexpr int kBrowseHomePathId = 10002;
constexpr int kBrowseKeyFileId = 10003;
constexpr int kAddAccountId = 10004;
constexpr int kDeleteAccountId = 10005;
constexpr int kAddPathId = 10006;
constexpr int kDeletePathId = 10007;
constexpr int kChangePasswordId = 10022;
constexpr int kAccountManagerWidth = 540;
constexpr int kAccountManagerHeight = 535;
constexpr int kNewAccountConnectionLimit = 10;  // what a new account starts with in the panel
constexpr int kNewAccountTimeout = 300;
constexpr const char* kPublicKeyFolder = "pubkeys";  // beside the program

class AccountManagerDialog : public PanelDialog, public AccountListOwner {
 public:
  // configuration is not owned; its first domain is the one edited. With no
  // domain both lists stay empty and nothing is selected.
  AccountManagerDialog(wxWindow* parent, DomainRoot* configuration, wxWindowID id, const wxString& title,
                       const wxPoint& pos, const wxSize& size, long style, const wxString& name);

  DomainRoot* listConfiguration() const override { return configuration_; }
  Account* listCurrentAccount() const override { return currentAccount_; }

  void onBrowseHomePath(wxCommandEvent& event);
  void onBrowseKeyFile(wxCommandEvent& event);
  void onSaveAccounts(wxCommandEvent& event);
  void onCancelAccounts(wxCommandEvent& event);
  void onAddAccount(wxCommandEvent& event);
  void onDeleteAccount(wxCommandEvent& event);
  void onChangePassword(wxCommandEvent& event);
  void onAddPath(wxCommandEvent& event);
  void onDeletePath(wxCommandEvent& event);
  void onAccountSelected(wxListEvent& event);
  void onPathSelected(wxListEvent& event);

  // Controls to the current account (nothing when there is none).
  void storeAccountEdits();
  // The six boxes to the current path row's entry (nothing without one).
  void storePathPermissions();
  // What an accepted key-file chooser does: path (cut to 390 bytes) becomes
  // the current account's public-key file and is shown; nothing without one,
  // and a name the configuration file cannot hold is refused with a message.
  void storeKeyFile(const wxString& path);
  // path into field; false (after telling the user) when the configuration
  // file could not hold it.
  bool takeChosenPath(const wxString& path, char (&field)[kFieldSize]);
  // The flags of account's entry at row to the six boxes (all unticked without one).
  void showPathPermissions(Account* account, int row);

  Account* currentAccount() const { return currentAccount_; }
  int currentAccountRow() const { return currentAccountRow_; }
  int currentPathRow() const { return currentPathRow_; }

  // The controls, owned by the dialog.
  wxStaticText* loginLabel = nullptr;
  wxStaticText* passwordLabel = nullptr;
  wxTextCtrl* loginText = nullptr;     // read-only
  wxTextCtrl* passwordText = nullptr;  // read-only, masked: the stored hash
  wxCheckBox* disableBox = nullptr;
  wxTextCtrl* homePathText = nullptr;      // read-only
  wxTextCtrl* publicKeyFileText = nullptr;  // read-only
  wxTextCtrl* messageText = nullptr;
  wxSpinCtrl* connectionLimitSpin = nullptr;
  wxSpinCtrl* timeoutSpin = nullptr;
  wxButton* addButton = nullptr;
  wxButton* deleteButton = nullptr;
  wxButton* changePasswordButton = nullptr;
  wxButton* browseHomeButton = nullptr;
  wxButton* browseKeyButton = nullptr;
  wxButton* addPathButton = nullptr;
  wxButton* deletePathButton = nullptr;
  AccountListCtrl* accountList = nullptr;
  PathListCtrl* pathList = nullptr;
  wxCheckBox* fileReadBox = nullptr;
  wxCheckBox* fileWriteBox = nullptr;
  wxCheckBox* fileDeleteBox = nullptr;
  wxCheckBox* folderListBox = nullptr;
  wxCheckBox* folderCreateBox = nullptr;
  wxCheckBox* folderDeleteBox = nullptr;

 private:
  void buildLayout();
  Domain* domain() const;
  // Row count to 0 and then count, rows redrawn, focus, and row select chosen
  // (its selection handler runs before this returns); a row that does not
  // exist is not selected.
  void refreshList(wxListCtrl* list, int count, int select);
  void untickPermissions();
  int showMessage(const wxString& message, const wxString& caption, long style);

  DomainRoot* configuration_;
  Account* currentAccount_ = nullptr;
  int currentAccountRow_ = -1;  // 0 the anonymous account, i the custom account i - 1
  int currentPathRow_ = -1;

  wxDECLARE_EVENT_TABLE();
};

// Builds the manager on configuration (a ServerConfig passes as its
// DomainRoot) with the fixed title, size, caption-only style and window name,
// runs it modally and destroys it. Returns the modal result (wxID_OK after
// Save, wxID_CANCEL after Cancel); the changes are in the model either way.
int runAccountManager(wxWindow* parent, DomainRoot* configuration);

}  // namespace ornix
