/*
 * Gives the QR code tests their main through the shared Qt test macro.
 */
#include "tests/UI/frame/qt-test-main.h"

XO_QT_TEST_MAIN()
