// The program's own resources: the style sheets under ":/qss/", the pictures under ":/image/",
// and the font set-up that lets the Chinese texts render with a CJK font of the system.
//
// GUI thread, once, after the application object exists and before the first window is built.
#pragma once

class QString;

// Registers the resources of the static library (which the linker would otherwise leave out of
// the program) and maps the forms' font families to an installed CJK font. Safe to call again.
void InitUiResources();

// The family that stands in for the forms' fonts ("Microsoft YaHei" and its Chinese name): a
// CJK family found on the system, or empty when none is installed.
QString CjkFontFamily();
