// The DPI factor: the primary screen's logical dots per inch over 96. Windows, layouts and style
// sheets are designed at 96 dpi and multiplied by it.
//
// Threads: ComputeDpiScale reads the primary screen and is for the GUI thread. GetDpiScale may be
// called from any thread once the application object exists; its first call computes the value
// (thread-safe static initialisation) and every later call returns that value.
#pragma once

class QScreen;

// Computed once and kept for the life of the process: later DPI changes do not affect it.
double GetDpiScale();

// Computed afresh from the primary screen on every call, so a window built after a DPI change
// picks the new value up. Without an application object or a primary screen the factor is 1.0.
double ComputeDpiScale();

// The factor of one screen; 1.0 for a null screen or one that reports no positive DPI.
double DpiScaleOf(const QScreen* screen);
