#include "UI/catalog/catalog-resources.h"

#include <QtGlobal>

// Outside any namespace: the macro declares the generated initialiser in the global namespace.
static void RegisterCatalogResources() { Q_INIT_RESOURCE(catalog_resources); }

void InitCatalogResources() { RegisterCatalogResources(); }
