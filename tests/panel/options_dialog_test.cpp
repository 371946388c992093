// The server options dialog on a real (virtual) display: its controls follow
// the record, Save stores exactly five values, Cancel none.
#define ORNIX_PANEL_TEST_GUI
#include "panel/options_dialog.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/dirdlg.h>
#include <wx/msgdlg.h>
#include <wx/notebook.h>
#include <wx/panel.h>
#include <wx/radiobut.h>
#include <wx/spinctrl.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

#include "panel/control_text.h"
#include "panel/settings_writer.h"
#include "panel_test_support.h"
#include "platform/system.h"

namespace ornix {
namespace {

using paneltest::ScriptedModals;

// A click as the toolkit delivers it: from the control, travelling up to the dialog.
void click(wxWindow* control, wxEventType type, int checked = 0) {
  // The event carries the control's id and its object, and is processed from the control, so it
  // travels up to handlers bound on the dialog.
  wxCommandEvent event(type, control->GetId());
  event.SetEventObject(control);
  // For check boxes the int carries the new state, 1 or 0.
  event.SetInt(checked);
  control->ProcessWindowEvent(event);
}

void tick(wxCheckBox* box, bool on) {
  // SetValue raises no event, so the click sends the one the dialog's handler reacts to.
  box->SetValue(on);
  click(box, wxEVT_CHECKBOX, on ? 1 : 0);
}

class OptionsDialogTest : public testing::Test {
 protected:
  void SetUp() override {
    initSettingsRecord(&record_);
    // A folder the server could write to: Save checks it while logging is on.
    std::snprintf(record_.logFolder, sizeof record_.logFolder, "%s", logFolder().c_str());
    // Values the dialog never shows, set away from their defaults, so the tests can see that Save
    // leaves them alone.
    std::strcpy(record_.carriedTextA, "carried");
    record_.carriedPortB = 8443;
  }

  static std::string logFolder() { return plat::programFolder() + "server-logs"; }

  std::unique_ptr<ServerOptionsDialog> open() {
    return std::make_unique<ServerOptionsDialog>(nullptr, &record_, wxID_ANY, "Configure server options",
                                                 wxDefaultPosition, wxSize(360, 360), wxCAPTION, "Config_Server");
  }

  static wxButton* button(wxDialog* dialog, int id) { return wxDynamicCast(dialog->FindWindow(id), wxButton); }

  // The six controls that follow the logging check box.
  static std::vector<wxWindow*> logControls(ServerOptionsDialog* d) {
    return {d->pathLabel, d->pathField, d->browseButton, d->rollOverCheckBox, d->rollOverSize, d->bytesLabel};
  }

  // Runs the dialog modally and presses the button with id once the loop runs.
  static int showAndPress(ServerOptionsDialog* dialog, int id) {
    // Queued so it runs only once ShowModal's loop is running; ShowModal then returns the id the
    // pressed button ends it with.
    dialog->CallAfter([dialog, id] { click(button(dialog, id), wxEVT_BUTTON); });
    return dialog->ShowModal();
  }

  SettingsRecord record_;
};

TEST_F(OptionsDialogTest, ControlsFollowTheRecord) {
  struct Case {
    uint32_t startMode, logOn, rollOverOn, rollOverSize;
    const char* folder;
    bool automatic, logging, rollOver;
    int spin;
    const wchar_t* shown;
  } cases[] = {
      {1, 1, 1, 0x200000, "/srv/ornix/logs", true, true, true, 2097152, L"/srv/ornix/logs"},
      {0, 0, 0, 0, "/x", false, false, false, 0, L"/x"},
      // Only 1 counts as on; sizes beyond the control show as its maximum.
      {7, 2, 2, 0xFFFFFFFF, "/tmp/\xC3\xA9t\xC3\xA9", false, false, false, 2147483647, L"/tmp/\u00e9t\u00e9"},
  };
  for (const Case& c : cases) {
    record_.startMode = c.startMode;
    record_.logOn = c.logOn;
    record_.rollOverOn = c.rollOverOn;
    record_.rollOverSize = c.rollOverSize;
    // UTF-8 bytes in the record show as the matching characters in the field.
    std::strcpy(record_.logFolder, c.folder);
    auto dialog = open();
    SCOPED_TRACE(c.folder);
    EXPECT_EQ(dialog->automaticRadio->GetValue(), c.automatic);
    EXPECT_EQ(dialog->manualRadio->GetValue(), !c.automatic);
    EXPECT_EQ(dialog->logCheckBox->GetValue(), c.logging);
    for (wxWindow* control : logControls(dialog.get())) EXPECT_EQ(control->IsEnabled(), c.logging);
    EXPECT_EQ(dialog->rollOverCheckBox->GetValue(), c.rollOver);
    EXPECT_EQ(dialog->rollOverSize->GetValue(), c.spin);
    EXPECT_EQ(dialog->pathField->GetValue(), wxString(c.shown));
    // The field is read-only; the folder changes through Browse or through code.
    EXPECT_FALSE(dialog->pathField->IsEditable());
    EXPECT_EQ(dialog->notebook->GetPageCount(), 2u);
    EXPECT_EQ(dialog->notebook->GetPageText(0), "Automatic startup");
    EXPECT_EQ(dialog->notebook->GetPageText(1), "Server log");
  }
}

TEST_F(OptionsDialogTest, LoggingCheckBoxEnablesAndDisablesTheSixLogControls) {
  record_.logOn = 0;
  auto dialog = open();
  for (wxWindow* control : logControls(dialog.get())) EXPECT_FALSE(control->IsEnabled());
  tick(dialog->logCheckBox, true);
  for (wxWindow* control : logControls(dialog.get())) EXPECT_TRUE(control->IsEnabled());
  // The roll-over box leaves the size alone.
  tick(dialog->rollOverCheckBox, false);
  EXPECT_TRUE(dialog->rollOverSize->IsEnabled());
  tick(dialog->logCheckBox, false);
  for (wxWindow* control : logControls(dialog.get())) EXPECT_FALSE(control->IsEnabled());
}

TEST_F(OptionsDialogTest, SaveStoresTheFiveValuesAndNothingElse) {
  auto dialog = open();
  dialog->automaticRadio->SetValue(true);
  // Logging is turned off, so Save does not check the new folder on disk.
  tick(dialog->logCheckBox, false);
  dialog->pathField->SetValue(L"/var/log/ornix-\u00e9");
  tick(dialog->rollOverCheckBox, false);
  dialog->rollOverSize->SetValue(4194304);

  // Copied before Save; only the five shown values are then changed in the copy, and the whole
  // record must match it.
  SettingsRecord expected = record_;
  EXPECT_EQ(showAndPress(dialog.get(), wxID_SAVE), wxID_OK);
  expected.startMode = 1;
  expected.logOn = 0;
  // The é in the field is stored as its two UTF-8 bytes.
  std::strcpy(expected.logFolder, "/var/log/ornix-\xC3\xA9");
  expected.rollOverOn = 0;
  expected.rollOverSize = 4194304;
  paneltest::expectSameSettings(record_, expected);
  EXPECT_STREQ(record_.logFolder, "/var/log/ornix-\xC3\xA9");
  EXPECT_STREQ(record_.carriedTextA, "carried");
  EXPECT_EQ(record_.carriedPortB, 8443u);
}

TEST_F(OptionsDialogTest, SaveWithManualRadioStoresStartModeZero) {
  record_.startMode = 1;
  auto dialog = open();
  dialog->manualRadio->SetValue(true);
  EXPECT_EQ(showAndPress(dialog.get(), wxID_SAVE), wxID_OK);
  EXPECT_EQ(record_.startMode, 0u);
  // The default size from initSettingsRecord comes back unchanged through the spin control.
  EXPECT_EQ(record_.rollOverSize, 0x200000u) << "saved as shown";
}

TEST_F(OptionsDialogTest, CancelAfterChangingEveryControlChangesNothing) {
  const SettingsRecord before = record_;
  auto dialog = open();
  dialog->automaticRadio->SetValue(true);
  tick(dialog->logCheckBox, false);
  dialog->pathField->SetValue("/elsewhere");
  tick(dialog->rollOverCheckBox, false);
  dialog->rollOverSize->SetValue(12);
  // Every control was changed above, yet after Cancel the record matches the copy taken before
  // opening.
  EXPECT_EQ(showAndPress(dialog.get(), wxID_CANCEL), wxID_CANCEL);
  paneltest::expectSameSettings(record_, before);
}

TEST_F(OptionsDialogTest, LongFolderIsCutToTheFieldOnACharacterBoundary) {
  record_.logOn = 0;  // no log, so no folder to check: only the cut counts here
  auto dialog = open();
  // "/" and 200 two-byte characters: 401 bytes, and byte 390 falls inside one.
  wxString folder = "/";
  for (int i = 0; i < 200; ++i) folder += L"\u00e9";
  dialog->pathField->SetValue(folder);
  EXPECT_EQ(showAndPress(dialog.get(), wxID_SAVE), wxID_OK);
  EXPECT_EQ(std::strlen(record_.logFolder), 389u);
  // Keeping the 195th é would need bytes 390 and 391, so the cut stops after 194 of them: 1 + 2 ×
  // 194 = 389 bytes, the slash plus 194 é.
  EXPECT_EQ(wxString::FromUTF8(record_.logFolder), folder.Left(195));
}

TEST_F(OptionsDialogTest, FolderThatWouldSplitTheFileIsRefusedWithAMessage) {
  const SettingsRecord before = record_;
  auto dialog = open();
  dialog->automaticRadio->SetValue(true);
  // A newline in the folder would split the settings line it is written on.
  dialog->pathField->SetValue("/tmp/two\nlines");
  wxString message;
  {
    ScriptedModals modals({[&](wxDialog* shown) {
      auto* box = dynamic_cast<wxMessageDialog*>(shown);
      EXPECT_TRUE(box);
      if (box) message = box->GetMessage();
      return wxID_OK;
    }});
    // A plain click, not showAndPress, since the message box is the only modal expected here.
    click(button(dialog.get(), wxID_SAVE), wxEVT_BUTTON);
  }
  EXPECT_TRUE(message.Contains("log folder")) << message.utf8_str().data();
  // The refused Save leaves the record untouched.
  paneltest::expectSameSettings(record_, before);
}

TEST_F(OptionsDialogTest, UntouchedFolderKeepsItsBytesEvenWhenNotUtf8) {
  // \xE9 on its own is not UTF-8; per the field-to-control test below, such bytes are shown as
  // Latin-1.
  const std::string latin1 = logFolder() + "/\xE9t\xE9";
  std::strcpy(record_.logFolder, latin1.c_str());
  auto dialog = open();
  EXPECT_EQ(dialog->pathField->GetValue(), fieldToControl(logFolder().c_str()) + wxString(L"/\u00e9t\u00e9"));
  EXPECT_EQ(showAndPress(dialog.get(), wxID_SAVE), wxID_OK);
  // The field was never edited, so Save stores the original bytes rather than a UTF-8 form of what
  // was shown.
  EXPECT_STREQ(record_.logFolder, latin1.c_str());
}

TEST_F(OptionsDialogTest, ALogFolderTheServerCouldNotWriteToIsRefusedSayingWhy) {
  const std::string program = plat::programFolder();
  paneltest::writeFile(program + "plain-file", "x");
  const struct {
    std::string folder;
    bool logging;
    const char* refusal;  // nullptr: saved
  } cases[] = {
      // The create's own ENOENT, told as what it means there.
      {"/proc", true, "no file can be made in /proc: its file system does not make new files"},
      {program + "plain-file/logs", true, "plain-file is not a folder"},
      {program + "new/deeper/logs", true, nullptr},  // the server makes the missing levels
      {"/proc", false, nullptr},                     // no log: nothing to write
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder + (c.logging ? " logging" : " not logging"));
    // Each case starts from a default record, so the previous case's save cannot carry over.
    initSettingsRecord(&record_);
    const SettingsRecord before = record_;
    auto dialog = open();
    dialog->pathField->SetValue(fieldToControl(c.folder.c_str()));
    // Logging must be on for the folder to be checked; the last case ticks it off.
    tick(dialog->logCheckBox, c.logging);
    if (c.refusal) {
      wxString message;
      {
        ScriptedModals modals({[&](wxDialog* shown) {
          if (auto* box = dynamic_cast<wxMessageDialog*>(shown)) message = box->GetMessage();
          return wxID_OK;
        }});
        click(button(dialog.get(), wxID_SAVE), wxEVT_BUTTON);
      }
      EXPECT_TRUE(message.Contains("could not write its log")) << message.utf8_str().data();
      EXPECT_TRUE(message.Contains(c.refusal)) << message.utf8_str().data();
      paneltest::expectSameSettings(record_, before);
    } else {
      EXPECT_EQ(showAndPress(dialog.get(), wxID_SAVE), wxID_OK);
      // The folder is stored exactly as entered.
      EXPECT_STREQ(record_.logFolder, c.folder.c_str());
    }
  }
  // The check leaves nothing behind.
  for (const auto& entry : std::filesystem::directory_iterator(program))
    EXPECT_EQ(entry.path().filename().string().find(".ornixd-log-check"), std::string::npos);
  // The missing levels of new/deeper/logs are not made by the check, only by the server later.
  EXPECT_FALSE(std::filesystem::exists(program + "new"));
  std::filesystem::remove(program + "plain-file");
}

// The native folder chooser is driven through GTK itself: the toolkit reads
// the chosen folder only from the chooser's own answer.
template <typename Function>
Function gtkFunction(const char* name) {
  // The functions are looked up among libraries already loaded in the process; a missing one comes
  // back null, which the test asserts against.
  return reinterpret_cast<Function>(::dlsym(RTLD_DEFAULT, name));
}

TEST_F(OptionsDialogTest, BrowseStartsInTheProgramsLogsFolderAndOnlyOkReplacesTheField) {
  const auto currentFolder = gtkFunction<char* (*)(void*)>("gtk_file_chooser_get_current_folder");
  const auto respond = gtkFunction<void (*)(void*, int)>("gtk_dialog_response");
  const auto release = gtkFunction<void (*)(void*)>("g_free");
  ASSERT_TRUE(currentFolder && respond && release);
  constexpr int kAccept = -3;  // GTK_RESPONSE_ACCEPT

  constexpr int kCancel = -6;  // GTK_RESPONSE_CANCEL

  const std::string logs = plat::programFolder() + "logs";
  // The logs folder must exist for the chooser to start in it.
  std::filesystem::create_directory(logs);
  auto dialog = open();
  std::vector<std::string> started;
  // Shows the chooser for real; once it runs, notes its folder and answers.
  auto answerWith = [&](int response) {
    // The script returns wxID_NONE and lets the real chooser run; the queued call inside its loop
    // reads the folder it opened in, frees that string with g_free and answers through GTK.
    return [&, response](wxDialog* shown) {
      auto* chooser = dynamic_cast<wxDirDialog*>(shown);
      EXPECT_TRUE(chooser);
      if (!chooser) return static_cast<int>(wxID_CANCEL);
      EXPECT_EQ(chooser->GetMessage(), "Select folder to save log file");
      shown->CallAfter([&, shown, response] {
        char* folder = currentFolder(shown->GetHandle());
        started.push_back(folder ? folder : "");
        release(folder);
        respond(shown->GetHandle(), response);
      });
      return static_cast<int>(wxID_NONE);
    };
  };
  {
    ScriptedModals modals({answerWith(kCancel), answerWith(kAccept)});
    click(dialog->browseButton, wxEVT_BUTTON);
    // Cancel leaves the field showing the server-logs folder from SetUp.
    EXPECT_EQ(dialog->pathField->GetValue(), logFolder()) << "Cancel keeps the field";
    click(dialog->browseButton, wxEVT_BUTTON);
  }
  // Both times the chooser opened in the program's logs folder, although the field showed
  // server-logs.
  EXPECT_EQ(started, (std::vector<std::string>{logs, logs})) << "whatever the field shows";
  // Only the accepted answer replaced the field.
  EXPECT_EQ(dialog->pathField->GetValue(), fieldToControl(logs.c_str()));
}

TEST_F(OptionsDialogTest, EveryControlIsShownWhole) {
  auto dialog = open();
  dialog->Show();
  for (size_t page = 0; page < dialog->notebook->GetPageCount(); ++page) {
    // Each page is selected and events are run so its controls are laid out before they are
    // measured.
    dialog->notebook->SetSelection(page);
    wxYield();
    wxWindow* panel = dialog->notebook->GetPage(page);
    const wxRect area(panel->GetClientSize());
    for (wxWindow* child : panel->GetChildren()) {
      // Every control lies inside its page and is at least as wide as its best size, so no label
      // is cut.
      EXPECT_TRUE(area.Contains(child->GetRect())) << "clipped: " << child->GetLabel().utf8_str().data();
      EXPECT_GE(child->GetSize().x, child->GetBestSize().x) << child->GetLabel().utf8_str().data();
    }
  }
  dialog->Hide();
}

TEST(ControlTextTest, FieldsAndControlsConvertAsUtf8) {
  EXPECT_EQ(fieldToControl(""), wxString());
  EXPECT_EQ(fieldToControl(nullptr), wxString());
  EXPECT_EQ(fieldToControl("/a/\xC3\xA9"), wxString(L"/a/\u00e9"));
  // Bytes that are not UTF-8 show as Latin-1 rather than being dropped.
  EXPECT_EQ(fieldToControl("/a/\xE9"), wxString(L"/a/\u00e9")) << "not UTF-8: shown as Latin-1";

  // Six bytes leave room for five bytes of text and the terminator.
  char field[6];
  struct Case {
    const wchar_t* text;
    const char* stored;
  } cases[] = {
      {L"abc", "abc"},
      {L"abcdef", "abcde"},               // cut to five bytes
      {L"ab\u00e9\u00e9", "ab\xC3\xA9"},  // the second é would be split
      {L"a\u20ac\u20ac", "a\xE2\x82\xAC"},
      {L"", ""},
  };
  for (const Case& c : cases) {
    controlToField(wxString(c.text), field);
    EXPECT_STREQ(field, c.stored);
  }
}

}  // namespace
}  // namespace ornix

int main(int argc, char** argv) { return paneltest::testMain(argc, argv, {.relocate = true, .gui = true}); }
