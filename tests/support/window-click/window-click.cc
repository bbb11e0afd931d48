/*
 * Clicks at the widget's centre, mapped into its top-level window's coordinates and delivered
 * through that window.
 */
#include "tests/support/window-click/window-click.h"

#include <QTest>
#include <QWidget>
#include <QWindow>

namespace window_click {

void Click(QWidget* widget) {
  QWidget* window = widget->window();
  QTest::mouseClick(window->windowHandle(), Qt::LeftButton, Qt::NoModifier,
                    widget->mapTo(window, widget->rect().center()));
}

}  // namespace window_click
