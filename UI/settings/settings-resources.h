// The settings dialog's pictures (the discoverable switch, the name field's clear button, the
// question mark and the display-settings button), kept in this library's own resource file under
// ":/image/".
//
// GUI thread. Safe to call more than once; the dialog calls it itself.
#pragma once

void InitSettingsResources();
