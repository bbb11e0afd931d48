// A mouse click as the window system delivers it: to the widget's window, at the widget's centre.
// Unlike QTest's widget overload, which hands the event straight to the widget, it goes through
// the application's checks, so a window blocked by a modal one ignores it as it would a real
// click. GUI thread only.
#pragma once

class QWidget;

namespace window_click {

void Click(QWidget* widget);

}  // namespace window_click
