#include "panel/layout_fit.h"

#include <wx/sizer.h>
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
  window->Layout();
}

}  // namespace ornix
