// The loadable driver. All of its code is in xo_driver; the link pulls the framework entry
// (FxDriverEntryUm, from the stub) in by name, and the version script keeps it the only export.
#include "platform/iddcx/iddcx.h"
