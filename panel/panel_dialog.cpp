/*
 * Passes every argument to wxDialog; Cancel ends only a modal showing, so a modeless dialog
 * ignores it.
 */
#include "panel/panel_dialog.h"

namespace ornix {

PanelDialog::PanelDialog(wxWindow* parent, wxWindowID id, const wxString& title, const wxPoint& pos,
                         const wxSize& size, long style, const wxString& name)
    : wxDialog(parent, id, title, pos, size, style, name) {}

void PanelDialog::onCancel(wxCommandEvent&) {
  if (IsModal()) EndModal(wxID_CANCEL);
}

}  // namespace ornix
