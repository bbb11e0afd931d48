#include "UI/catalog/catalog-resources.h"
#include "platform/kxnet/xo-client.h"
#include "tests/UI/frame/qt-test-main.h"

// The web client is prepared once per process, as the program's main does.
static const bool kWebClientReady = [] {
  Xo_Client::Init("http://127.0.0.1");
  return true;
}();

XO_QT_TEST_MAIN()
