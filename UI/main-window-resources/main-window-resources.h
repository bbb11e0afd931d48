// The main window's pictures (":/image/compute.png", the title-bar buttons, the phone), kept in
// this library's own resource file, which a static library would otherwise leave out.
//
// GUI thread, before the main window is made. Safe to call more than once.
#pragma once

void InitMainWindowResources();
