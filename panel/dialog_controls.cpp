// The small controls the panel's dialogs lay out in rows.
#include "panel/dialog_controls.h"

#include <wx/button.h>
#include <wx/colour.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "panel/layout_fit.h"

namespace ornix {

wxStaticText* addRowLabel(wxWindow* parent, wxBoxSizer* row, const wxString& text) {
  auto* label = new wxStaticText(parent, wxID_STATIC, text);
  row->Add(label, 0, wxALL | wxALIGN_CENTER_VERTICAL, 5);
  return label;
}

wxTextCtrl* addRowText(wxWindow* parent, wxBoxSizer* row, int width, long style, bool grey, int proportion) {
  auto* text = new wxTextCtrl(parent, wxID_ANY, wxEmptyString, wxDefaultPosition, wxSize(width, -1), style);
  if (grey) text->SetForegroundColour(wxTheColourDatabase->Find("GREY"));
  row->Add(text, proportion, wxALIGN_CENTER_VERTICAL, 0);
  return text;
}

wxButton* exactButton(wxWindow* parent, int id, const wxString& label, int width) {
  auto* button = new wxButton(parent, id, label, wxDefaultPosition, wxSize(width, -1), wxBU_EXACTFIT);
  keepWholeControl(button);
  return button;
}

}  // namespace ornix
