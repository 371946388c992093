// The panel's list controls: virtual one-column report lists that hold no
// items, ask their owner's model for each row's text and look when the row is
// drawn, and share one focus-loss and one mouse handler. The owner sets the row
// count after every change of the list shown; the controls never count.
#pragma once

#include <wx/listctrl.h>

#include "foundation/config_model.h"

namespace ornix {

constexpr int kAccountListId = 10008;
constexpr int kPathListId = 10009;
constexpr int kAccountColumnWidth = 160;
constexpr int kPathColumnWidth = 330;
constexpr const char* kPublicAccountRowText = "Public account";  // row 0 of the account list
constexpr int kColumnInset = 5;      // the column is this much narrower than the list
constexpr int kRowTextPadding = 20;  // room the list leaves around a row's text
// Report mode, virtual, no header, single selection, horizontal rules.
constexpr long kPanelListStyle = wxLC_REPORT | wxLC_VIRTUAL | wxLC_NO_HEADER | wxLC_SINGLE_SEL | wxLC_HRULES;

// What the account and path lists show: the account manager answers.
class AccountListOwner {
 public:
  // The configuration being edited; its first domain is the one shown.
  virtual DomainRoot* listConfiguration() const = 0;
  // The account whose paths the path list shows, or nullptr.
  virtual Account* listCurrentAccount() const = 0;

 protected:
  ~AccountListOwner() = default;
};

// The base of the panel's lists: one column, the grey row look, and the
// handlers every list shares (the wizard's address lists derive from it too).
class PanelListCtrl : public wxListCtrl {
 public:
  PanelListCtrl(wxWindow* parent, wxWindowID id, const wxPoint& pos, const wxSize& size, long style,
                int columnWidth);

  // Lets the native list hear of a lost focus only when the focus leaves the
  // program, so its selection stays drawn as focused inside the program.
  void onListKillFocus(wxFocusEvent& event);
  // Swallows a press below the last row, so it cannot clear the selection;
  // every other press and double click goes on to the list.
  void onListClick(wxMouseEvent& event);

  // The look of grey rows: text colour "GREY", bold default font.
  const wxListItemAttr& greyRowAttr() const { return greyRow_; }
  // The list width that shows widestRow whole (in the grey rows' font when grey).
  int widthFor(const wxString& widestRow, bool grey) const;

 protected:
  wxListItemAttr* greyRow() const { return &greyRow_; }

 private:
  mutable wxListItemAttr greyRow_;  // handed out by the const row callbacks

  wxDECLARE_EVENT_TABLE();
};

// Text of account-list row: "Public account" for row 0 (or below), the name of
// the custom account at row - 1 of the first domain, or "error".
wxString getAccountRowText(const AccountListOwner* owner, long row);
// Text of path-list row: the path of entry row of the current account, or "error".
wxString getPathRowText(const AccountListOwner* owner, long row);
// 1 when entry row of the current account exists and its path is the home
// folder byte for byte, else 0.
int isHomePathRow(const AccountListOwner* owner, long row);

// Row 0 the anonymous account (grey), then the domain's custom accounts.
class AccountListCtrl : public PanelListCtrl {
 public:
  AccountListCtrl(wxWindow* parent, AccountListOwner* owner, wxWindowID id, const wxPoint& pos, const wxSize& size,
                  long style);

  wxString OnGetItemText(long item, long column) const override;
  wxListItemAttr* OnGetItemAttr(long item) const override;

 private:
  AccountListOwner* owner_;
};

// The current account's accessible folders in entry order; the home folder grey.
class PathListCtrl : public PanelListCtrl {
 public:
  PathListCtrl(wxWindow* parent, AccountListOwner* owner, wxWindowID id, const wxPoint& pos, const wxSize& size,
               long style);

  wxString OnGetItemText(long item, long column) const override;
  wxListItemAttr* OnGetItemAttr(long item) const override;

 private:
  AccountListOwner* owner_;
};

}  // namespace ornix
