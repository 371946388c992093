// The control panel program ornixpanel.
#include "panel/panel_app.h"

wxIMPLEMENT_APP(ornix::ControlPanelApp);
