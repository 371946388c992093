// The setup wizard: a guided editor of "ornixd.fsi" in four pages (protocols and
// ports, TLS certificate, client address lists, account kind) over a working copy
// of the configuration read when the wizard is built. Nothing is written while it
// is open, except that a legacy "ornixold.bot" is moved into place first.
#pragma once

#include <wx/wizard.h>

#include <string>
#include <vector>

#include "foundation/config_model.h"
#include "foundation/list_form.h"
#include "panel/list_controls.h"

class wxButton;
class wxCheckBox;
class wxRadioButton;
class wxSpinCtrl;
class wxStaticBoxSizer;
class wxTextCtrl;

namespace ornix {

class WrappingText;

constexpr int kAddressListId = 201;
constexpr int kConfigureAccountsId = 202;
constexpr int kBrowseCertificateId = 203;
constexpr int kCreateCertificateId = 204;
constexpr int kAddBlockedAddressId = 10040;
constexpr int kDeleteBlockedAddressId = 10041;
constexpr int kAddAllowedAddressId = 10042;
constexpr int kDeleteAllowedAddressId = 10043;

constexpr int kProtocolRowCount = 7;
constexpr int kPortSpinMax = 2147483647;  // what a port spin takes
constexpr int kFirstPort = 1;             // what Next lets a ticked row's port be
constexpr int kLastPort = 65535;
constexpr int kAddressColumnWidth = 280;
constexpr const char* kSetupWizardTitle = "Velmora Account Setup";
constexpr const char* kWizardPictureFile = "accwiz.png";
constexpr const char* kCertificateBrowseFolder = "certs";
constexpr const char* kAddAddressTitle = "Add Address";

// One row of the protocols page, in page order.
struct ProtocolRowInfo {
  const char* label;
  int defaultPort;
  int code;  // ProtocolCode
};
extern const ProtocolRowInfo kProtocolRows[kProtocolRowCount];

// The page row (0-based) that shows a domain of protocol code, or -1 for a code
// the page has no row for (the web login's 19 and 20, unknown codes): such a
// listener is not shown and Finish keeps it as it is.
int protocolRowOf(int code);

// The patterns of list, in order.
std::vector<std::string> patternTexts(const ListForm<AddressPattern>& list);

// True when domain is root's first domain or one of its slaves: the domains
// Finish keeps.
bool isFirstServerDomain(const DomainRoot* root, const Domain* domain);

class AccountSetupWizard;

// A virtual list showing the patterns of an address list it does not own.
class AddressListCtrl : public PanelListCtrl {
 public:
  AddressListCtrl(wxWindow* parent, ListForm<AddressPattern>* list, wxWindowID id, const wxPoint& pos,
                  const wxSize& size, long style);

  wxString OnGetItemText(long item, long column) const override;
  // After a change of the list: row count from the list, rows repainted, row select selected.
  void showList(long select = 0);
  // The selected row, or -1.
  long selectedRow() const;

  ListForm<AddressPattern>* list;
  long rowCount = 0;
};

// The pages answer Back and Next from the wizard's page pointers; they have no
// event tables, so their buttons' command events reach the wizard.
class SetupWizardPage : public wxWizardPageSimple {
 public:
  explicit SetupWizardPage(AccountSetupWizard* wizard);

 protected:
  // The page's bold-captioned box with its wrapped explanation text; controls go inside it.
  wxStaticBoxSizer* beginPage(const char* caption, const char* explanation);

  AccountSetupWizard* wizard_;

 public:
  // Wraps the page's explanation at width pixels, or at its box's width when that is more.
  void wrapExplanation(int width);

 private:
  WrappingText* explanation_ = nullptr;
};

class ProtocolsPage : public SetupWizardPage {
 public:
  explicit ProtocolsPage(AccountSetupWizard* wizard);
  wxWizardPage* GetPrev() const override;
  wxWizardPage* GetNext() const override;

  wxCheckBox* checkBoxes[kProtocolRowCount] = {};
  wxSpinCtrl* portSpins[kProtocolRowCount] = {};
  // The rows as loading left them: Finish keeps the listeners of a row the user did not change.
  bool loadedTicks[kProtocolRowCount] = {};
  int loadedPorts[kProtocolRowCount] = {};
};

class SslCertificatePage : public SetupWizardPage {
 public:
  explicit SslCertificatePage(AccountSetupWizard* wizard);
  wxWizardPage* GetPrev() const override;
  wxWizardPage* GetNext() const override;

  wxTextCtrl* pathField = nullptr;  // read-only: set by Browse... and by loading
  char loadedPath[kFieldSize] = {};  // the bytes loaded into pathField, kept when it is not changed
  wxButton* browseButton = nullptr;
  wxButton* createButton = nullptr;
};

class IpRestrictionsPage : public SetupWizardPage {
 public:
  explicit IpRestrictionsPage(AccountSetupWizard* wizard);
  ~IpRestrictionsPage() override;
  wxWizardPage* GetPrev() const override;
  wxWizardPage* GetNext() const override;

  wxRadioButton* blockRadio = nullptr;
  wxRadioButton* allowRadio = nullptr;
  ListForm<AddressPattern> blockEntries;  // owned
  ListForm<AddressPattern> allowEntries;  // owned
  // The filter was off when loaded (shown as the block choice), and the block
  // patterns shown then: unchanged, Finish keeps the filter off.
  bool loadedFilterOff = false;
  std::vector<std::string> loadedBlockPatterns;
  AddressListCtrl* blockListCtrl = nullptr;
  AddressListCtrl* allowListCtrl = nullptr;
};

class AccountKindPage : public SetupWizardPage {
 public:
  explicit AccountKindPage(AccountSetupWizard* wizard);
  wxWizardPage* GetPrev() const override;
  wxWizardPage* GetNext() const override;

  wxRadioButton* windowsRadio = nullptr;
  wxRadioButton* customRadio = nullptr;
  wxButton* configureButton = nullptr;
};

// Runs the account manager over the working copy (modal); its result is ignored.
using AccountManagerRunner = int (*)(wxWindow* parent, DomainRoot* configuration);

class AccountSetupWizard : public wxWizard {
 public:
  // Builds the pages, forms the configuration path from the program folder,
  // moves a legacy file into place and fills the pages from the file.
  AccountSetupWizard(wxWindow* parent, wxWindowID id, const wxString& title, const wxBitmap& bitmap,
                     const wxPoint& pos, long style);

  void onConfigureAccounts(wxCommandEvent& event);
  // Chooses the certificate file; a name the configuration file cannot hold
  // (a line break or separator in it) is refused with a message.
  void onBrowseCertificate(wxCommandEvent& event);
  // Runs the certificate generator; the file it writes becomes the certificate path.
  void onCreateCertificate(wxCommandEvent& event);
  // Shows path in the certificate path field; a name the configuration file cannot
  // hold is refused with a message under caption (false).
  bool useCertificate(const wxString& path, const wxString& caption);
  // Asks for a pattern and appends it to the list beside the button; an empty
  // answer adds nothing, a pattern holding a line break is refused with a message.
  void onAddAddress(wxCommandEvent& event);
  // Deletes the selected pattern of the list beside the button; nothing without a selection.
  void onDeleteAddress(wxCommandEvent& event);
  // Next on the protocols page refuses a ticked row whose port is outside
  // kFirstPort..kLastPort, and Finish refuses when no row is ticked and no
  // listener without a row is kept, each with a message that says what to
  // change; Back is never refused.
  void onPageChanging(wxWizardEvent& event);
  // Why the protocols page cannot be left forward, or empty.
  wxString portProblem() const;
  // Why the wizard cannot finish, or empty.
  wxString finishProblem() const;

  ProtocolsPage* protocolsPage = nullptr;
  SslCertificatePage* certificatePage = nullptr;
  IpRestrictionsPage* restrictionsPage = nullptr;
  AccountKindPage* accountKindPage = nullptr;
  DomainRoot workingCopy;
  char configPath[kWideFieldSize] = {};  // <program folder>ornixd.fsi; empty when too long

  // What "Configure accounts..." runs: the account manager (runAccountManager);
  // nothing when unset.
  static AccountManagerRunner accountManagerRunner;

 private:
  void fillPages();

  wxDECLARE_EVENT_TABLE();
};

// The wizard as the main window's "Manage Accounts..." builds it: parent as its
// parent, the title kSetupWizardTitle, the picture kWizardPictureFile from the
// program folder (none when the file is missing or unreadable), caption only.
AccountSetupWizard* createSetupWizard(wxWindow* parent);

}  // namespace ornix
