// The small controls the panel's dialogs lay out in rows: a label, a text field,
// a button of at least a given width, the grid that lines label/field rows up in
// columns, and the line and right-aligned buttons that end a dialog.
#pragma once

#include <wx/string.h>

#include <initializer_list>

class wxBoxSizer;
class wxButton;
class wxFlexGridSizer;
class wxSizer;
class wxStaticText;
class wxTextCtrl;
class wxWindow;

namespace ornix {

// Gaps between the two columns and between the rows of a label/field grid.
constexpr int kGridColumnGap = 10;
constexpr int kGridRowGap = 5;

// A label on parent, added to row with 5 pixels around it; returns it.
wxStaticText* addRowLabel(wxWindow* parent, wxBoxSizer* row, const wxString& text);

// An empty text field at least width pixels wide and wide enough to show typical
// (style as wxTextCtrl takes it), grey text when grey, added to row with proportion;
// returns it.
wxTextCtrl* addRowText(wxWindow* parent, wxBoxSizer* row, int width, long style, bool grey, int proportion = 0,
                       const wxString& typical = wxString());

// A button at least width pixels wide and wide enough for its label with room on
// both sides; returns it.
wxButton* fixedWidthButton(wxWindow* parent, int id, const wxString& label, int width);

// A grid of label/field rows: labels in the first column, each row's fields (a
// sizer) in the second, which takes the spare width.
wxFlexGridSizer* newLabelGrid();
// One row of grid: label (a text made on parent) and fields; returns the label.
wxStaticText* addGridRow(wxFlexGridSizer* grid, wxWindow* parent, const wxString& label, wxSizer* fields);

// The line under a dialog's content, then buttons right-aligned in a row, 10 pixels
// apart, with the standard border around the row.
void addDialogButtons(wxWindow* dialog, wxBoxSizer* top, std::initializer_list<wxWindow*> buttons);

}  // namespace ornix
