// The base of the panel's modal dialogs: the handlers they share.
#pragma once

#include <wx/dialog.h>

namespace ornix {

class PanelDialog : public wxDialog {
 public:
  PanelDialog(wxWindow* parent, wxWindowID id, const wxString& title, const wxPoint& pos, const wxSize& size,
              long style, const wxString& name);

  // Cancel: ends a modal showing with wxID_CANCEL and changes nothing else,
  // so every edit made in the dialog is dropped.
  void onCancel(wxCommandEvent& event);
};

}  // namespace ornix
