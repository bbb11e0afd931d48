#include "UI/widgets/widgets-resources.h"

#include <QtGlobal>

// Outside any namespace: the macro declares the generated initialiser, which has external
// linkage in the global namespace.
static void RegisterWidgetsResources() { Q_INIT_RESOURCE(widgets_resources); }

void InitWidgetsResources() {
  // A static library's resources are dropped by the linker unless registered explicitly.
  static const bool registered = [] {
    RegisterWidgetsResources();
    return true;
  }();
  (void)registered;
}
