#include "UI/main-window-resources/main-window-resources.h"

#include <QtGlobal>

// Q_INIT_RESOURCE must be used outside any namespace.
static void InitResourcesOnce() { Q_INIT_RESOURCE(main_window_resources); }

void InitMainWindowResources() {
  static const bool done = (InitResourcesOnce(), true);
  (void)done;
}
