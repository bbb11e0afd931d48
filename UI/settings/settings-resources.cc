#include "UI/settings/settings-resources.h"

#include <QtGlobal>

// Q_INIT_RESOURCE must be used outside any namespace.
static void InitSettingsResourcesOnce() { Q_INIT_RESOURCE(settings_resources); }

void InitSettingsResources() {
  static const bool done = (InitSettingsResourcesOnce(), true);
  (void)done;
}
