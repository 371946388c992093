// Keeping the fixed sizes of the panel's windows readable with the desktop's
// fonts and theme, which may need more room than the sizes were chosen for.
#pragma once

class wxWindow;

namespace ornix {

// Raises a control's minimum size to what the toolkit needs to draw it whole;
// a control given less would be clipped (and GTK complains about it).
void keepWholeControl(wxWindow* control);

// Grows a top-level window whose sizer needs more than its size; a window
// that fits keeps its size. Call after the sizer is set.
void growToFitSizer(wxWindow* window);

}  // namespace ornix
