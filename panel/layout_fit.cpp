// Keeping the panel's windows readable with the desktop's fonts and theme.
#include "panel/layout_fit.h"

#include <wx/arrstr.h>
#include <wx/button.h>
#include <wx/control.h>
#include <wx/dialog.h>
#include <wx/display.h>
#include <wx/scrolwin.h>
#include <wx/sizer.h>
#include <wx/spinctrl.h>
#include <wx/statbox.h>
#include <wx/statline.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/window.h>

#include <algorithm>
#include <vector>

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
// Room a box leaves beside its caption, in the line it draws.
constexpr int kCaptionInset = 5;
// What GTK may give a label beyond the width its text measures (it rounds up).
constexpr int kLabelRounding = 1;
// What a list row takes beyond its text (GTK's padding and the rule between rows).
constexpr int kListRowPadding = 8;

// A static box whose sizer leaves room for the line it draws. GTK places the
// box's controls inside that line, but the toolkit gives them the box's whole
// width and height below the caption, so content laid out with an even margin
// would come that much closer to the line on the right and at the bottom.
class CaptionedBox : public wxStaticBox {
 public:
  CaptionedBox(wxWindow* parent, wxWindow* caption) : wxStaticBox(parent, wxID_ANY, caption), caption_(caption) {}

  void GetBordersForSizer(int* borderTop, int* borderOther) const override {
    wxStaticBox::GetBordersForSizer(borderTop, borderOther);
    *borderTop += kBoxLineWidth;
    *borderOther += kBoxLineWidth;
  }

 protected:
  // As wide as its caption needs. The controls inside are the sizer's to place:
  // GTK would count them where they stand, so a box laid out wide could never
  // be made narrower again.
  wxSize DoGetBestSize() const override {
    int top = 0;
    int other = 0;
    GetBordersForSizer(&top, &other);
    return wxSize(caption_->GetBestSize().x + 2 * (other + kCaptionInset), top + other);
  }

 private:
  wxWindow* caption_;
};

// A one-line field is as tall as its text plus the theme's padding and border.
// GTK's own answer is not used: made before the field's style is settled it
// can be too small for the desktop's font, and asked later it grows with the
// size the field was given.
bool isOneLineField(const wxWindow* control) {
  if (const auto* text = dynamic_cast<const wxTextCtrl*>(control)) return !text->IsMultiLine();
  return dynamic_cast<const wxSpinCtrl*>(control) != nullptr;
}

// The room the screen leaves for window's client area: the work area of the
// display its parent shows on (its own without a parent, the first one when
// that is not known), less the window's frame.
wxSize clientRoom(const wxWindow* window) {
  const int index = wxDisplay::GetFromWindow(window->GetParent() ? window->GetParent() : window);
  const wxRect area = wxDisplay(index == wxNOT_FOUND ? 0u : static_cast<unsigned>(index)).GetClientArea();
  return window->WindowToClientSize(area.GetSize());
}

void findWrappingTexts(wxWindow* window, std::vector<WrappingText*>* texts) {
  for (wxWindow* child : window->GetChildren()) {
    if (child->IsTopLevel()) continue;
    if (auto* text = dynamic_cast<WrappingText*>(child)) texts->push_back(text);
    findWrappingTexts(child, texts);
  }
}

// The size a window gets in one direction: what it was given, or more (and room
// beside it) when its content needs or, before it was compacted, wanted more;
// no more than the screen has room for, but never less than the content needs.
int chosenSize(int given, int needed, int wanted, int room) {
  const int content = std::max(needed, wanted);
  const int size = content > given ? content + kGrowMargin : given;
  return std::max(needed, std::min(size, room));
}

// The client size window's content needs: as wide as its sizer needs with every
// wrapping text at its narrowest, as high as it needs once the window has the
// width it will get and the texts are wrapped to theirs.
wxSize contentSize(wxWindow* window, const std::vector<WrappingText*>& texts, wxSize given, wxSize wanted,
                   wxSize room) {
  wxSizer* sizer = window->GetSizer();
  for (WrappingText* text : texts) text->wrapTo(0);
  const wxSize narrowest = sizer->GetMinSize();
  sizer->SetDimension(wxPoint(0, 0), wxSize(chosenSize(given.x, narrowest.x, wanted.x, room.x),
                                            chosenSize(given.y, narrowest.y, wanted.y, room.y)));
  for (WrappingText* text : texts) text->wrapTo(text->GetSize().x);
  return wxSize(narrowest.x, sizer->GetMinSize().y);
}

// Applies each compaction whose direction measure() finds short of room, measuring again after each.
wxSize compact(std::initializer_list<Compaction> compactions, wxSize room, const std::function<wxSize()>& measure) {
  wxSize needed = measure();
  for (const Compaction& compaction : compactions) {
    const int excess = compaction.direction == wxHORIZONTAL ? needed.x - room.x : needed.y - room.y;
    if (excess <= 0) continue;
    compaction.apply(excess);
    needed = measure();
  }
  return needed;
}

// Where nothing else helps, the content of a dialog goes into a scrolled area
// as large as the screen allows, with the dialog's row of buttons below it,
// right-aligned as before (the toolkit's own adaptation to small screens).
// There the content is as wide as it wanted before it was compacted, held so
// by a strut: the area works out what it scrolls through from its items alone.
void scrollContent(wxWindow* window, wxSize wanted) {
  auto* dialog = wxDynamicCast(window, wxDialog);
  if (!dialog) return;
  dialog->SetLayoutAdaptationMode(wxDIALOG_ADAPTATION_MODE_ENABLED);
  if (!dialog->CanDoLayoutAdaptation() || !dialog->DoLayoutAdaptation()) return;
  for (wxSizerItem* item : dialog->GetSizer()->GetChildren()) {
    if (auto* area = wxDynamicCast(item->GetWindow(), wxScrolledWindow); area && area->GetSizer()) {
      area->GetSizer()->Add(wanted.x, 0);  // the strut
      area->GetSizer()->FitInside(area);
    } else if (item->IsSizer()) {
      item->SetFlag(wxALIGN_RIGHT | wxALL);
    }
  }
  dialog->Layout();
}

}  // namespace

WrappingText::WrappingText(wxWindow* parent, const wxString& text, int minWidth)
    : wxStaticText(parent, wxID_STATIC, text), text_(text), minWidth_(minWidth) {
  wrapTo(minWidth);
  Bind(wxEVT_SIZE, [this](wxSizeEvent& event) {
    event.Skip();
    if (wrapping_ || !wrapTo(event.GetSize().x)) return;
    // Its height changed: the rows below it move, once the current layout is done.
    for (wxWindow* above = GetParent(); above; above = above->GetParent()) {
      if (!above->GetSizer() && !above->IsTopLevel()) continue;
      CallAfter([above] { above->Layout(); });
      break;
    }
  });
}

bool WrappingText::wrapTo(int width) {
  width = std::max(width, minWidth_);
  if (width == wrappedAt_) return false;
  wrappedAt_ = width;
  // Word by word, measured as the label draws them (the toolkit's own wrapping
  // measures otherwise and breaks lines a word early).
  wxString wrapped;
  wxString line;
  for (const wxString& word : wxSplit(text_, ' ', '\0')) {
    const wxString longer = line.empty() ? word : line + " " + word;
    if (!line.empty() && GetTextExtent(longer).x + kLabelRounding > width) {
      wrapped += line + "\n";
      line = word;
    } else {
      line = longer;
    }
  }
  wrapping_ = true;
  SetLabel(wrapped + line);
  wrapping_ = false;
  return true;
}

void WrappingText::setMinWidth(int minWidth) {
  minWidth_ = minWidth;
  wrapTo(minWidth);
}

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

void growToFitSizer(wxWindow* window, std::initializer_list<Compaction> compactions) {
  if (!window->GetSizer()) return;
  const wxSize given = window->GetClientSize();
  const wxSize room = clientRoom(window);
  std::vector<WrappingText*> texts;
  findWrappingTexts(window, &texts);
  // What the content takes before any compaction: a compacted window still takes
  // as much of it as the screen has room for, so its fields and lists keep what they can.
  wxSize wanted;
  const wxSize needed = compact(compactions, room, [&] {
    const wxSize size = contentSize(window, texts, given, wanted, room);
    if (wanted == wxSize()) wanted = size;
    return size;
  });
  const wxSize size(chosenSize(given.x, needed.x, wanted.x, room.x), chosenSize(given.y, needed.y, wanted.y, room.y));
  if (size != given) window->SetClientSize(size);
  // Nothing, a window manager included, may make it smaller than its content.
  window->SetMinClientSize(needed);
  window->Layout();
  if (needed.x > room.x || needed.y > room.y) scrollContent(window, wanted);
}

void compactToScreen(wxWindow* window, const std::function<wxSize()>& needed,
                     std::initializer_list<Compaction> compactions) {
  compact(compactions, clientRoom(window), needed);
}

void shrinkHeights(std::initializer_list<wxWindow*> controls, int excess, int rows) {
  for (wxWindow* control : controls) {
    if (excess <= 0) return;
    const wxSize least = control->GetEffectiveMinSize();
    const int floor = rows * (control->GetCharHeight() + kListRowPadding);
    const int height = std::max(floor, least.y - excess);
    if (height >= least.y) continue;
    excess -= least.y - height;
    control->SetMinSize(wxSize(least.x, height));
  }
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
