/*
 * Lets only one copy of the control panel run: it claims the single-instance name, quits when
 * another copy holds it, and otherwise shows the main window. The checker lives until OnExit, so
 * the name stays claimed while the panel runs.
 */
#include "panel/panel_app.h"

#include <wx/snglinst.h>

#include "panel/main_window.h"

namespace ornix {

bool ControlPanelApp::OnInit() {
  checker_ = new wxSingleInstanceChecker(kSingleInstanceName);
  if (checker_->IsAnotherRunning()) {
    // OnExit does not follow a failed OnInit.
    delete checker_;
    checker_ = nullptr;
    return false;
  }
  auto* window = new ControlPanelDialog(nullptr, wxID_ANY, "Ornix Velmora control panel", wxDefaultPosition,
                                        wxSize(480, 480), wxCAPTION | wxCLOSE_BOX, "OrnixVelmora");
  window->Show();
  return true;
}

int ControlPanelApp::OnExit() {
  delete checker_;
  checker_ = nullptr;
  // The lock is released before the base class's exit runs; the base result is ignored and 0 is
  // returned.
  wxApp::OnExit();
  return 0;
}

}  // namespace ornix
