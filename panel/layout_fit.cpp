#include "panel/layout_fit.h"

#include <wx/sizer.h>
#include <wx/window.h>

#include <algorithm>

namespace ornix {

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
  if (fitting.x > size.x || fitting.y > size.y)
    window->SetSize(wxSize(std::max(size.x, fitting.x), std::max(size.y, fitting.y)));
  window->Layout();
}

}  // namespace ornix
