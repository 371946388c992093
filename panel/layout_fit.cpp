#include "panel/layout_fit.h"

#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/window.h>

#include <algorithm>

namespace ornix {

namespace {

// Room left beside content that made a window grow, so it does not touch the frame.
constexpr int kGrowMargin = 10;

}  // namespace

void keepWholeControl(wxWindow* control) {
  const wxSize best = control->GetBestSize();
  const wxSize min = control->GetMinSize();
  control->SetMinSize(wxSize(std::max(min.x, best.x), std::max(min.y, best.y)));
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
  return new wxStaticBox(parent, wxID_ANY, title);
}

}  // namespace ornix
