/*
 * Runs the setup wizard over the server's config file. The constructor builds four pages, which
 * the Back and Next buttons chain through the wizard's page pointers. It reads the config file
 * into workingCopy and fills the pages from it; the loaded* fields keep what was first shown. The
 * button handlers edit the restriction page's own pattern lists, the certificate field, or
 * workingCopy through the account manager. onPageChanging checks the ports when leaving the first
 * page forward and checks the ticked protocols when finishing. Nothing here writes the file.
 */
#include "panel/setup_wizard.h"

#include <unistd.h>

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/colour.h>
#include <wx/filedlg.h>
#include <wx/image.h>
#include <wx/log.h>
#include <wx/msgdlg.h>
#include <wx/radiobut.h>
#include <wx/sizer.h>
#include <wx/spinctrl.h>
#include <wx/statbmp.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/textdlg.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>

#include "foundation/config_file.h"
#include "panel/account_edits.h"
#include "panel/account_manager.h"
#include "panel/certificate_generator.h"
#include "panel/config_writer.h"
#include "panel/control_text.h"
#include "panel/dialog_controls.h"
#include "panel/layout_fit.h"
#include "platform/system.h"

namespace ornix {

// The table's order is the order of the checkboxes and port fields on the first page, and
// protocolRowOf maps each protocol code to an index into it.
const ProtocolRowInfo kProtocolRows[kProtocolRowCount] = {
    {"SSH2 based Secure Shell and SFTP on port", 22, ProtocolSsh},
    {"SSH2 based SFTP only on port", 22, ProtocolSftp},
    {"SSH2 based Secure Shell only on port", 22, ProtocolSshShell},
    {"TELNET on port", 23, ProtocolTelnet},
    {"FTP and FTPS(SSL/TLS) on port", 21, ProtocolFtp},
    {"FTPS(SSL/TLS) explicit on port", 21, ProtocolFtpsExplicit},
    {"FTPS(SSL/TLS) implicit on port", 990, ProtocolFtpsImplicit},
};

// A static hook that onConfigureAccounts calls; it starts as runAccountManager, and when it is set
// to null the button does nothing.
AccountManagerRunner AccountSetupWizard::accountManagerRunner = runAccountManager;

// Both Add buttons share one handler, as do both Delete buttons; each handler tells the two apart
// by the event id.
wxBEGIN_EVENT_TABLE(AccountSetupWizard, wxWizard)
  EVT_BUTTON(kConfigureAccountsId, AccountSetupWizard::onConfigureAccounts)
  EVT_BUTTON(kBrowseCertificateId, AccountSetupWizard::onBrowseCertificate)
  EVT_BUTTON(kCreateCertificateId, AccountSetupWizard::onCreateCertificate)
  EVT_BUTTON(kAddBlockedAddressId, AccountSetupWizard::onAddAddress)
  EVT_BUTTON(kAddAllowedAddressId, AccountSetupWizard::onAddAddress)
  EVT_BUTTON(kDeleteBlockedAddressId, AccountSetupWizard::onDeleteAddress)
  EVT_BUTTON(kDeleteAllowedAddressId, AccountSetupWizard::onDeleteAddress)
  EVT_WIZARD_PAGE_CHANGING(wxID_ANY, AccountSetupWizard::onPageChanging)
wxEND_EVENT_TABLE()

namespace {

constexpr int kMinExplanationWidth = 360;  // before the wizard knows its page width
constexpr int kPageBorder = 5;             // around each page's box
// For example, a widest page 500 wide gives the explanations a minimum width of 500 - 2*5 - 20 =
// 470.
constexpr int kExplanationInset = 20;      // the explanation is this much narrower than the box
// The toolkit's wizard keeps this much around its content, around the page
// area, and around and after its picture.
constexpr int kWizardEdge = 5;
constexpr int kAddressButtonWidth = 85;
constexpr int kPathFieldWidth = 250;
// A certificate path as long as most, which the path field shows whole.
constexpr const char* kTypicalCertificatePath = "/usr/local/ornix-velmora/certs/ftps_sslcert_20261231.pem";

// Appends a copy of each pattern to the end of to, in order; to is not cleared here, so callers
// that want a replacement clear it first.
void copyPatterns(const ListForm<AddressPattern>& from, ListForm<AddressPattern>* to) {
  for (const AddressPattern* p = from.first; p; p = p->next)
    std::memcpy(appendAddressPattern(to)->pattern, p->pattern, sizeof p->pattern);
}

// Moves the label that opens the row holding field (in a static box's column)
// onto a line of its own above the row, the field then opening the row.
void putLabelAboveRow(wxWindow* field) {
  // The row is the sizer holding the field, the column is the sizer holding the field's parent
  // box, and the label is the row's first item.
  wxSizer* row = field->GetContainingSizer();
  wxSizer* column = field->GetParent()->GetContainingSizer();
  wxWindow* label = row ? row->GetItem(size_t{0})->GetWindow() : nullptr;
  // Nothing moves without a column or a label. Once the field itself opens the row, a second call
  // returns here and changes nothing.
  if (!column || !label || label == field) return;
  size_t index = 0;
  while (index < column->GetItemCount() && column->GetItem(index)->GetSizer() != row) ++index;
  if (index == column->GetItemCount()) return;
  row->Detach(label);
  // No label precedes the field now, so its border is removed.
  row->GetItem(field)->SetBorder(0);
  // Inserted at the row's own index, which puts the label directly above the row.
  column->Insert(index, label, 0, wxLEFT | wxRIGHT | wxBOTTOM, 5);
}

}  // namespace

// Maps a protocol code to its row in kProtocolRows. FTP without TLS shares the FTP row, and any
// code with no row gives -1.
int protocolRowOf(int code) {
  switch (code) {
    case ProtocolSsh: return 0;
    case ProtocolSftp: return 1;
    case ProtocolSshShell: return 2;
    case ProtocolTelnet: return 3;
    case ProtocolFtpNoTls:
    case ProtocolFtp: return 4;
    case ProtocolFtpsExplicit: return 5;
    case ProtocolFtpsImplicit: return 6;
    default: return -1;
  }
}

// Collects the patterns as strings in list order; fillPages keeps these to remember the block list
// as it was loaded.
std::vector<std::string> patternTexts(const ListForm<AddressPattern>& list) {
  std::vector<std::string> texts;
  for (const AddressPattern* p = list.first; p; p = p->next) texts.emplace_back(p->pattern);
  return texts;
}

// True for the root's first domain and for any slave whose master is that first domain. A null
// root, an empty list or a null domain gives false.
bool isFirstServerDomain(const DomainRoot* root, const Domain* domain) {
  const Domain* first = root ? root->domains.first : nullptr;
  if (!first || !domain) return false;
  return domain == first || (domain->isSlave && masterDomain(domain) == first);
}

// ---- address list -----------------------------------------------------------------

AddressListCtrl::AddressListCtrl(wxWindow* parent, ListForm<AddressPattern>* list, wxWindowID id,
                                 const wxPoint& pos, const wxSize& size, long style)
    : PanelListCtrl(parent, id, pos, size, style, kAddressColumnWidth), list(list) {
  showList();
}

wxString AddressListCtrl::OnGetItemText(long item, long column) const {
  // Only column 0 has text. An index outside int range or past the end of the list gives an empty
  // string.
  if (column != 0 || item < 0 || item > INT_MAX) return wxEmptyString;
  const AddressPattern* entry = itemAt(list, static_cast<int>(item));
  return entry ? fieldToControl(entry->pattern) : wxString();
}

void AddressListCtrl::showList(long select) {
  // A null list shows as empty. The control holds a count and asks OnGetItemText for each cell, so
  // it keeps no copy of the patterns.
  rowCount = list ? list->count : 0;
  SetItemCount(rowCount);
  if (rowCount > 0) {
    RefreshItems(0, rowCount - 1);
    // select is clamped to the last row. For example, deleting the last of 3 rows passes 2, leaves
    // 2 rows and selects row 1; a negative select selects nothing.
    if (select >= rowCount) select = rowCount - 1;
    if (select >= 0) SetItemState(select, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
  } else {
    // With no rows there is no range to refresh, so the whole control repaints.
    Refresh();
  }
}

// -1 when no row is selected.
long AddressListCtrl::selectedRow() const { return GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED); }

// ---- pages ----------------------------------------------------------------------------

SetupWizardPage::SetupWizardPage(AccountSetupWizard* wizard) : wxWizardPageSimple(wizard), wizard_(wizard) {}

// Every page starts here: a vertical sizer holding one captioned static box, whose first item is
// the explanation. The page's controls are parented to the box and added to the returned sizer.
wxStaticBoxSizer* SetupWizardPage::beginPage(const char* caption, const char* explanation) {
  auto* top = new wxBoxSizer(wxVERTICAL);
  auto* box = addCaptionedBox(this, caption);
  auto* boxSizer = new wxStaticBoxSizer(box, wxVERTICAL);
  top->Add(boxSizer, 1, wxEXPAND | wxALL, kPageBorder);
  explanation_ = new WrappingText(box, explanation, kMinExplanationWidth);  // until the wizard knows its page width
  boxSizer->Add(explanation_, 0, wxEXPAND | wxALL, 5);
  SetSizer(top);
  return boxSizer;
}

void SetupWizardPage::wrapExplanation(int width) {
  // A page with no explanation is left alone.
  if (explanation_) explanation_->setMinWidth(width);
}

ProtocolsPage::ProtocolsPage(AccountSetupWizard* wizard) : SetupWizardPage(wizard) {
  wxStaticBoxSizer* box = beginPage("Select server protocols and security", "Select internet protocols to be enabled.");
  wxWindow* parent = box->GetStaticBox();
  box->Add(20, 20);
  // The port fields line up in one column beside their protocols.
  auto* grid = new wxFlexGridSizer(2, 10, kGridColumnGap);
  for (int row = 0; row < kProtocolRowCount; ++row) {
    checkBoxes[row] = new wxCheckBox(parent, wxID_ANY, kProtocolRows[row].label);
    grid->Add(checkBoxes[row], 0, wxALIGN_CENTER_VERTICAL, 0);
    // Each port field spans 0 to kPortSpinMax and starts at its row's default port, for example
    // 990 for implicit FTPS.
    portSpins[row] = new wxSpinCtrl(parent, wxID_ANY, wxEmptyString, wxDefaultPosition, wxSize(60, 18),
                                    wxSP_ARROW_KEYS, 0, kPortSpinMax, kProtocolRows[row].defaultPort);
    keepWholeControl(portSpins[row], "65535");
    grid->Add(portSpins[row], 0, wxALIGN_CENTER_VERTICAL, 0);
  }
  box->Add(grid, 0, wxLEFT | wxRIGHT, 5);
  box->Add(35, 35);
}

// Page order is fixed: protocols, certificate, restrictions, account kind. Each page asks the
// wizard for its neighbours, so the wizard's page pointers must be set before the pages are shown.
wxWizardPage* ProtocolsPage::GetPrev() const { return nullptr; }
wxWizardPage* ProtocolsPage::GetNext() const { return wizard_->certificatePage; }

SslCertificatePage::SslCertificatePage(AccountSetupWizard* wizard) : SetupWizardPage(wizard) {
  wxStaticBoxSizer* box = beginPage(
      "Select SSL certificate",
      "If a SSL based secure protocol is selected, a server side SSL certificate must be selected. A self signed "
      "certificate can be generated if required by clicking on the \"Create Certificate\" button");
  wxWindow* parent = box->GetStaticBox();
  box->Add(20, 20);
  auto* pathRow = new wxBoxSizer(wxHORIZONTAL);
  auto* label = new wxStaticText(parent, wxID_STATIC, "SSL Cert path:");
  pathRow->Add(label, 0, wxALIGN_CENTER_VERTICAL, 0);
  // The field takes the row's spare width, so a file's name shows.
  pathField = new wxTextCtrl(parent, wxID_ANY, wxEmptyString, wxDefaultPosition, wxSize(kPathFieldWidth, -1),
                             wxTE_READONLY);
  pathField->SetForegroundColour(wxTheColourDatabase->Find("GREY"));
  keepWholeControl(pathField, kTypicalCertificatePath);
  pathRow->Add(pathField, 1, wxLEFT | wxALIGN_CENTER_VERTICAL, 5);
  pathRow->Add(5, 5);
  browseButton = fixedWidthButton(parent, kBrowseCertificateId, "Browse...", 60);
  pathRow->Add(browseButton, 0, wxALIGN_CENTER_VERTICAL, 0);
  box->Add(pathRow, 0, wxEXPAND | wxLEFT | wxRIGHT, 5);
  box->Add(10, 10);
  createButton = fixedWidthButton(parent, kCreateCertificateId, "Create certificate...", 120);
  box->Add(createButton, 0, wxLEFT, 5);
  box->Add(10, 10);
  box->Add(132, 132);
}

wxWizardPage* SslCertificatePage::GetPrev() const { return wizard_->protocolsPage; }
wxWizardPage* SslCertificatePage::GetNext() const { return wizard_->restrictionsPage; }

IpRestrictionsPage::IpRestrictionsPage(AccountSetupWizard* wizard) : SetupWizardPage(wizard) {
  wxStaticBoxSizer* box = beginPage(
      "Specify IP restrictions",
      "Connections from specific IP addresses can be banned. Alternatively, only connections from specific IP "
      "addresses can be allowed to connect to the server. The complete IP address or a wildcard pattern such as "
      "192.168.* can be specified");
  wxWindow* parent = box->GetStaticBox();
  box->Add(10, 10);

  // Builds one list row: the list control over list, with its Add and Delete buttons beside it,
  // added to the box. It returns the control so the page keeps a pointer to it.
  auto addListRow = [&](ListForm<AddressPattern>* list, int addId, int deleteId) {
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    auto* control = new AddressListCtrl(parent, list, kAddressListId, wxDefaultPosition, wxSize(300, 70),
                                        kPanelListStyle);
    row->Add(control, 0, wxALL, 0);
    auto* buttons = new wxBoxSizer(wxVERTICAL);
    auto* add = fixedWidthButton(parent, addId, "Add Address", kAddressButtonWidth);
    buttons->Add(add, 0, wxEXPAND, 0);
    buttons->Add(5, 5);
    auto* remove = fixedWidthButton(parent, deleteId, "Delete Address", kAddressButtonWidth);
    // Both as wide as the wider one.
    buttons->Add(remove, 0, wxEXPAND, 0);
    row->Add(buttons, 0, wxLEFT | wxRIGHT, 5);
    box->Add(row, 0, wxLEFT, 5);
    return control;
  };

  // wxRB_GROUP starts a radio group, so Block and Allow exclude each other.
  blockRadio = new wxRadioButton(parent, wxID_ANY, "Block connections from the following IP addresses",
                                 wxDefaultPosition, wxDefaultSize, wxRB_GROUP);
  box->Add(blockRadio, 0, wxLEFT | wxBOTTOM, 5);
  blockListCtrl = addListRow(&blockEntries, kAddBlockedAddressId, kDeleteBlockedAddressId);
  box->Add(10, 10);
  allowRadio = new wxRadioButton(parent, wxID_ANY, "Allow connections from the following IP addresses only");
  box->Add(allowRadio, 0, wxLEFT | wxBOTTOM, 5);
  allowListCtrl = addListRow(&allowEntries, kAddAllowedAddressId, kDeleteAllowedAddressId);
  box->Add(9, 9);
}

IpRestrictionsPage::~IpRestrictionsPage() {
  // The list controls show these lists until they go, so they go first.
  DestroyChildren();
  // Only then are the patterns the page owns freed.
  clearAddressPatternList(&blockEntries);
  clearAddressPatternList(&allowEntries);
}

wxWizardPage* IpRestrictionsPage::GetPrev() const { return wizard_->certificatePage; }
wxWizardPage* IpRestrictionsPage::GetNext() const { return wizard_->accountKindPage; }

AccountKindPage::AccountKindPage(AccountSetupWizard* wizard) : SetupWizardPage(wizard) {
  wxStaticBoxSizer* box = beginPage("User account selection",
                                    "Connections can be authenticated using the existing user accounts of this machine. "
                                    "Alternatively, custom user accounts can also be specified");
  wxWindow* parent = box->GetStaticBox();
  box->Add(20, 20);
  windowsRadio = new wxRadioButton(parent, wxID_ANY, "Use this machine's user accounts for logging in users",
                                   wxDefaultPosition, wxDefaultSize, wxRB_GROUP);
  box->Add(windowsRadio, 0, wxLEFT, 5);
  box->Add(10, 10);
  auto* row = new wxBoxSizer(wxHORIZONTAL);
  customRadio = new wxRadioButton(parent, wxID_ANY, "Create custom user accounts");
  row->Add(customRadio, 0, wxALIGN_CENTER_VERTICAL, 0);
  configureButton = fixedWidthButton(parent, kConfigureAccountsId, "Configure accounts...", 120);
  row->Add(configureButton, 0, wxLEFT | wxRIGHT | wxALIGN_CENTER_VERTICAL, 5);
  box->Add(row, 0, wxLEFT, 5);
  box->Add(160, 160);
}

wxWizardPage* AccountKindPage::GetPrev() const { return wizard_->restrictionsPage; }
wxWizardPage* AccountKindPage::GetNext() const { return nullptr; }

// ---- the wizard ---------------------------------------------------------------------

AccountSetupWizard::AccountSetupWizard(wxWindow* parent, wxWindowID id, const wxString& title,
                                       const wxBitmap& bitmap, const wxPoint& pos, long style)
    : wxWizard(parent, id, title, bitmap, pos, style) {
  // The pages are created in order and each is added to the page area sizer, so the wizard makes
  // room for the largest.
  protocolsPage = new ProtocolsPage(this);
  certificatePage = new SslCertificatePage(this);
  restrictionsPage = new IpRestrictionsPage(this);
  accountKindPage = new AccountKindPage(this);
  SetupWizardPage* pages[] = {protocolsPage, certificatePage, restrictionsPage, accountKindPage};
  for (SetupWizardPage* page : pages) GetPageAreaSizer()->Add(page);
  // On a screen too narrow for the widest page, the certificate path's label
  // stands above it, then the picture is left out.
  const auto widestPage = [pages] {
    int width = 0;
    for (SetupWizardPage* page : pages) width = std::max(width, page->GetSizer()->CalcMin().x);
    return width;
  };
  const auto needed = [this, widestPage] {
    int width = widestPage();
    // The picture adds its own width and three edges. For example, pages 450 wide and a picture
    // 160 wide need 450 + 160 + 15 + 20 = 645.
    if (m_statbmp && m_statbmp->IsShown()) width += m_statbmp->GetSize().x + 3 * kWizardEdge;
    return wxSize(width + 4 * kWizardEdge, 0);
  };
  compactToScreen(this, needed,
                  {{wxHORIZONTAL, [this](int) { putLabelAboveRow(certificatePage->pathField); }},
                   {wxHORIZONTAL, [this](int) {
                      if (m_statbmp) m_statbmp->Hide();
                    }}});
  // The explanations wrap at the width of the widest page's box, less 20, or at their box's when that is more.
  const int pageWidth = widestPage();
  for (SetupWizardPage* page : pages) page->wrapExplanation(pageWidth - 2 * kPageBorder - kExplanationInset);

  // A cut path would name another file: too long a folder leaves it empty.
  const std::string folder = plat::programFolder();
  const std::string path = folder + kConfigFileName;
  // The check path.size() < sizeof configPath leaves room for the terminator, which the +1 copies.
  if (!folder.empty() && path.size() < sizeof configPath) std::memcpy(configPath, path.c_str(), path.size() + 1);
  const std::string legacy = folder + kLegacyConfigFileName;
  // A file under the legacy name is moved to the current name before reading, and only when a path
  // was set.
  if (configPath[0] && ::access(legacy.c_str(), F_OK) == 0) moveConfigFile(legacy.c_str(), configPath);
  // workingCopy is read from configPath first, because fillPages takes every value it shows from
  // it.
  readConfigFile(&workingCopy, configPath);
  fillPages();
}

// Every domain ticks its protocol's row and sets its port, capped at kPortSpinMax, and slaves stop
// there. Each other domain overwrites the restrictions, the account kind and the certificate, so
// the last non-slave domain in the list decides what they show.
void AccountSetupWizard::fillPages() {
  IpRestrictionsPage* restrictions = restrictionsPage;
  for (Domain* domain = workingCopy.domains.first; domain; domain = domain->next) {
    const int row = protocolRowOf(domain->protocol);
    if (row >= 0) {
      protocolsPage->checkBoxes[row]->SetValue(true);
      protocolsPage->portSpins[row]->SetValue(domain->port > static_cast<uint32_t>(kPortSpinMax)
                                                  ? kPortSpinMax
                                                  : static_cast<int>(domain->port));
    }
    if (domain->isSlave) continue;

    // A filter that is off admits every client, whatever its mode: the block
    // choice says so, where the allow choice would show everyone refused.
    restrictions->loadedFilterOff = domain->filterEnabled != 1;
    (restrictions->loadedFilterOff || domain->filterMode == 1 ? restrictions->blockRadio : restrictions->allowRadio)
        ->SetValue(true);
    // Cleared first, so a later domain's patterns replace an earlier one's instead of adding to
    // them.
    clearAddressPatternList(&restrictions->blockEntries);
    clearAddressPatternList(&restrictions->allowEntries);
    copyPatterns(domain->blockList, &restrictions->blockEntries);
    copyPatterns(domain->allowList, &restrictions->allowEntries);

    (domain->accountKind == AccountKindWindows ? accountKindPage->windowsRadio : accountKindPage->customRadio)
        ->SetValue(true);
    // Off NT the machine's accounts are not offered: custom is forced and the other choice is
    // disabled, whatever the file says.
    if (plat::platformId() != plat::PlatformId::Nt) {
      accountKindPage->customRadio->SetValue(true);
      accountKindPage->windowsRadio->Disable();
    }

    for (const KeyFileEntry* key = domain->keyFiles.first; key; key = key->next) {
      if (key->type == KeyTypeSslKey) {
        std::memcpy(certificatePage->loadedPath, key->path, sizeof certificatePage->loadedPath);
        // The last byte is set to zero, so loadedPath is always terminated.
        certificatePage->loadedPath[sizeof certificatePage->loadedPath - 1] = 0;
        certificatePage->pathField->SetValue(fieldToControl(key->path));
        certificatePage->pathField->SetInsertionPointEnd();
        // Only the domain's first SSL key entry is shown.
        break;
      }
    }
  }
  // The lists are shown once, after the loop, because several domains may have replaced their
  // entries.
  restrictions->blockListCtrl->showList();
  restrictions->allowListCtrl->showList();
  // The loaded* values record the pages as first filled, taken after every domain has been
  // applied.
  restrictions->loadedBlockPatterns = patternTexts(restrictions->blockEntries);
  for (int row = 0; row < kProtocolRowCount; ++row) {
    protocolsPage->loadedTicks[row] = protocolsPage->checkBoxes[row]->GetValue();
    protocolsPage->loadedPorts[row] = protocolsPage->portSpins[row]->GetValue();
  }
}

void AccountSetupWizard::onConfigureAccounts(wxCommandEvent&) {
  // The account manager edits workingCopy directly.
  if (accountManagerRunner) accountManagerRunner(this, &workingCopy);
}

void AccountSetupWizard::onBrowseCertificate(wxCommandEvent&) {
  // Opens in the program folder's certificate folder, and only an existing file can be chosen.
  wxFileDialog chooser(this, "Select SSL Certificate file", fieldToControl((plat::programFolder() +
                                                                            kCertificateBrowseFolder).c_str()),
                       wxEmptyString, "*.*", wxFD_OPEN | wxFD_FILE_MUST_EXIST);
  if (chooser.ShowModal() != wxID_OK) return;
  useCertificate(chooser.GetPath(), "Select SSL Certificate file");
}

void AccountSetupWizard::onCreateCertificate(wxCommandEvent&) {
  // The certificate just made is the one the listeners are to use.
  std::string made;
  // A result of zero means a certificate was made and its path came back in made.
  if (runCertificateGenerator(this, &made) == 0) useCertificate(fieldToControl(made.c_str()), kSetupWizardTitle);
}

// Converts the path to a kFieldSize field and refuses it, with an error under caption, when that
// field would hold a line-breaking character. Otherwise it shows the path in the field. The result
// tells whether the path was taken.
bool AccountSetupWizard::useCertificate(const wxString& path, const wxString& caption) {
  char chosen[kFieldSize] = {};
  controlToField(path, chosen);
  if (!isConfigTextWritable(chosen)) {
    wxMessageDialog(this, kUnwritableTextMessage, caption, wxOK | wxICON_ERROR).ShowModal();
    return false;
  }
  certificatePage->pathField->SetValue(path);
  certificatePage->pathField->SetInsertionPointEnd();  // a long path shows its file name
  return true;
}

void AccountSetupWizard::onAddAddress(wxCommandEvent& event) {
  // The id tells which list receives the pattern: the Block list's Add button or the Allow list's.
  const bool block = event.GetId() == kAddBlockedAddressId;
  AddressListCtrl* control = block ? restrictionsPage->blockListCtrl : restrictionsPage->allowListCtrl;
  wxTextEntryDialog ask(this, "IP address or wildcard pattern such as 192.168.*", kAddAddressTitle);
  if (ask.ShowModal() != wxID_OK) return;
  // Spaces at both ends are removed, and a blank entry adds nothing.
  const wxString text = ask.GetValue().Strip(wxString::both);
  if (text.empty()) return;
  AddressPattern entry;
  controlToField(text, entry.pattern);
  // The file keeps one pattern per line: a line break would corrupt the whole file.
  if (!isConfigTextWritable(entry.pattern)) {
    wxMessageDialog(this, "An address pattern cannot hold a line break.", kAddAddressTitle, wxOK | wxICON_ERROR)
        .ShowModal();
    return;
  }
  // The new pattern goes to the end of the list and is then selected.
  std::memcpy(appendAddressPattern(control->list)->pattern, entry.pattern, sizeof entry.pattern);
  control->showList(control->list->count - 1);
}

void AccountSetupWizard::onDeleteAddress(wxCommandEvent& event) {
  const bool block = event.GetId() == kDeleteBlockedAddressId;
  AddressListCtrl* control = block ? restrictionsPage->blockListCtrl : restrictionsPage->allowListCtrl;
  const long row = control->selectedRow();
  // With nothing selected (-1), or a row beyond int range, nothing happens.
  if (row < 0 || row > INT_MAX) return;
  AddressPattern* entry = itemAt(control->list, static_cast<int>(row));
  if (!entry) return;
  // The entry is unlinked before it is freed. The list is then shown with the same row selected,
  // which showList clamps.
  listUnlink(*control->list, entry);
  delete entry;
  control->showList(row);
}

// The first ticked protocol whose port lies outside kFirstPort..kLastPort yields a message naming
// it; unticked rows are not checked.
wxString AccountSetupWizard::portProblem() const {
  for (int row = 0; row < kProtocolRowCount; ++row) {
    if (!protocolsPage->checkBoxes[row]->GetValue()) continue;
    const int port = protocolsPage->portSpins[row]->GetValue();
    if (port >= kFirstPort && port <= kLastPort) continue;
    return wxString::Format("The port of \"%s\" is %d. A port must be between %d and %d.", kProtocolRows[row].label,
                            port, kFirstPort, kLastPort);
  }
  return wxString();
}

// One ticked row is enough. Failing that, an enabled listener of the first server that has no row
// on the page also counts.
wxString AccountSetupWizard::finishProblem() const {
  for (int row = 0; row < kProtocolRowCount; ++row)
    if (protocolsPage->checkBoxes[row]->GetValue()) return wxString();
  // A listener the page cannot show (a web login) is kept and still serves.
  for (const Domain* domain = workingCopy.domains.first; domain; domain = domain->next)
    if (domain->enabled == 1 && protocolRowOf(domain->protocol) < 0 && isFirstServerDomain(&workingCopy, domain))
      return wxString();
  return "No protocol is ticked, so the server would have nothing to serve. Please go back to the first page "
         "and tick at least one protocol.";
}

void AccountSetupWizard::onPageChanging(wxWizardEvent& event) {
  // Only forward moves are checked, so Back always works.
  if (!event.GetDirection()) return;
  wxString problem;
  // Ports are checked when leaving the first page. The ticks are checked when finishing from the
  // last page, whose GetNext is null.
  if (event.GetPage() == protocolsPage)
    problem = portProblem();
  else if (event.GetPage() == accountKindPage)
    problem = finishProblem();
  if (problem.empty()) return;
  wxMessageDialog(this, problem, kSetupWizardTitle, wxOK | wxICON_ERROR).ShowModal();
  // The veto keeps the wizard on the current page after the message.
  event.Veto();
}

AccountSetupWizard* createSetupWizard(wxWindow* parent) {
  wxBitmap picture;
  const std::string path = plat::programFolder() + kWizardPictureFile;
  // A missing or unreadable picture file leaves the bitmap empty, and the wizard shows no picture.
  if (::access(path.c_str(), R_OK) == 0) {
    // The PNG handler is added only when none is registered yet, so repeated calls add no second
    // one.
    if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG)) wxImage::AddHandler(new wxPNGHandler);
    wxLogNull quiet;  // a damaged picture only leaves the wizard without one
    wxImage image;
    if (image.LoadFile(fieldToControl(path.c_str()), wxBITMAP_TYPE_PNG)) picture = wxBitmap(image);
  }
  // Built with wxCAPTION as its only style, so the wizard has a title bar but no close box.
  return new AccountSetupWizard(parent, wxID_ANY, kSetupWizardTitle, picture, wxDefaultPosition, wxCAPTION);
}

}  // namespace ornix
