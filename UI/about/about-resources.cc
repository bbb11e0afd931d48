#include <QtGlobal>

#include "UI/about/about-names.h"

// Outside any namespace: the macro declares the generated initialiser, which has external
// linkage in the global namespace.
static void RegisterAboutResources() { Q_INIT_RESOURCE(about_resources); }

void InitAboutResources() {
  static const bool registered = [] {
    RegisterAboutResources();
    return true;
  }();
  (void)registered;
}
