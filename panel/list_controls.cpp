/*
 * Two virtual lists show an owner's data: rows are fetched by index on each request, so the lists
 * need no copy of it. PanelListCtrl gives both one column that widens with the control, a grey
 * bold row style, and swallows clicks that miss every row. AccountListCtrl shows a public-account
 * row 0, then the first domain's accounts. PathListCtrl shows the current account's path entries,
 * greying the home path. A row whose data cannot be found reads "error".
 */
#include "panel/list_controls.h"

#include <wx/colour.h>
#include <wx/font.h>
#include <wx/settings.h>

#include <algorithm>
#include <climits>

#include "panel/account_edits.h"
#include "panel/control_text.h"

namespace ornix {

// Every press and double click of the three mouse buttons goes through onListClick, so misses are
// filtered the same way.
wxBEGIN_EVENT_TABLE(PanelListCtrl, wxListCtrl)
  EVT_KILL_FOCUS(PanelListCtrl::onListKillFocus)
  EVT_LEFT_DOWN(PanelListCtrl::onListClick)
  EVT_MIDDLE_DOWN(PanelListCtrl::onListClick)
  EVT_RIGHT_DOWN(PanelListCtrl::onListClick)
  EVT_LEFT_DCLICK(PanelListCtrl::onListClick)
  EVT_MIDDLE_DCLICK(PanelListCtrl::onListClick)
  EVT_RIGHT_DCLICK(PanelListCtrl::onListClick)
wxEND_EVENT_TABLE()

namespace {

const char* const kErrorRow = "error";

// Yields nullptr for a null owner or an owner with no configuration.
Domain* firstDomain(const AccountListOwner* owner) {
  DomainRoot* configuration = owner ? owner->listConfiguration() : nullptr;
  return configuration ? configuration->domains.first : nullptr;
}

// The entry shown in row of the path list, or nullptr.
const PathPermissionEntry* pathEntry(const AccountListOwner* owner, long row, Account** account) {
  *account = owner ? owner->listCurrentAccount() : nullptr;
  // itemAt takes an int, so rows outside 0..INT_MAX are rejected before the cast.
  if (!*account || row < 0 || row > INT_MAX) return nullptr;
  const PathPermissionEntry* entry = itemAt(&(*account)->tree.entries, static_cast<int>(row));
  // An entry with an empty path counts as missing: it reads "error" and is never the home row.
  return entry && !entry->path.empty() ? entry : nullptr;
}

}  // namespace

PanelListCtrl::PanelListCtrl(wxWindow* parent, wxWindowID id, const wxPoint& pos, const wxSize& size, long style,
                             int columnWidth)
    : wxListCtrl(parent, id, pos, size, style) {
  InsertColumn(0, wxEmptyString, wxLIST_FORMAT_LEFT);
  // One column, at least columnWidth wide; the resize handler below widens it.
  SetColumnWidth(0, columnWidth);
  greyRow_.SetTextColour(wxTheColourDatabase->Find("GREY"));
  // Used as the attribute of grey rows, and its bold font is what widthFor measures grey rows
  // with.
  greyRow_.SetFont(wxSystemSettings::GetFont(wxSYS_DEFAULT_GUI_FONT).Bold());
  // A list laid out wider than it was made shows its rows across the whole width.
  Bind(wxEVT_SIZE, [this, columnWidth](wxSizeEvent& event) {
    // Never narrower than it was made: with columnWidth 200 and a client 400 wide, the column
    // becomes 400 - kColumnInset when that exceeds 200.
    SetColumnWidth(0, std::max(columnWidth, GetClientSize().x - kColumnInset));
    event.Skip();
  });
}

int PanelListCtrl::widthFor(const wxString& widestRow, bool grey) const {
  int width = 0;
  // Grey rows are bold, so they are measured in greyRow_'s font; others in the control's own.
  GetTextExtent(widestRow, &width, nullptr, nullptr, nullptr, grey ? &greyRow_.GetFont() : nullptr);
  return width + kRowTextPadding + kColumnInset;
}

void PanelListCtrl::onListKillFocus(wxFocusEvent& event) {
  // Skipped only when focus goes to no window; a move to another window is consumed here.
  if (!event.GetWindow()) event.Skip();
}

void PanelListCtrl::onListClick(wxMouseEvent& event) {
  int flags = 0;
  const long item = HitTest(event.GetPosition(), flags);
  // GTK's list reports a miss inside its rows' area with no flags at all.
  if (item == -1 && (flags == 0 || (flags & wxLIST_HITTEST_NOWHERE))) return;
  event.Skip();
}

wxString getAccountRowText(const AccountListOwner* owner, long row) {
  // Row 0, and any negative row, is the public account.
  if (row < 1) return kPublicAccountRowText;
  Domain* domain = firstDomain(owner);
  // Rows are shifted by the public row: row 3 is the account at index 2.
  const Account* account = domain && row <= INT_MAX ? getAccountAt(domain, static_cast<int>(row - 1)) : nullptr;
  return account ? fieldToControl(account->name) : wxString(kErrorRow);
}

wxString getPathRowText(const AccountListOwner* owner, long row) {
  Account* account = nullptr;
  const PathPermissionEntry* entry = pathEntry(owner, row, &account);
  return entry ? fieldToControl(entry->path.c_str()) : wxString(kErrorRow);
}

int isHomePathRow(const AccountListOwner* owner, long row) {
  Account* account = nullptr;
  const PathPermissionEntry* entry = pathEntry(owner, row, &account);
  // When entry is found, account is non-null, so reading its home is valid.
  return entry && entry->path == account->home ? 1 : 0;
}

AccountListCtrl::AccountListCtrl(wxWindow* parent, AccountListOwner* owner, wxWindowID id, const wxPoint& pos,
                                 const wxSize& size, long style)
    : PanelListCtrl(parent, id, pos, size, style, kAccountColumnWidth), owner_(owner) {}

wxString AccountListCtrl::OnGetItemText(long item, long) const { return getAccountRowText(owner_, item); }

// Only the public row is grey.
wxListItemAttr* AccountListCtrl::OnGetItemAttr(long item) const { return item == 0 ? greyRow() : nullptr; }

PathListCtrl::PathListCtrl(wxWindow* parent, AccountListOwner* owner, wxWindowID id, const wxPoint& pos,
                           const wxSize& size, long style)
    : PanelListCtrl(parent, id, pos, size, style, kPathColumnWidth), owner_(owner) {}

wxString PathListCtrl::OnGetItemText(long item, long) const { return getPathRowText(owner_, item); }

wxListItemAttr* PathListCtrl::OnGetItemAttr(long item) const {
  // A home row gets the grey bold style; nullptr leaves the default look.
  return isHomePathRow(owner_, item) ? greyRow() : nullptr;
}

}  // namespace ornix
