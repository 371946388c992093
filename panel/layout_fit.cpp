// Keeping the panel's windows readable with the desktop's fonts and theme.
#include "panel/layout_fit.h"

#include <wx/button.h>
#include <wx/control.h>
#include <wx/sizer.h>
#include <wx/spinctrl.h>
#include <wx/statbox.h>
#include <wx/statline.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/window.h>

#include <algorithm>

namespace ornix {

namespace {

// Room left beside content that made a window grow, so it does not touch the frame.
constexpr int kGrowMargin = 10;
// The padding and border of a one-line field above and below its text (GTK's themes).
constexpr int kFieldChrome = 10;
// Room between a compact button's label and each of its sides.
constexpr int kButtonLabelPadding = 10;
// The width of the line GTK's themes draw around a static box.
constexpr int kBoxLineWidth = 1;

// A static box whose sizer leaves room for the line it draws. GTK places the
// box's controls inside that line, but the toolkit gives them the box's whole
// width and height below the caption, so content laid out with an even margin
// would come that much closer to the line on the right and at the bottom.
class CaptionedBox : public wxStaticBox {
 public:
  CaptionedBox(wxWindow* parent, wxWindow* caption) : wxStaticBox(parent, wxID_ANY, caption) {}

  void GetBordersForSizer(int* borderTop, int* borderOther) const override {
    wxStaticBox::GetBordersForSizer(borderTop, borderOther);
    *borderTop += kBoxLineWidth;
    *borderOther += kBoxLineWidth;
  }
};

// A one-line field is as tall as its text plus the theme's padding and border.
// GTK's own answer is not used: made before the field's style is settled it
// can be too small for the desktop's font, and asked later it grows with the
// size the field was given.
bool isOneLineField(const wxWindow* control) {
  if (const auto* text = dynamic_cast<const wxTextCtrl*>(control)) return !text->IsMultiLine();
  return dynamic_cast<const wxSpinCtrl*>(control) != nullptr;
}

}  // namespace

void keepWholeControl(wxWindow* control, const wxString& typical) {
  // A spin's width follows its range, which may have changed since it was measured.
  if (control->IsKindOf(wxCLASSINFO(wxSpinCtrl))) control->InvalidateBestSize();
  const wxSize best = control->GetBestSize();
  const wxSize requested = control->GetMinSize();
  int width = std::max(requested.x, best.x);
  // An exact-fit button gets room of its own around its label, which GTK would
  // draw edge to edge, and the height of a field.
  const bool compactButton = control->IsKindOf(wxCLASSINFO(wxButton)) && control->HasFlag(wxBU_EXACTFIT);
  if (compactButton) width = std::max(width, control->GetTextExtent(control->GetLabel()).x + 2 * kButtonLabelPadding);
  if (auto* field = dynamic_cast<wxControl*>(control); field && !typical.empty())
    width = std::max(width, field->GetSizeFromText(typical).x);
  int height = requested.y < 0 ? -1 : std::max(requested.y, best.y);
  if (compactButton || isOneLineField(control))
    height = std::max({height, best.y, control->GetCharHeight() + kFieldChrome});
  control->SetMinSize(wxSize(width, height));
  // Until a sizer places it (on a page not shown yet, only when the page is), it
  // must not keep a smaller size: GTK would be asked to draw it in too little room.
  const wxSize now = control->GetSize();
  if (now.x < width || now.y < height) control->SetSize(wxSize(std::max(now.x, width), std::max(now.y, height)));
}

void growToFitSizer(wxWindow* window) {
  wxSizer* sizer = window->GetSizer();
  if (!sizer) return;
  const wxSize fitting = sizer->ComputeFittingWindowSize(window);
  const wxSize size = window->GetSize();
  wxSize grown = size;
  if (fitting.x > size.x) grown.x = fitting.x + kGrowMargin;
  if (fitting.y > size.y) grown.y = fitting.y + kGrowMargin;
  if (grown != size) window->SetSize(grown);
  // Nothing, a window manager included, may make it smaller than its content.
  window->SetMinSize(wxSize(std::min(fitting.x, grown.x), std::min(fitting.y, grown.y)));
  window->Layout();
}

wxStaticBox* addCaptionedBox(wxWindow* parent, const wxString& caption) {
  auto* title = new wxStaticText(parent, wxID_ANY, caption, wxDefaultPosition, wxDefaultSize, 0, kBoxCaptionName);
  title->SetFont(title->GetFont().Bold());
  return new CaptionedBox(parent, title);
}

void addSeparator(wxWindow* parent, wxSizer* top) {
  top->Add(new wxStaticLine(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxLI_HORIZONTAL), 0,
           wxEXPAND | wxLEFT | wxRIGHT, kWindowMargin);
}

}  // namespace ornix
