// FloatDownloadCodeDialog offscreen, with the bridge library and a stand-in service module: its
// frame, its empty labels before the links arrive, and the codes it shows for the links in the
// value store (read back from the labels and compared with libqrencode's codes).
#include "UI/qrcode/float-download-code-dialog.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QPixmap>
#include <QSize>
#include <QVariant>
#include <optional>
#include <vector>

#include "UI/frame/dpi-scale.h"
#include "UI/qrcode/download-qrcode.h"
#include "UI/values/value-qt.h"
#include "platform/kxportal/portal-commands.h"
#include "tests/UI/qrcode/qr-grid.h"
#include "tests/platform/kx/bridge-fixture.h"

namespace {

// Made the web host in SetUp, so a missing or empty link falls back to this host plus "/", the
// text the expected codes are built from.
constexpr char kHomeHost[] = "https://home.xo.test";

class FloatDownloadCodeDialogTest : public BridgeFixture {
 protected:
  void SetUp() override {
    BridgeFixture::SetUp();
    // Set before any dialog exists, so the home page fallback already uses this host.
    CD->appInfo->setWebHost(kHomeHost);
    CD->registerTarget(kxportal::kPortalTarget,
                       [this](int command, const kx::Value& value, const kx::ReplyFunction&) {
                         // Only frame-setup commands are recorded; any other command is answered
                         // without a trace.
                         if (command == kxportal::kPortalCmdFrameSetup) {
                           frame_setups_.push_back(value.toPointer());
                         }
                         return kx::Value(true);
                       });
  }

  // Null when no QLabel child has that object name, so callers assert before using it.
  static QLabel* Label(const QWidget& dialog, const char* name) {
    return dialog.findChild<QLabel*>(QString::fromLatin1(name));
  }

  // One entry per frame-setup command, in the order they arrived.
  std::vector<void*> frame_setups_;
};

TEST_F(FloatDownloadCodeDialogTest, IsFramedHiddenWithEmptyCodeLabels) {
  QWidget parent;
  FloatDownloadCodeDialog panel(&parent);
  // Every expected size scales with the DPI factor: at 1.5 the window must be 450 x 240 and each
  // code label 150 x 150.
  const double s = ComputeDpiScale();
  QSize window_size(300, 160);
  window_size *= s;
  QSize label_size(100, 100);
  label_size *= s;
  EXPECT_EQ(panel.minimumSize(), window_size);
  EXPECT_EQ(panel.maximumSize(), window_size);
  EXPECT_FALSE(panel.isVisible());
  EXPECT_EQ(panel.windowTitle(), QStringLiteral("悬浮二维码下载"));
  // Masking off the window type bits leaves only the hint flags, so the check is that frameless is
  // the only hint set.
  EXPECT_EQ(panel.windowFlags() & ~Qt::WindowType_Mask, Qt::FramelessWindowHint);
  // Constructing the panel sends exactly one frame-setup command, and it carries the panel's own
  // address.
  EXPECT_EQ(frame_setups_, std::vector<void*>{&panel});
  // Only "header_visible" is set on this window.
  EXPECT_EQ(panel.property("header_visible"), QVariant(false));
  EXPECT_FALSE(panel.property("header_btns").isValid());
  EXPECT_FALSE(panel.property("header_height").isValid());

  for (const char* name : {"label_qrcode_android", "label_qrcode_ios"}) {
    QLabel* label = Label(panel, name);
    ASSERT_NE(label, nullptr) << name;
    EXPECT_TRUE(label->text().isEmpty()) << name;
    EXPECT_EQ(label->minimumSize(), label_size) << name;
    EXPECT_EQ(label->maximumSize(), label_size) << name;
    // No code is drawn until UpdateQRCode runs.
    EXPECT_TRUE(label->pixmap(Qt::ReturnByValue).isNull()) << name;
  }
  ASSERT_NE(Label(panel, "label_note_1"), nullptr);
  EXPECT_EQ(Label(panel, "label_note_1")->text(), QStringLiteral("安卓扫码下载"));
  ASSERT_NE(Label(panel, "label_note_2"), nullptr);
  EXPECT_EQ(Label(panel, "label_note_2")->text(), QStringLiteral("ios扫码下载"));
  for (const char* frame : {"frame_background", "frame_android", "frame_ios"}) {
    EXPECT_NE(panel.findChild<QFrame*>(QString::fromLatin1(frame)), nullptr) << frame;
  }
}

// One stored state of the two link keys, with the link whose code each label must then show.
struct LinkCase {
  const char* name;
  std::optional<kx::Value> android;  // nullopt: key missing
  std::optional<kx::Value> ios;
  QString expected_android;
  QString expected_ios;
};

TEST_F(FloatDownloadCodeDialogTest, ShowsTheCodesOfTheStoredLinksOrOfTheHomePage) {
  const QString home = QString::fromLatin1(kHomeHost) + QLatin1Char('/');
  const QString android = QStringLiteral("https://dl.xo.test/android/XoExtendScreen-1.1.0.apk");
  const QString ios = QStringLiteral("https://apps.xo.test/app/扩展屏/id123456");
  // The main window stores plain copies of ValueQt texts.
  const kx::Value android_value = kx::ValueQt(android);
  const kx::Value ios_value = kx::ValueQt(ios);
  // Missing keys, empty text, an integer value and an empty ValueQt all fall back to the home
  // page; plain std::string text counts as a link just as ValueQt text does.
  const LinkCase cases[] = {
      {"both missing", std::nullopt, std::nullopt, home, home},
      {"both stored", android_value, ios_value, android, ios},
      {"android empty", kx::Value(""), ios_value, home, ios},
      {"ios without text", android_value, kx::Value(5), android, home},
      {"plain text values", kx::Value(android.toStdString()), kx::ValueQt(QString()), android,
       home},
  };
  for (const LinkCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Restarting the bridge for each case keeps keys stored by earlier cases from carrying over,
    // and the web host has to be set again on the new bridge.
    kx::UninitBridge();
    ASSERT_TRUE(kx::InitBridge(0, nullptr));
    CD->appInfo->setWebHost(kHomeHost);
    if (c.android) CD->valueStore->set(kAndroidDownloadUrlKey, *c.android);
    if (c.ios) CD->valueStore->set(kIosDownloadUrlKey, *c.ios);

    FloatDownloadCodeDialog panel;
    panel.UpdateQRCode();
    const std::pair<const char*, QString> shown[] = {
        {"label_qrcode_android", c.expected_android}, {"label_qrcode_ios", c.expected_ios}};
    for (const auto& [name, text] : shown) {
      SCOPED_TRACE(name);
      QLabel* label = Label(panel, name);
      ASSERT_NE(label, nullptr);
      EXPECT_TRUE(label->hasScaledContents());
      const QPixmap picture = label->pixmap(Qt::ReturnByValue);
      EXPECT_EQ(picture.size(), QSize(100, 100));
      // The label's picture is read back module by module and compared with libqrencode's grid of
      // the UTF-8 bytes of the expected link.
      EXPECT_EQ(ReadDownloadPicture(picture), ExpectedGrid(text.toUtf8()));
    }
  }
}

TEST_F(FloatDownloadCodeDialogTest, EachUpdateRedrawsFromTheCurrentLinks) {
  FloatDownloadCodeDialog panel;
  // With no link stored yet, both labels get the home page code.
  panel.UpdateQRCode();
  const QString home = QString::fromLatin1(kHomeHost) + QLatin1Char('/');
  EXPECT_EQ(ReadDownloadPicture(Label(panel, "label_qrcode_ios")->pixmap(Qt::ReturnByValue)),
            ExpectedGrid(home.toUtf8()));

  const QString ios = QStringLiteral("https://apps.xo.test/ios");
  // Only the iOS key changes, so the Android label keeping the home page code shows that each
  // update reads both keys afresh.
  CD->valueStore->set(kIosDownloadUrlKey, kx::ValueQt(ios));
  panel.UpdateQRCode();
  EXPECT_EQ(ReadDownloadPicture(Label(panel, "label_qrcode_ios")->pixmap(Qt::ReturnByValue)),
            ExpectedGrid(ios.toUtf8()));
  EXPECT_EQ(ReadDownloadPicture(Label(panel, "label_qrcode_android")->pixmap(Qt::ReturnByValue)),
            ExpectedGrid(home.toUtf8()));
}

}  // namespace
