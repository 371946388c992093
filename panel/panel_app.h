// The control panel application: one running copy, one main window.
#pragma once

#include <wx/app.h>

class wxSingleInstanceChecker;

namespace ornix {

constexpr const char* kSingleInstanceName = "_ORNIXPANEL_EXE_MUTEX_";

class ControlPanelApp : public wxApp {
 public:
  // Ends the program at once (false) when another copy runs; else shows the
  // main window.
  bool OnInit() override;
  // Releases the single-instance lock.
  int OnExit() override;

 private:
  wxSingleInstanceChecker* checker_ = nullptr;
};

}  // namespace ornix

wxDECLARE_APP(ornix::ControlPanelApp);
