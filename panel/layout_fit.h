// Keeping the fixed sizes of the panel's windows readable with the desktop's
// fonts and theme, which may need more room than the sizes were chosen for,
// and within the screen, which may have less: texts wrap to the width they
// get, rows wrap and lists shrink when the screen is too small, and the
// content scrolls where nothing else helps.
#pragma once

#include <wx/stattext.h>
#include <wx/string.h>

#include <functional>
#include <initializer_list>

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

// A text wrapped to the width its row gives it, never narrower than minWidth
// pixels: made wrapped at minWidth, wrapped again whenever its width changes
// (growToFitSizer gives it its window's width before the window's height is
// chosen). Add it to its sizer with wxEXPAND, so it gets the row's whole width.
class WrappingText : public wxStaticText {
 public:
  WrappingText(wxWindow* parent, const wxString& text, int minWidth);

  // Wraps the text to width, or to the narrowest width allowed when that is
  // more; true when that changed where it wraps.
  bool wrapTo(int width);
  // Makes minWidth the narrowest width allowed and wraps the text there.
  void setMinWidth(int minWidth);

 private:
  wxString text_;
  int minWidth_;
  int wrappedAt_ = -1;
  bool wrapping_ = false;  // wrapTo resizes the text itself: that size is not its row's
};

// A way to make a window's content take less room in one direction (wxHORIZONTAL
// or wxVERTICAL) when the screen has too little: apply is told how many pixels
// the content is too large by, and rearranges (rows that wrap, lists that shrink).
struct Compaction {
  int direction;
  std::function<void(int excess)> apply;
};

// Grows a top-level window whose sizer needs more than its size, but not beyond
// the work area of its screen: when the content needs more than that, each of
// compactions whose direction is short of room is applied in turn, and when
// that does not suffice the content scrolls. Wrapping texts are wrapped to the
// width the window gets. A window that fits keeps its size. Call after the
// sizer is set.
void growToFitSizer(wxWindow* window, std::initializer_list<Compaction> compactions = {});

// For a window that sizes itself later (the toolkit's wizard): applies
// compactions as growToFitSizer does while needed() (the client size the
// window will take) is larger than the screen has room for; the window's size
// is left alone.
void compactToScreen(wxWindow* window, const std::function<wxSize()>& needed,
                     std::initializer_list<Compaction> compactions);

// Lets controls (lists and multi-line fields, in the order given) give up to
// excess pixels of the height they were given, none below rows lines of text.
void shrinkHeights(std::initializer_list<wxWindow*> controls, int excess, int rows);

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
