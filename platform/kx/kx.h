// The bridge library in one include: kx::Interface and CD, kx::Value, the log macros and the
// packet pool. Qt code that stores QStrings also includes platform/kx/config-qt.h.
#pragma once

#include "platform/kx/interface.h"
#include "platform/kx/log.h"
#include "platform/kx/packet-pool.h"
#include "platform/kx/value.h"
