// The new-account and change-password dialogs on a real (virtual) display:
// they hand back exactly what was typed (cut to the fields), never show a
// password, and the values they return pass the account manager's checks and
// hashing as expected.
#define ORNIX_PANEL_TEST_GUI
#include "panel/account_dialogs.h"

#include <wx/button.h>
#include <wx/dirdlg.h>
#include <wx/textctrl.h>

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstring>
#include <filesystem>
#include <memory>

#include "foundation/password_hash.h"
#include "panel/control_text.h"
#include "panel_test_support.h"

namespace ornix {
namespace {

using paneltest::ScriptedModals;

using paneltest::pressButton;

// Runs the dialog modally and presses the button with id once the loop runs.
int showAndPress(wxDialog* dialog, int id) {
  // The press is queued so it runs inside the modal loop that ShowModal starts; ShowModal then
  // returns the id of the pressed button.
  dialog->CallAfter([dialog, id] { pressButton(dialog, id); });
  return dialog->ShowModal();
}

// The name "Add_New_Acct" is the one the masking test checks with GetName.
std::unique_ptr<NewAccountDialog> openNewAccount(const wxString& initialFolder = "/home") {
  return std::make_unique<NewAccountDialog>(nullptr, initialFolder, wxID_ANY, "Add user account", wxDefaultPosition,
                                            wxSize(370, 200), wxCAPTION, "Add_New_Acct");
}

std::unique_ptr<ChangePasswordDialog> openChangePassword(const char* login) {
  return std::make_unique<ChangePasswordDialog>(nullptr, login, wxID_ANY, "Change account password",
                                                wxDefaultPosition, wxSize(370, 160), wxCAPTION, "Change_Acct_Pass");
}

// Every control lies whole inside its parent, however the theme's fonts measure.
void expectShownWhole(wxWindow* window) {
  // Top-level children such as owned dialogs are skipped, since they are not laid out inside this
  // window.
  for (wxWindow* child : window->GetChildren()) {
    if (child->IsTopLevel()) continue;
    // Child rectangles are relative to the parent's client area, so they are compared with a
    // rectangle at the origin of the client size.
    EXPECT_TRUE(wxRect(window->GetClientSize()).Contains(child->GetRect()))
        << "clipped: " << child->GetClassInfo()->GetClassName() << " " << child->GetLabel().utf8_str().data();
    // What the sizers place gets its whole size (texts have the widths they
    // were given; a box's label is placed by the box).
    if (child->GetContainingSizer() && !dynamic_cast<wxTextCtrl*>(child)) {
      EXPECT_GE(child->GetSize().x, child->GetBestSize().x) << "cut: " << child->GetLabel().utf8_str().data();
      EXPECT_GE(child->GetSize().y, child->GetBestSize().y) << "cut: " << child->GetLabel().utf8_str().data();
    }
    expectShownWhole(child);
  }
}

// The refusals come in a fixed order: an empty username is reported first even when every field is
// empty, then the password, then the home path. nullptr means the values are accepted, and
// non-ASCII text must pass through unchanged.
TEST(NewAccountDialogTest, OkReturnsWhatWasTypedAndTheManagersChecksFollowIt) {
  struct Case {
    const wchar_t* login;
    const wchar_t* password;
    const wchar_t* home;
    const char* refusal;
  } cases[] = {
      {L"", L"", L"", "The username field must not be empty"},
      {L"", L"secret", L"/srv/ann", "The username field must not be empty"},
      {L"ann", L"", L"/srv/ann", "The password field must not be empty"},
      {L"ann", L"secret", L"", "The home path field must not be empty"},
      {L"\u00e5sa", L"p\u00e4ss word", L"/srv/\u00e5sa", nullptr},
  };
  for (const Case& c : cases) {
    auto dialog = openNewAccount();
    dialog->loginText->SetValue(c.login);
    dialog->passwordText->SetValue(c.password);
    // The home field is not editable, so the test sets its value in code, as the Browse button
    // would.
    dialog->homePathText->SetValue(c.home);  // as "Browse ..." sets it
    EXPECT_EQ(showAndPress(dialog.get(), wxID_OK), wxID_OK);
    EXPECT_EQ(fieldToControl(dialog->login), wxString(c.login));
    EXPECT_EQ(fieldToControl(dialog->password), wxString(c.password));
    EXPECT_EQ(fieldToControl(dialog->homePath), wxString(c.home));
    const char* refusal = checkNewAccountValues(*dialog);
    EXPECT_STREQ(refusal, c.refusal) << wxString(c.login).utf8_str().data();
  }
}

// Cancel leaves login and password empty even after text was typed, so a cancelled dialog hands
// back nothing.
TEST(NewAccountDialogTest, PasswordIsMaskedHomeCannotBeTypedAndCancelReturnsNothing) {
  auto dialog = openNewAccount();
  EXPECT_TRUE(dialog->passwordText->HasFlag(wxTE_PASSWORD));
  EXPECT_FALSE(dialog->loginText->HasFlag(wxTE_PASSWORD));
  EXPECT_TRUE(dialog->loginText->IsEditable());
  EXPECT_FALSE(dialog->homePathText->IsEditable());
  EXPECT_EQ(dialog->homePathText->GetForegroundColour(), wxTheColourDatabase->Find("GREY"));
  EXPECT_EQ(dialog->GetName(), "Add_New_Acct");

  dialog->loginText->SetValue("ann");
  dialog->passwordText->SetValue("secret");
  EXPECT_EQ(showAndPress(dialog.get(), wxID_CANCEL), wxID_CANCEL);
  EXPECT_STREQ(dialog->login, "");
  EXPECT_STREQ(dialog->password, "");
}

TEST(NewAccountDialogTest, TextsLongerThanAFieldAreCutOnACharacterBoundary) {
  wxString login;
  for (int i = 0; i < 200; ++i) login += L"\u00e9";  // 400 bytes; byte 390 splits a character
  auto dialog = openNewAccount();
  dialog->loginText->SetValue(login);
  dialog->passwordText->SetValue(login);
  EXPECT_EQ(showAndPress(dialog.get(), wxID_OK), wxID_OK);
  // Each é takes two UTF-8 bytes, so 390 bytes hold exactly 195 whole characters and the cut falls
  // between two characters.
  EXPECT_EQ(std::strlen(dialog->login), 390u);
  EXPECT_EQ(wxString::FromUTF8(dialog->login), login.Left(195));
  EXPECT_EQ(wxString::FromUTF8(dialog->password), login.Left(195));
}

TEST(NewAccountDialogTest, EveryControlIsShownWhole) {
  auto dialog = openNewAccount();
  dialog->Show();
  wxYield();
  expectShownWhole(dialog.get());
  dialog->Hide();
}

// The native folder chooser is driven through GTK itself: the toolkit reads
// the chosen folder only from the chooser's own answer.
template <typename Function>
Function gtkFunction(const char* name) {
  // The symbol is looked up among the libraries already loaded; a null result, checked just below,
  // means GTK is not loaded.
  return reinterpret_cast<Function>(::dlsym(RTLD_DEFAULT, name));
}

TEST(NewAccountDialogTest, BrowseStartsInTheShownHomeFolderAndOnlyOkReplacesTheHomePath) {
  const auto currentFolder = gtkFunction<char* (*)(void*)>("gtk_file_chooser_get_current_folder");
  const auto setFolder = gtkFunction<int (*)(void*, const char*)>("gtk_file_chooser_set_current_folder");
  const auto respond = gtkFunction<void (*)(void*, int)>("gtk_dialog_response");
  const auto release = gtkFunction<void (*)(void*)>("g_free");
  ASSERT_TRUE(currentFolder && setFolder && respond && release);
  constexpr int kAccept = -3;  // GTK_RESPONSE_ACCEPT
  constexpr int kCancel = -6;  // GTK_RESPONSE_CANCEL

  namespace fs = std::filesystem;
  // There are three folders: "shown" starts as the home path, "chosen" is accepted and "other" is
  // cancelled.
  char pattern[] = "/tmp/ornix-homes-XXXXXX";
  ASSERT_TRUE(::mkdtemp(pattern));
  const fs::path base = pattern;
  fs::create_directories(base / "shown");
  fs::create_directories(base / "chosen");
  fs::create_directories(base / "other");

  auto dialog = openNewAccount(fieldToControl((base / "shown").c_str()));
  std::vector<std::string> started;
  // Shows the chooser for real; once it runs, notes its folder, moves to
  // another folder and answers.
  auto answer = [&](int response, const fs::path& moveTo) {
    // Each handler is given the chooser as it is shown. The outcome is sent through GTK's own
    // response in the queued step, not through the returned value.
    return [&, response, moveTo](wxDialog* shown) {
      auto* chooser = dynamic_cast<wxDirDialog*>(shown);
      EXPECT_TRUE(chooser);
      if (!chooser) return static_cast<int>(wxID_CANCEL);
      EXPECT_EQ(chooser->GetMessage(), "Select home path for user account");
      // Queued to run once the chooser is running. It records the folder the chooser opened in,
      // moves to the target, and waits until the chooser reports that folder, so the response
      // carries it.
      shown->CallAfter([&, shown, response, moveTo] {
        char* folder = currentFolder(shown->GetHandle());
        started.push_back(folder ? folder : "");
        // Each folder string from GTK is freed with g_free; g_free accepts null.
        release(folder);
        setFolder(shown->GetHandle(), moveTo.c_str());
        paneltest::waitUntil([&] {
          wxYield();
          char* now = currentFolder(shown->GetHandle());
          const bool moved = now && moveTo == now;
          release(now);
          return moved;
        });
        respond(shown->GetHandle(), response);
      });
      return static_cast<int>(wxID_NONE);
    };
  };
  {
    // The answers are used in order: the first Browse accepts "chosen", the second moves to
    // "other" and cancels.
    ScriptedModals modals({answer(kAccept, base / "chosen"), answer(kCancel, base / "other")});
    pressButton(dialog.get(), kBrowseNewHomePathId);
    EXPECT_EQ(dialog->homePathText->GetValue(), fieldToControl((base / "chosen").c_str()));
    pressButton(dialog.get(), kBrowseNewHomePathId);
  }
  // Both choosers opened in "shown", the folder given to the dialog, even the second one, opened
  // after the field had become "chosen".
  EXPECT_EQ(started, (std::vector<std::string>{base / "shown", base / "shown"})) << "always the shown home";
  EXPECT_EQ(dialog->homePathText->GetValue(), fieldToControl((base / "chosen").c_str()))
      << "a cancelled chooser keeps the earlier choice";
  EXPECT_EQ(showAndPress(dialog.get(), wxID_OK), wxID_OK);
  // OK hands back the accepted folder as a byte path.
  EXPECT_EQ(std::string(dialog->homePath), (base / "chosen").string());
  std::error_code error;
  // The error_code overload keeps a failed cleanup from throwing.
  fs::remove_all(base, error);
}

TEST(ChangePasswordDialogTest, ShowsTheLoginGreyAndNoPassword) {
  auto dialog = openChangePassword("ann");
  EXPECT_EQ(dialog->loginText->GetValue(), "ann");
  EXPECT_FALSE(dialog->loginText->IsEditable());
  EXPECT_EQ(dialog->loginText->GetForegroundColour(), wxTheColourDatabase->Find("GREY"));
  EXPECT_TRUE(dialog->passwordText->HasFlag(wxTE_PASSWORD));
  EXPECT_TRUE(dialog->passwordText->IsEmpty());
  EXPECT_EQ(dialog->GetName(), "Change_Acct_Pass");
  // The login is filled in when the dialog is built, before any button is pressed.
  EXPECT_STREQ(dialog->login, "ann");

  dialog->passwordText->SetValue("typed");
  EXPECT_EQ(showAndPress(dialog.get(), wxID_CANCEL), wxID_CANCEL);
  // Cancel clears newPassword even though a password was typed.
  EXPECT_STREQ(dialog->newPassword, "");

  dialog->Show();
  wxYield();
  expectShownWhole(dialog.get());
  dialog->Hide();
}

// The cases include an empty password and a non-ASCII one, whose bytes must come back as UTF-8.
TEST(ChangePasswordDialogTest, TypedPasswordBecomesAHashThatOnlyItVerifies) {
  struct Case {
    const wchar_t* typed;
    const char* bytes;
  } cases[] = {{L"n3w pass", "n3w pass"}, {L"", ""}, {L"g\u00fcltig", "g\xC3\xBCltig"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    auto dialog = openChangePassword("ann");
    dialog->passwordText->SetValue(c.typed);
    EXPECT_EQ(showAndPress(dialog.get(), wxID_OK), wxID_OK);
    EXPECT_STREQ(dialog->newPassword, c.bytes);

    // The hash is written over the buffer it reads, so newPassword is copied into a field-sized
    // buffer first and stays intact for the second hash.
    char field[kFieldSize];
    std::memcpy(field, dialog->newPassword, sizeof field);
    ASSERT_TRUE(hashAccountPassword(field));
    EXPECT_EQ(std::strlen(field), static_cast<size_t>(kPasswordHashLength));
    // The result must be only lowercase hex of the full hash length, so no typed text survives in
    // it.
    EXPECT_EQ(std::strspn(field, "0123456789abcdef"), static_cast<size_t>(kPasswordHashLength)) << "no plain text";
    EXPECT_EQ(verifyPassword(field, c.bytes, static_cast<int>(std::strlen(c.bytes))), 1);
    EXPECT_EQ(verifyPassword(field, "other", 5), 0) << "a mismatching password is refused";

    char again[kFieldSize];
    std::memcpy(again, dialog->newPassword, sizeof again);
    ASSERT_TRUE(hashAccountPassword(again));
    // Two hashes of the same password must differ, because each one gets a new salt.
    EXPECT_STRNE(field, again) << "every hash gets a new salt";
  }
}

}  // namespace
}  // namespace ornix

// Runs the tests with a GUI, as the dialogs need a display.
int main(int argc, char** argv) { return paneltest::testMain(argc, argv, {.gui = true}); }
