/*
 * Registers Json::Value with Qt's meta-type system under its textual name.
 */
#include "UI/catalog/catalog-meta-types.h"

void RegisterCatalogMetaTypes() { qRegisterMetaType<Json::Value>("Json::Value"); }
