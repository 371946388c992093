// The small controls the panel's dialogs lay out in rows.
#include "panel/dialog_controls.h"

#include <wx/button.h>
#include <wx/colour.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "panel/layout_fit.h"

namespace ornix {

// The label is centred vertically in row with a 5-pixel border on every side.
wxStaticText* addRowLabel(wxWindow* parent, wxBoxSizer* row, const wxString& text) {
  auto* label = new wxStaticText(parent, wxID_STATIC, text);
  row->Add(label, 0, wxALL | wxALIGN_CENTER_VERTICAL, 5);
  return label;
}

wxTextCtrl* addRowText(wxWindow* parent, wxBoxSizer* row, int width, long style, bool grey, int proportion,
                       const wxString& typical) {
  // width is only the starting width, the height is the toolkit's; keepWholeControl then raises
  // the minimum to the best size and to what typical needs.
  auto* text = new wxTextCtrl(parent, wxID_ANY, wxEmptyString, wxDefaultPosition, wxSize(width, -1), style);
  if (grey) text->SetForegroundColour(wxTheColourDatabase->Find("GREY"));
  keepWholeControl(text, typical);
  // Unlike the label, the field gets no border, so its row spacing comes from the label's.
  row->Add(text, proportion, wxALIGN_CENTER_VERTICAL, 0);
  return text;
}

wxButton* fixedWidthButton(wxWindow* parent, int id, const wxString& label, int width) {
  // Exact fit, so the toolkit's default button width does not apply; the label
  // still gets room around it (keepWholeControl).
  auto* button = new wxButton(parent, id, label, wxDefaultPosition, wxSize(width, -1), wxBU_EXACTFIT);
  keepWholeControl(button);
  return button;
}

wxFlexGridSizer* newLabelGrid() {
  // Two columns, kGridRowGap between rows, kGridColumnGap between columns; column 1, the fields,
  // takes the spare width.
  auto* grid = new wxFlexGridSizer(2, kGridRowGap, kGridColumnGap);
  grid->AddGrowableCol(1);
  return grid;
}

wxStaticText* addGridRow(wxFlexGridSizer* grid, wxWindow* parent, const wxString& label, wxSizer* fields) {
  auto* text = new wxStaticText(parent, wxID_STATIC, label);
  grid->Add(text, 0, wxALIGN_CENTER_VERTICAL, 0);
  // wxEXPAND makes the fields fill the growable second column.
  grid->Add(fields, 1, wxEXPAND, 0);
  return text;
}

void addDialogButtons(wxWindow* dialog, wxBoxSizer* top, std::initializer_list<wxWindow*> buttons) {
  addSeparator(dialog, top);
  auto* row = new wxBoxSizer(wxHORIZONTAL);
  bool first = true;
  for (wxWindow* button : buttons) {
    // The 10-pixel spacer goes only between buttons, never before the first, and adds to each
    // button's own 5-pixel border.
    if (!first) row->Add(10, 10);
    row->Add(button, 0, wxALL | wxALIGN_CENTER_VERTICAL, 5);
    first = false;
  }
  // The row sits at the right under the separator, with kButtonRowBorder around it.
  top->Add(row, 0, wxALIGN_RIGHT | wxALL, kButtonRowBorder);
}

}  // namespace ornix
