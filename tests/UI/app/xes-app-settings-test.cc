// The settings the application's setters change are in the configuration the moment they change:
// a stop cut short saves the configuration without asking the application (the second Ctrl-C),
// and must find them there.
#include <gtest/gtest.h>

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <functional>
#include <string>
#include <vector>

#include "UI/xes-app.h"
#include "platform/kx/interface.h"
#include "tests/support/xes-app/xes-app-harness.h"

namespace {

XESApp* g_app = nullptr;

// The settings file as the last save left it.
QJsonObject SavedSettings() {
  QFile file(QString::fromStdString(CD->config->filePath()));
  if (!file.open(QIODevice::ReadOnly)) return {};
  return QJsonDocument::fromJson(file.readAll()).object();
}

struct Change {
  const char* what;
  std::function<void()> make;
  const char* key;
  std::string saved;  // UTF-8
};

TEST(XESAppSettingsTest, AChangeIsSavedByTheNextSaveWithoutTheApplication) {
  // In order: each row's value differs from what the rows before it left saved.
  const std::vector<Change> changes = {
      {"a device name", [] { g_app->SetDeviceName("Study PC"); }, "device_name", "Study PC"},
      {"a device name in Chinese", [] { g_app->SetDeviceName(QString::fromUtf8("客厅的电脑")); },
       "device_name", "客厅的电脑"},
      {"the broadcast switched off", [] { g_app->SetBroadcast(false); }, "broadcast_servre", "0"},
      {"the broadcast switched on", [] { g_app->SetBroadcast(true); }, "broadcast_servre", "1"},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.what);
    change.make();
    ASSERT_TRUE(CD->config->flush());
    EXPECT_EQ(SavedSettings().value(change.key).toString().toStdString(), change.saved);
  }
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  xes_app_test::XesAppHarness::Options options;
  options.ui_resources = false;
  xes_app_test::XesAppHarness harness(options);
  g_app = harness.Start(argc, argv);
  kx::InitBridge(argc, argv);
  // What start-up does first: the stored settings become the application's.
  g_app->LoadSettings();
  const int result = harness.RunTests();
  kx::UninitBridge();
  return result;
}
