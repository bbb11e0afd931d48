// main() for the widget tests: one QApplication for the whole binary, offscreen, at the DPI that
// ctest sets through QT_FONT_DPI (96 when unset, so 96 dpi really is 96: the offscreen platform
// reports 100 by itself), with the program's resources and fonts; then GoogleTest.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>

#include "UI/resources/ui-resources.h"

#define XO_QT_TEST_MAIN()                                       \
  int main(int argc, char** argv) {                             \
    qputenv("QT_QPA_PLATFORM", QByteArrayLiteral("offscreen")); \
    if (qEnvironmentVariableIsEmpty("QT_FONT_DPI")) {           \
      qputenv("QT_FONT_DPI", QByteArrayLiteral("96"));          \
    }                                                           \
    QApplication app(argc, argv);                               \
    InitUiResources();                                          \
    ::testing::InitGoogleTest(&argc, argv);                     \
    return RUN_ALL_TESTS();                                     \
  }
