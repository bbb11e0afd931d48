// Json::Value as a Qt meta-type, so that the catalogue's slots that take an app entry or the app
// list can be invoked by name, also across threads.
#pragma once

#include <json/value.h>

#include <QMetaType>

Q_DECLARE_METATYPE(Json::Value)

// Registers the type under its name "Json::Value" (queued invocations look it up). Safe to call
// more than once.
void RegisterCatalogMetaTypes();
