// Keeping the fixed sizes of the panel's windows readable with the desktop's
// fonts and theme, which may need more room than the sizes were chosen for.
#pragma once

#include <wx/string.h>

class wxSizer;
class wxStaticBox;
class wxWindow;

namespace ornix {

// Room between a window's edge and its content, and around a row of buttons
// (whose buttons keep 5 pixels of their own).
constexpr int kWindowMargin = 10;
constexpr int kButtonRowBorder = 5;

// Lays control out at least at the size it was given (parts given as -1 are the
// toolkit's), never smaller than the toolkit needs to draw it whole (a one-line
// field as tall as the desktop's font needs, an exact-fit button with room around
// its label), and, given typical, at least wide enough to show that text whole in
// it (a text or spin field). Call once its style and range are set.
void keepWholeControl(wxWindow* control, const wxString& typical = wxString());

// Grows a top-level window whose sizer needs more than its size; a window that
// fits keeps its size. Call after the sizer is set.
void growToFitSizer(wxWindow* window);

// The window name of a box caption made by addCaptionedBox: it is drawn in the
// box's frame, not laid out among the box's controls.
constexpr const char* kBoxCaptionName = "boxCaption";

// A static box on parent with a bold caption. The caption is a window of its
// own, since a font given to the box would pass on (through GTK's styles) to
// every control inside; controls go inside with the box as their parent.
wxStaticBox* addCaptionedBox(wxWindow* parent, const wxString& caption);

// A horizontal line on parent across the whole width of top, within the window's margin.
void addSeparator(wxWindow* parent, wxSizer* top);

}  // namespace ornix
