// Keeping the fixed sizes of the panel's windows readable with the desktop's
// fonts and theme, which may need more room than the sizes were chosen for.
#pragma once

#include <wx/string.h>

class wxStaticBox;
class wxWindow;

namespace ornix {

// Raises a control's minimum size to what the toolkit needs to draw it whole;
// a control given less would be clipped (and GTK complains about it).
void keepWholeControl(wxWindow* control);

// Grows a top-level window whose sizer needs more than its size; a window
// that fits keeps its size. Call after the sizer is set.
void growToFitSizer(wxWindow* window);

// The window name of a box caption made by addCaptionedBox: it is drawn in the
// box's frame, not laid out among the box's controls.
constexpr const char* kBoxCaptionName = "boxCaption";

// A static box on parent with a bold caption. The caption is a window of its
// own, since a font given to the box would pass on (through GTK's styles) to
// every control inside; controls go inside with the box as their parent.
wxStaticBox* addCaptionedBox(wxWindow* parent, const wxString& caption);

}  // namespace ornix
