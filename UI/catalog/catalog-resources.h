// The catalogue's pictures under ":/image/" (tick marks, the "more" arrow), kept in this
// library's own resource file.
#pragma once

// Registers the resources of the static library (the linker would otherwise drop them). GUI
// thread, before the first catalogue window; safe to call again.
void InitCatalogResources();
