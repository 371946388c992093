// The account and path lists on a real (virtual) display: rows come from the
// model when asked, follow the count the owner sets, and a press below the
// last row keeps the selection.
#define ORNIX_PANEL_TEST_GUI
#include "panel/list_controls.h"

#include <wx/frame.h>
#include <wx/settings.h>

#include <gtest/gtest.h>

#include <memory>

#include "foundation/path_permissions.h"
#include "panel/account_edits.h"
#include "panel_test_support.h"

namespace ornix {
namespace {

// Minimal list owner for the tests: each accessor returns whatever pointer the test last stored,
// so a test can swap in a null configuration, another root or another current account between
// calls.
struct Owner : AccountListOwner {
  DomainRoot* listConfiguration() const override { return configuration; }
  Account* listCurrentAccount() const override { return current; }
  DomainRoot* configuration = nullptr;
  Account* current = nullptr;
};

class ListControlsTest : public testing::Test {
 protected:
  void SetUp() override {
    // One domain holding two accounts, ann and bob, each with "/home/x" as home; the account list
    // therefore has three rows, the public row first.
    domain_ = addDomain(&root_, "main", 1, "", 21, ProtocolFtp);
    for (const char* name : {"ann", "bob"}) addAccount(domain_, name, "", "/home/x", kNewFolderPermissions);
    owner_.configuration = &root_;
    frame_ = new wxFrame(nullptr, wxID_ANY, "lists", wxDefaultPosition, wxSize(540, 535));
    accounts_ = new AccountListCtrl(frame_, &owner_, kAccountListId, wxPoint(0, 0), wxSize(165, 410),
                                    kPanelListStyle);
    paths_ = new PathListCtrl(frame_, &owner_, kPathListId, wxPoint(180, 0), wxSize(335, 80), kPanelListStyle);
  }
  void TearDown() override {
    delete frame_;
  }

  // What the account manager does after every change of a list.
  static void refresh(wxListCtrl* list, int count, int select) {
    list->SetItemCount(0);
    list->SetItemCount(count);
    if (count > 0) list->RefreshItems(0, count - 1);
    list->SetItemState(select, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
  }

  // Reads each row through GetItemText, which for a virtual list calls OnGetItemText, so the texts
  // reflect the model now and not a copy.
  static std::vector<std::string> rows(wxListCtrl* list) {
    std::vector<std::string> texts;
    for (long i = 0; i < list->GetItemCount(); ++i) texts.push_back(list->GetItemText(i).utf8_str().data());
    return texts;
  }

  DomainRoot root_;
  Domain* domain_ = nullptr;
  Owner owner_;
  wxFrame* frame_ = nullptr;
  AccountListCtrl* accounts_ = nullptr;
  PathListCtrl* paths_ = nullptr;
};

using Rows = std::vector<std::string>;

// Both controls share the PanelListCtrl base, so one table of cases checks the shared look and
// each column width.
TEST_F(ListControlsTest, BothListsAreOneColumnVirtualReportsWithTheGreyBoldLook) {
  struct Case {
    PanelListCtrl* list;
    int width;
  } cases[] = {{accounts_, kAccountColumnWidth}, {paths_, kPathColumnWidth}};
  for (const Case& c : cases) {
    EXPECT_TRUE(c.list->IsVirtual());
    EXPECT_EQ(c.list->GetColumnCount(), 1);
    EXPECT_EQ(c.list->GetColumnWidth(0), c.width);
    EXPECT_EQ(c.list->GetItemCount(), 0) << "the owner sets the count";
    EXPECT_EQ(c.list->greyRowAttr().GetTextColour(), wxTheColourDatabase->Find("GREY"));
    EXPECT_FALSE(c.list->greyRowAttr().HasBackgroundColour());
    EXPECT_EQ(c.list->greyRowAttr().GetFont().GetWeight(), wxFONTWEIGHT_BOLD);
  }
}

TEST_F(ListControlsTest, AccountRowsComeFromTheModelAndFollowTheCountTheOwnerSets) {
  // Two accounts plus the public row give a count of 3.
  refresh(accounts_, getAccountCount(domain_) + 1, 0);
  EXPECT_EQ(rows(accounts_), (Rows{"Public account", "ann", "bob"}));
  // Only the public row gets the grey bold attribute; account rows use the default look, signalled
  // by a null attribute.
  EXPECT_EQ(accounts_->OnGetItemAttr(0), &accounts_->greyRowAttr());
  EXPECT_EQ(accounts_->OnGetItemAttr(1), nullptr);
  EXPECT_EQ(accounts_->OnGetItemAttr(2), nullptr);

  // A renamed account shows at once; a row outside the model is "error".
  std::strcpy(findAccount(domain_, "bob")->name, "b\xC3\xB6rje");
  EXPECT_EQ(accounts_->GetItemText(2), wxString(L"b\u00f6rje"));
  EXPECT_EQ(accounts_->OnGetItemText(3, 0), "error");
  EXPECT_EQ(accounts_->OnGetItemAttr(3), nullptr);
  // A negative row reads as the public row, not as "error".
  EXPECT_EQ(accounts_->OnGetItemText(-1, 0), "Public account");

  removeAccount(&domain_->accounts, getAccountAt(domain_, 0));
  // After removing ann the model holds one account, yet the control keeps the count of 3 until the
  // owner refreshes it.
  EXPECT_EQ(accounts_->GetItemCount(), 3) << "the list never counts the model itself";
  refresh(accounts_, getAccountCount(domain_) + 1, 0);
  EXPECT_EQ(rows(accounts_), (Rows{"Public account", "b\xC3\xB6rje"}));

  // The same function the control uses answers with no configuration at all and with one that has
  // no domain: row 0 is still the public row and any account row is "error".
  Owner empty;  // no configuration, or one without a domain
  DomainRoot noDomains;
  for (DomainRoot* configuration : {static_cast<DomainRoot*>(nullptr), &noDomains}) {
    empty.configuration = configuration;
    EXPECT_EQ(getAccountRowText(&empty, 0), "Public account");
    EXPECT_EQ(getAccountRowText(&empty, 1), "error");
  }
}

TEST_F(ListControlsTest, PathRowsShowTheCurrentAccountsEntriesWithTheHomeFolderGrey) {
  // With no current account every path row reads "error" and carries no attribute.
  EXPECT_EQ(paths_->OnGetItemText(0, 0), "error") << "no current account";
  EXPECT_EQ(paths_->OnGetItemAttr(0), nullptr);

  Account* ann = findAccount(domain_, "ann");
  // The home path becomes the account's first entry, so one row shows.
  setHomePath(ann, "/home/ann", kNewFolderPermissions);
  owner_.current = ann;
  refresh(paths_, ann->tree.entries.count, 0);
  EXPECT_EQ(rows(paths_), (Rows{"/home/ann"}));
  EXPECT_EQ(paths_->OnGetItemAttr(0), &paths_->greyRowAttr());

  addAccountPath(ann, "/srv/data", 0x66);
  // Names are compared case by case, so this is a third entry rather than a duplicate of the home
  // path.
  addAccountPath(ann, "/HOME/ANN", 0x44);  // another folder: same letters, other case
  refresh(paths_, ann->tree.entries.count, 2);
  EXPECT_EQ(rows(paths_), (Rows{"/home/ann", "/srv/data", "/HOME/ANN"}));
  struct Case {
    long row;
    int home;
  } cases[] = {{0, 1}, {1, 0}, {2, 0}, {3, 0}, {-1, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(isHomePathRow(&owner_, c.row), c.home) << c.row;
    EXPECT_EQ(paths_->OnGetItemAttr(c.row), c.home ? &paths_->greyRowAttr() : nullptr) << c.row;
  }
  EXPECT_EQ(paths_->OnGetItemText(3, 0), "error");

  // Another account shown: the rows follow it.
  owner_.current = findAccount(domain_, "bob");
  refresh(paths_, owner_.current->tree.entries.count, 0);
  // bob still has only the "/home/x" home set up in SetUp.
  EXPECT_EQ(rows(paths_), (Rows{"/home/x"}));
}

// Index of the first selected row, or -1 when none is selected.
long selectedRow(wxListCtrl* list) { return list->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED); }

// A press as the toolkit delivers it: to the window that draws the rows.
bool press(wxListCtrl* list, wxEventType type, wxPoint at) {
  // The control may draw its rows in a child window; the press goes to that child when there is
  // one, otherwise to the list itself.
  wxWindow* rows = list->GetChildren().empty() ? list : list->GetChildren().front();
  wxMouseEvent event(type);
  event.SetEventObject(rows);
  event.SetPosition(at);
  event.m_x = at.x;
  event.m_y = at.y;
  // Left presses also report the button as held, for handlers that test the button state rather
  // than the event type.
  if (type == wxEVT_LEFT_DOWN || type == wxEVT_LEFT_DCLICK) event.SetLeftDown(true);
  return rows->ProcessWindowEvent(event);
}

TEST_F(ListControlsTest, PressBelowTheLastRowKeepsTheSelectionAndAPressOnARowSelects) {
  // The frame must be shown and its events run so that rows have real positions for GetItemRect.
  frame_->Show();
  wxYield();
  std::vector<long> selected;
  // List selection events travel up to the frame, so one binding there sees every selection.
  frame_->Bind(wxEVT_LIST_ITEM_SELECTED, [&](wxListEvent& event) { selected.push_back(event.GetIndex()); });
  refresh(accounts_, 3, 1);
  EXPECT_EQ(selected, (std::vector<long>{1})) << "selecting a row tells the owner at once";
  wxYield();
  ASSERT_EQ(selectedRow(accounts_), 1);

  wxRect last;
  ASSERT_TRUE(accounts_->GetItemRect(2, last));
  // 40 pixels below the bottom of the last of three rows, which still lies inside the
  // 410-pixel-high list.
  const wxPoint below(20, last.GetBottom() + 40);
  // Every kind of press below the rows, the double click included, must leave row 1 selected.
  for (wxEventType type : {wxEVT_LEFT_DOWN, wxEVT_RIGHT_DOWN, wxEVT_MIDDLE_DOWN, wxEVT_LEFT_DCLICK}) {
    press(accounts_, type, below);
    EXPECT_EQ(selectedRow(accounts_), 1) << "press type " << type;
  }

  // A left press at the middle height of row 2 lands on that row, so it is selected and the owner
  // is told.
  press(accounts_, wxEVT_LEFT_DOWN, last.GetPosition() + wxPoint(10, last.GetHeight() / 2));
  EXPECT_EQ(selectedRow(accounts_), 2);
  EXPECT_EQ(selected.back(), 2);
}

TEST_F(ListControlsTest, HandlersConsumeOnlyWhatTheNativeListMustNotSee) {
  // The handler is called directly here, so no display is needed; only whether it skips the event
  // is checked.
  refresh(accounts_, 3, 0);
  wxRect first;
  ASSERT_TRUE(accounts_->GetItemRect(0, first));
  struct Case {
    wxPoint at;
    bool passedOn;
  } clicks[] = {{wxPoint(10, first.GetBottom() * 3 + 40), false}, {first.GetPosition() + wxPoint(5, 3), true}};
  for (const Case& c : clicks) {
    wxMouseEvent event(wxEVT_LEFT_DOWN);
    event.SetPosition(c.at);
    accounts_->onListClick(event);
    EXPECT_EQ(event.GetSkipped(), c.passedOn) << c.at.y;
  }
  struct Focus {
    wxWindow* gaining;
    bool passedOn;
  } focus[] = {{paths_, false}, {frame_, false}, {nullptr, true}};
  for (const Focus& f : focus) {
    wxFocusEvent event(wxEVT_KILL_FOCUS);
    event.SetWindow(f.gaining);
    paths_->onListKillFocus(event);
    EXPECT_EQ(event.GetSkipped(), f.passedOn);
  }
}

}  // namespace
}  // namespace ornix

int main(int argc, char** argv) { return paneltest::testMain(argc, argv, {.gui = true}); }
