// The small controls the panel's dialogs lay out in rows: a label, a text field
// and a button of a fixed width.
#pragma once

#include <wx/string.h>

class wxBoxSizer;
class wxButton;
class wxStaticText;
class wxTextCtrl;
class wxWindow;

namespace ornix {

// A label on parent, added to row with 5 pixels around it; returns it.
wxStaticText* addRowLabel(wxWindow* parent, wxBoxSizer* row, const wxString& text);

// An empty text field width pixels wide (style as wxTextCtrl takes it), grey text when
// grey, added to row with proportion; returns it.
wxTextCtrl* addRowText(wxWindow* parent, wxBoxSizer* row, int width, long style, bool grey, int proportion = 0);

// A button width pixels wide that fits its label exactly, never drawn clipped; returns it.
wxButton* exactButton(wxWindow* parent, int id, const wxString& label, int width);

}  // namespace ornix
