// The widget tests' main, with the web client prepared first (its set-up must precede any
// download thread).
#include <gtest/gtest.h>

#include <QApplication>

#include "UI/resources/ui-resources.h"
#include "platform/kxnet/xo-client.h"

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", QByteArrayLiteral("offscreen"));
  if (qEnvironmentVariableIsEmpty("QT_FONT_DPI")) qputenv("QT_FONT_DPI", QByteArrayLiteral("96"));
  Xo_Client::Init("http://127.0.0.1");
  QApplication app(argc, argv);
  InitUiResources();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
