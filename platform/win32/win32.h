// The whole win32 layer in one include, for code that uses several of its services.
#pragma once

#include "platform/win32/file-mapping.h"
#include "platform/win32/guid.h"
#include "platform/win32/handle.h"
#include "platform/win32/mmcss.h"
#include "platform/win32/named-mutex.h"
#include "platform/win32/pipe.h"
#include "platform/win32/platform-root.h"
#include "platform/win32/sync.h"
