// The main window against a fake ornixd beside it: state line and buttons,
// Start and Stop, Configure Server with its writes and restart prompt, and
// the two ways of closing.
#define ORNIX_PANEL_TEST_GUI
#include "panel/main_window.h"

#include <signal.h>
#include <sys/stat.h>

#include <wx/button.h>
#include <wx/evtloop.h>
#include <wx/msgdlg.h>
#include <wx/radiobut.h>
#include <wx/stattext.h>
#include <wx/timer.h>
#include <wx/wizard.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>

#include "panel/options_dialog.h"
#include "panel/service_control.h"
#include "panel/settings_writer.h"
#include "panel_test_support.h"
#include "platform/service_manager.h"

namespace ornix {
namespace {

namespace fs = std::filesystem;
namespace scm = plat::scm;
using paneltest::ScriptedModals;

// Presses the button with this id inside the window through the shared test helper.
void press(wxWindow* window, int id) { paneltest::pressButton(window, id); }

class MainWindowTest : public testing::Test {
 protected:
  // The test program runs relocated beside the server program, so the panel and the tests must
  // agree on that folder.
  void SetUp() override { ASSERT_EQ(plat::programFolder(), paneltest::programFolder()); }

  void TearDown() override {
    // Destroy only queues the window for deletion; ProcessIdle carries it out before the next test
    // opens another.
    if (window_) {
      window_->Destroy();
      wxTheApp->ProcessIdle();
    }
    // A server still running, or installed but not yet reported stopped, is stopped so no test
    // leaves it behind.
    if (isServerRunning() == 1 || (isServerInstalled() == 1 && isServerStopped() == 0)) {
      requestServerStop();
      waitForServerStopped(5000);
    }
    // The service and both settings files are removed, so every test starts with no service and no
    // settings beside the program.
    if (auto manager = scm::openManager(scm::kManagerConnect))
      if (auto service = scm::openService(manager.get(), kServerServiceName, scm::kServiceDelete))
        scm::deleteService(service.get());
    for (const char* name : {"ornixd.cfg", "ornixd.cfg.bak"}) fs::remove(paneltest::programFolder() + name);
  }

  // Registers the fake server as the service with the given start type; its path is the one the
  // panel itself uses.
  static void install(uint32_t startType) {
    auto manager = scm::openManager(scm::kManagerConnect | scm::kManagerCreateService);
    ASSERT_TRUE(manager);
    ASSERT_TRUE(scm::createService(manager.get(), kServerServiceName, "Ornix Velmora Service",
                                   scm::kServiceQueryStatus, startType, serverProgramPath()));
  }

  static void startServer() {
    // A return of 0 means the request was accepted; the test then waits up to 10 seconds for the
    // running state.
    ASSERT_EQ(requestServerStart(), 0);
    ASSERT_TRUE(waitForServerRunning(10000));
  }

  // The service's process id tells two server runs apart, which is how the restart test sees that
  // a restart really happened.
  static uint32_t serverProcess() {
    scm::ServiceStatus status;
    auto manager = scm::openManager(scm::kManagerConnect);
    auto service = scm::openService(manager.get(), kServerServiceName, scm::kServiceQueryStatus);
    EXPECT_TRUE(service && scm::queryServiceStatus(service.get(), &status));
    return status.processId;
  }

  // Created at 480 by 480, the size one test checks stays unchanged after opening.
  ControlPanelDialog* open() {
    window_ = new ControlPanelDialog(nullptr, wxID_ANY, "Ornix Velmora control panel", wxDefaultPosition,
                                     wxSize(480, 480), wxCAPTION | wxCLOSE_BOX, "OrnixVelmora");
    return window_;
  }

  // The start button is enabled only while stopped and the stop button only while running.
  void expectShowsRunning(bool running) {
    EXPECT_EQ(window_->statusText->GetLabel(), running ? kStatusRunning : kStatusStopped);
    EXPECT_EQ(window_->startButton->IsEnabled(), !running);
    EXPECT_EQ(window_->stopButton->IsEnabled(), running);
  }

  // Answers the options dialog: picks the start type and presses Save.
  static ScriptedModals::Answer saveOptions(bool automatic) {
    // Any other dialog fails the test and is cancelled, so a wrong dialog cannot leave the script
    // waiting.
    return [automatic](wxDialog* shown) {
      auto* options = dynamic_cast<ServerOptionsDialog*>(shown);
      EXPECT_TRUE(options);
      if (!options) return static_cast<int>(wxID_CANCEL);
      (automatic ? options->automaticRadio : options->manualRadio)->SetValue(true);
      press(options, wxID_SAVE);
      return static_cast<int>(wxID_OK);
    };
  }

  ControlPanelDialog* window_ = nullptr;
};

TEST_F(MainWindowTest, ReadsTheSettingsBesideTheProgram) {
  const std::string folder = paneltest::programFolder();
  // Written in binary so the CRLF line ends reach the file unchanged.
  std::ofstream(folder + "ornixd.cfg", std::ios::binary)
      << "FTPSERVSCPCONF+!~*#$\r\n1\r\n0\r\n\r\n\r\n\r\n\r\n80\r\n"
         "\r\n0\r\n\r\n0\r\n\r\n8080\r\n0\r\n\r\n\r\n0\r\n1\r\n400000\r\n";
  open();
  EXPECT_STREQ(window_->settingsPath, (folder + "ornixd.cfg").c_str());
  EXPECT_STREQ(window_->manualPath, (folder + "htmldoc/usermanual/index.htm").c_str());
  // The expected values are those the panel derives from the lines just written.
  EXPECT_EQ(window_->settings.logOn, 0u);
  EXPECT_EQ(window_->settings.rollOverSize, 4194304u);
  EXPECT_STREQ(window_->settings.logFolder, (folder + "logs").c_str()) << "an empty folder becomes logs";
}

TEST_F(MainWindowTest, WithoutServiceTheServerShowsStopped) {
  open();
  expectShowsRunning(false);
  // Opening does not resize the window.
  EXPECT_EQ(window_->GetSize(), wxSize(480, 480));
  EXPECT_TRUE(window_->GetIcon().IsOk()) << "the built-in icon";
}

TEST_F(MainWindowTest, RunningServerShowsRunning) {
  install(scm::kServiceDemandStart);
  startServer();
  open();
  expectShowsRunning(true);
}

TEST_F(MainWindowTest, StartAndStopButtonsWaitForTheServerAndShowIt) {
  install(scm::kServiceDemandStart);
  open();
  expectShowsRunning(false);
  // Both presses must block until the server reaches the new state, since the checks follow at
  // once.
  press(window_, kStartServerId);
  EXPECT_EQ(isServerRunning(), 1);
  expectShowsRunning(true);
  press(window_, kStopServerId);
  EXPECT_EQ(isServerStopped(), 1);
  expectShowsRunning(false);
}

// Runs the window's events (its timers included) until done holds or limitMs pass.
bool runEventsUntil(const std::function<bool()>& done, int limitMs) {
  // The deadline is measured on the steady clock so changes to the wall clock cannot shorten or
  // stretch it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  // Makes sure an event loop is active, so GetActive below never returns null while the test has
  // no running loop.
  wxEventLoopGuarantor loop;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // All event categories are yielded, timers included, so the window's own polling timer can
    // fire.
    wxEventLoopBase::GetActive()->YieldFor(wxEVT_CATEGORY_ALL);
    wxMilliSleep(20);
  }
  return true;
}

TEST_F(MainWindowTest, TheStatusFollowsAServerStartedOrKilledByOtherMeans) {
  install(scm::kServiceDemandStart);
  open();
  expectShowsRunning(false);

  // Started elsewhere: the window shows it as soon as it gains the focus.
  startServer();
  // Activation is the refresh point: the window reads the server state again when it gains the
  // focus.
  wxActivateEvent focus(wxEVT_ACTIVATE, true, window_->GetId());
  window_->ProcessWindowEvent(focus);
  expectShowsRunning(true);

  // Killed: the window notices by itself, without a click, within 3 seconds.
  ASSERT_EQ(::kill(static_cast<pid_t>(serverProcess()), SIGKILL), 0);
  const auto killed = std::chrono::steady_clock::now();
  EXPECT_TRUE(runEventsUntil([&] { return window_->statusText->GetLabel() == kStatusStopped; }, 5000));
  // Waiting up to 5 seconds lets a slow run fail on this 3-second check rather than hang.
  EXPECT_LT(std::chrono::steady_clock::now() - killed, std::chrono::seconds(3));
  expectShowsRunning(false);
}

// Answers a message box, noting its text.
ScriptedModals::Answer noteMessage(std::string* text) {
  // Notes the message text and closes the box with OK.
  return [text](wxDialog* shown) {
    auto* box = dynamic_cast<wxMessageDialog*>(shown);
    EXPECT_TRUE(box);
    if (box) *text = box->GetMessage().utf8_str().data();
    return static_cast<int>(wxID_OK);
  };
}

TEST_F(MainWindowTest, StartWithoutServiceSaysSoAtOnceAndHowToInstall) {
  open();
  std::string said;
  const auto started = std::chrono::steady_clock::now();
  {
    // The scripted answers hold only while modals exists; leaving the block checks that the script
    // was used up.
    ScriptedModals modals({noteMessage(&said)});
    press(window_, kStartServerId);
  }
  // With no service installed the start must fail at once rather than wait for a service that
  // never runs.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << "no wait for a missing service";
  EXPECT_NE(said.find("not installed"), std::string::npos) << said;
  // The message names the server program with the -installman argument.
  EXPECT_NE(said.find(serverProgramPath() + " -installman"), std::string::npos) << said;
  expectShowsRunning(false);
}

TEST_F(MainWindowTest, AStartThatFailsIsToldWithTheLogFile) {
  install(scm::kServiceDemandStart);
  ::setenv(paneltest::kFakeModeEnv, "fail", 1);
  open();
  window_->settings.logOn = 1;
  std::snprintf(window_->settings.logFolder, sizeof window_->settings.logFolder, "%s", "/var/log/velmora");
  std::string said;
  bool sawRunning = false;
  const auto started = std::chrono::steady_clock::now();
  {
    ScriptedModals modals({noteMessage(&said)});
    // Watches the state while the panel waits: it keeps handling events meanwhile.
    wxTimer watch;
    watch.Bind(wxEVT_TIMER, [&](wxTimerEvent&) { sawRunning = sawRunning || isServerRunning() == 1; });
    watch.Start(20);
    press(window_, kStartServerId);
  }
  ::unsetenv(paneltest::kFakeModeEnv);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10)) << "a failed start ends the wait";
  EXPECT_FALSE(sawRunning) << "a server that never ran never read as running";
  EXPECT_NE(said.find("could not be started"), std::string::npos) << said;
  // With logging on, the message names ornixd.log inside the configured log folder.
  EXPECT_NE(said.find("/var/log/velmora/ornixd.log"), std::string::npos) << said;
  expectShowsRunning(false);
  // Configure is among the buttons disabled during the wait, and must be enabled again.
  EXPECT_TRUE(window_->FindWindow(kConfigureServerId)->IsEnabled()) << "the buttons are back after the wait";
}

TEST_F(MainWindowTest, AFailedStartNamesTheLogOnlyWhenThisStartWroteToIt) {
  install(scm::kServiceDemandStart);
  const std::string folder = paneltest::programFolder();
  const std::string log = folder + "logs/ornixd.log";
  const std::string program = serverProgramPath();
  const std::string aside = program + ".aside";
  fs::create_directory(folder + "logs");
  // Each case fixes whether the log gains a line during this start and whether the program can run
  // at all, and the text the message must then contain.
  const struct {
    const char* what;
    bool serverWrites;    // a line reaches the log while the panel waits
    bool notExecutable;   // the program cannot be run at all
    const char* told;
  } cases[] = {
      {"an older failure in the log", false, false, "It ended before it wrote to its log file " },
      {"a line of this start", true, false, "Its log file "},
      {"a program that cannot run", false, true, "could not be run: Permission denied."},
  };
  open();
  window_->settings.logOn = 1;
  std::snprintf(window_->settings.logFolder, sizeof window_->settings.logFolder, "%slogs", folder.c_str());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The log holds one older error before each start, so a line seen only then must not count as
    // this start's reason.
    paneltest::writeFile(log, "1/2/2026 3:4:5 ERROR:an unrelated failure of an earlier run\r\n");
    ::setenv(paneltest::kFakeModeEnv, "fail", 1);
    // The program is swapped for a script without execute permission, kept aside to be restored
    // after the press.
    if (c.notExecutable) {
      ASSERT_EQ(std::rename(program.c_str(), aside.c_str()), 0);
      paneltest::writeFile(program, "#!/bin/sh\n");
      ::chmod(program.c_str(), 0644);
    }
    std::string said;
    {
      ScriptedModals modals({noteMessage(&said)});
      wxTimer writer;  // plays the server's log line while the panel waits
      writer.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
        std::ofstream(log, std::ios::app) << "1/2/2026 3:4:6 ERROR:this start's reason\r\n";
      });
      // 50 milliseconds after the press, while the panel waits, the log gains a line; only then
      // may the message say the log tells why.
      if (c.serverWrites) writer.StartOnce(50);
      press(window_, kStartServerId);
    }
    ::unsetenv(paneltest::kFakeModeEnv);
    if (c.notExecutable) {
      std::remove(program.c_str());
      ASSERT_EQ(std::rename(aside.c_str(), program.c_str()), 0);
    }
    EXPECT_NE(said.find("The server could not be started"), std::string::npos) << said;
    EXPECT_NE(said.find(c.told), std::string::npos) << said;
    // "tells why" must appear exactly when this start wrote to the log.
    EXPECT_EQ(said.find("tells why") != std::string::npos, c.serverWrites) << said;
    if (c.notExecutable) {
      EXPECT_NE(said.find("the program " + program), std::string::npos) << said;
    }
    expectShowsRunning(false);
  }
  // The logs folder was made by this test and is removed with its contents.
  fs::remove_all(folder + "logs");
}

TEST_F(MainWindowTest, ConfigureCancelWritesNothingAndKeepsTheStartType) {
  // An automatic service, so the dialog should open with the automatic radio set.
  install(scm::kServiceAutoStart);
  open();
  bool shownAutomatic = false;
  {
    ScriptedModals modals({[&](wxDialog* shown) {
      auto* options = dynamic_cast<ServerOptionsDialog*>(shown);
      EXPECT_TRUE(options);
      if (options) {
        shownAutomatic = options->automaticRadio->GetValue();
        // The choice changed to manual must be dropped by Cancel.
        options->manualRadio->SetValue(true);
      }
      return static_cast<int>(wxID_CANCEL);
    }});
    press(window_, kConfigureServerId);
    EXPECT_EQ(modals.titles, std::vector<std::string>{"Configure server options"});
  }
  EXPECT_TRUE(shownAutomatic) << "the dialog shows the service's start type";
  // The record still holds the automatic start mode, the service is unchanged and no settings file
  // was written.
  EXPECT_EQ(window_->settings.startMode, 1u);
  EXPECT_EQ(isAutoStart(), 1);
  EXPECT_FALSE(fs::exists(window_->settingsPath));
}

TEST_F(MainWindowTest, ConfigureSaveWithServerStoppedSetsStartTypeAndWritesWithoutPrompt) {
  install(scm::kServiceDemandStart);
  open();
  {
    // Only the options dialog is scripted; with the server stopped, Save must write and set the
    // start type with no further dialog.
    ScriptedModals modals({saveOptions(true)});  // a restart prompt would be unexpected
    press(window_, kConfigureServerId);
  }
  EXPECT_EQ(isAutoStart(), 1);
  SettingsRecord written;
  initSettingsRecord(&written);
  // The file read back must match the window's record field by field.
  readSettingsFile(window_->settingsPath, &written);
  paneltest::expectSameSettings(written, window_->settings);
  EXPECT_EQ(written.startMode, 1u);

  {
    ScriptedModals modals({saveOptions(false)});
    press(window_, kConfigureServerId);
  }
  EXPECT_EQ(isAutoStart(), 0);
  // The second Save found the first file in place and kept it as a .bak copy.
  EXPECT_TRUE(fs::exists(std::string(window_->settingsPath) + ".bak"));
}

TEST_F(MainWindowTest, ConfigureSaveWithServerRunningOffersARestart) {
  install(scm::kServiceDemandStart);
  startServer();
  open();
  const uint32_t first = serverProcess();

  std::string prompt;
  // Builds an answer that notes a message box's text and returns the given button; the options
  // dialog comes first in each script.
  auto answerPrompt = [&](int answer) {
    return [&prompt, answer](wxDialog* shown) {
      if (auto* box = dynamic_cast<wxMessageDialog*>(shown)) prompt = box->GetMessage().utf8_str().data();
      return answer;
    };
  };
  {
    ScriptedModals modals({saveOptions(false), answerPrompt(wxID_NO)});
    press(window_, kConfigureServerId);
    // The second modal shown is the restart prompt.
    EXPECT_EQ(modals.titles[1], "Ornix Velmora restart");
  }
  EXPECT_EQ(prompt,
            "Ornix Velmora service must be restarted for the new settings to take effect. "
            "Do you want to restart Ornix Velmora now?");
  // The same process id means No left the running server untouched.
  EXPECT_EQ(serverProcess(), first) << "No leaves the server alone";

  {
    ScriptedModals modals({saveOptions(false), answerPrompt(wxID_YES)});
    press(window_, kConfigureServerId);
  }
  EXPECT_EQ(isServerRunning(), 1);
  // A new process id means Yes stopped the server and started it again.
  EXPECT_NE(serverProcess(), first) << "Yes stopped and started it";
  expectShowsRunning(true);
}

TEST_F(MainWindowTest, ManageAccountsRunsTheSetupWizard) {
  open();
  const std::string config = paneltest::programFolder() + "ornixd.fsi";
  // No account file is present, so its existence afterwards shows that Finish wrote it.
  std::remove(config.c_str());
  for (int result : {int{wxID_CANCEL}, int{wxID_OK}}) {
    ScriptedModals modals({[&](wxDialog* shown) {
      EXPECT_NE(dynamic_cast<wxWizard*>(shown), nullptr);
      // The wizard is parented to the main window.
      EXPECT_EQ(shown->GetParent(), window_);
      return result;
    }});
    press(window_, kManageAccountsId);
    EXPECT_EQ(modals.titles, std::vector<std::string>{"Velmora Account Setup"});
    // The wizard is destroyed here, before the file check and before the next round opens another.
    wxTheApp->ProcessIdle();  // the wizard is destroyed here
    // Cancel writes nothing; Finish writes the file (server stopped: no restart prompt).
    EXPECT_EQ(std::filesystem::exists(config), result == wxID_OK);
  }
  std::remove(config.c_str());
}

TEST_F(MainWindowTest, CloseBoxAndCloseButtonBothEndTheWindow) {
  // Each round opens a fresh window; one ends through Close, the other through the Close button.
  for (bool closeBox : {true, false}) {
    open();
    bool destroyed = false;
    window_->Bind(wxEVT_DESTROY, [&](wxWindowDestroyEvent& event) {
      // Only the window's own destroy counts, not one of its children.
      if (event.GetEventObject() == window_) destroyed = true;
      event.Skip();
    });
    if (closeBox)
      window_->Close();  // what the title bar's close box sends
    else
      press(window_, wxID_CLOSE);
    wxTheApp->ProcessIdle();  // deferred destruction happens here
    EXPECT_TRUE(destroyed) << (closeBox ? "close box" : "Close button");
    // Cleared so TearDown does not destroy a window that is already gone.
    if (destroyed) window_ = nullptr;
  }
}

TEST_F(MainWindowTest, HelpOpensTheManualBesideTheProgram) {
  const std::string bin = paneltest::programFolder() + "bin";
  fs::create_directory(bin);
  // A link named xdg-open to this test program is put first on PATH, so the panel's Help launches
  // the test program instead of a browser.
  fs::create_symlink(plat::programPath(), bin + "/xdg-open");
  const std::string savedPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (bin + ":" + savedPath).c_str(), 1);
  open();
  press(window_, wxID_HELP);
  ::setenv("PATH", savedPath.c_str(), 1);
  const std::string opened = paneltest::programFolder() + "opened";
  // The launched program runs on its own, so the test waits for it to write its record.
  ASSERT_TRUE(paneltest::waitUntil([&] { return fs::exists(opened); }));
  const std::string record = paneltest::readFile(opened);
  // The part before the first NUL must be the manual's path beside the program.
  EXPECT_EQ(record.substr(0, record.find('\0')), paneltest::programFolder() + "htmldoc/usermanual/index.htm");
  fs::remove_all(bin);
  fs::remove(opened);
}

}  // namespace
}  // namespace ornix

// Relocated so the program folder is the one the fixture's SetUp checks, with a display for the
// windows.
int main(int argc, char** argv) { return paneltest::testMain(argc, argv, {.relocate = true, .gui = true}); }
