// The QString form of kx::Config::setString, kept apart so that code without Qt can use the
// bridge library's headers.
#pragma once

#include <QString>

#include "platform/kx/interface.h"

inline bool kx::Config::setString(const char* key, const QString& value) {
  return setString(key, value.toUtf8().constData());
}
