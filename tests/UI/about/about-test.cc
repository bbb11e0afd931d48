// VersionUpdateDialog, HelpDialog and AboutUsDialog offscreen with the bridge library and a
// stand-in service module: frames, texts, closing, the links they open (through the shell
// layer's test opener) and the help dialog's QR codes, read back and compared with libqrencode.
#include <gtest/gtest.h>

#include <QDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QMetaObject>
#include <QPixmap>
#include <QPushButton>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QTimer>
#include <QUrl>
#include <functional>
#include <memory>
#include <vector>

#include "UI/about/about-names.h"
#include "UI/about/about-us-dialog.h"
#include "UI/about/help-dialog.h"
#include "UI/about/version-update-dialog.h"
#include "UI/frame/dpi-scale.h"
#include "UI/qrcode/download-qrcode.h"
#include "UI/values/value-qt.h"
#include "platform/kxportal/portal-commands.h"
#include "platform/shell/shell.h"
#include "tests/UI/qrcode/qr-grid.h"
#include "tests/platform/kx/bridge-fixture.h"

namespace {

// Registered as the web host in SetUp; the expected link targets and QR contents below are built
// from it.
constexpr char kHomeHost[] = "https://home.xo.test";

// Scales a size in design pixels by the DPI factor and truncates toward zero, e.g. 357 at factor
// 1.5 gives 535.5 and then 535, matching how the dialogs size themselves.
int Trunc(int value) { return static_cast<int>(value * ComputeDpiScale()); }

// Runs dialog.exec() and, once its loop runs, the action; returns exec's result.
int ExecWith(QDialog& dialog, const std::function<void()>& action) {
  // A zero-delay single shot runs only once exec's event loop is running, so the action can close
  // the dialog and let exec return; with the dialog as context the action is dropped if the dialog
  // is destroyed first.
  QTimer::singleShot(0, &dialog, action);
  return dialog.exec();
}

// The link targets of a label's rich text, in order.
std::vector<QString> Anchors(const QLabel& label) {
  // Walks every fragment of every block; a link split into several adjacent fragments by
  // formatting yields one entry, while the same target appearing again later is kept as a second
  // entry.
  QTextDocument document;
  document.setHtml(label.text());
  std::vector<QString> hrefs;
  for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
    for (auto it = block.begin(); !it.atEnd(); ++it) {
      const QString href = it.fragment().charFormat().anchorHref();
      if (!href.isEmpty() && (hrefs.empty() || hrefs.back() != href)) hrefs.push_back(href);
    }
  }
  return hrefs;
}

class AboutDialogsTest : public BridgeFixture {
 protected:
  // Every portal command is answered with true, and each frame-setup command's pointer is
  // recorded; the shell opener is swapped for one that records URLs, so no link leaves the test,
  // and the previous opener is kept for TearDown.
  void SetUp() override {
    BridgeFixture::SetUp();
    CD->appInfo->setWebHost(kHomeHost);
    CD->appInfo->setVersion("1.1.0");
    CD->registerTarget(kxportal::kPortalTarget,
                       [this](int command, const kx::Value& value, const kx::ReplyFunction&) {
                         if (command == kxportal::kPortalCmdFrameSetup) {
                           frame_setups_.push_back(value.toPointer());
                         }
                         return kx::Value(true);
                       });
    previous_opener_ = shell::SetOpenerForTesting([this](const shell::ShellRequest& request) {
      opened_.push_back(request.url);
      return true;
    });
  }
  void TearDown() override {
    // The opener is restored before the fixture's own teardown, so later tests do not record into
    // a destroyed fixture.
    shell::SetOpenerForTesting(previous_opener_);
    BridgeFixture::TearDown();
  }

  template <typename T>
  static T* Child(const QWidget& parent, const char* name) {
    return parent.findChild<T*>(QString::fromLatin1(name));
  }

  std::vector<void*> frame_setups_;
  std::vector<QUrl> opened_;
  shell::Opener previous_opener_;
};

// One row per dialog: object name, factory, fixed size in design pixels, the names of the title
// strip and close button, the title text, and the slots its meta-object must offer.
struct DialogCase {
  const char* window;
  std::function<std::unique_ptr<QDialog>()> make;
  int width;
  int height;
  const char* title_strip;
  const char* close_button;
  const char* title;
  std::vector<const char*> slot_names;
};

std::vector<DialogCase> Dialogs() {
  return {
      {"VersionUpdateDialog", [] { return std::make_unique<VersionUpdateDialog>(); }, 357, 220,
       "widget_title", "pushButton_close", "版本更新",
       {"on_pushButton_close_clicked()", "on_label_company_link_linkActivated(QString)"}},
      {"HelpDialog", [] { return std::make_unique<HelpDialog>(); }, 372, 340,
       "widget_help_title", "pushButton_help_close", "使用帮助",
       {"on_pushButton_help_close_clicked()", "on_label_video_tutorial_linkActivated(QString)"}},
      {"AboutUsDialog", [] { return std::make_unique<AboutUsDialog>(); }, 372, 366,
       "widget_about_title", "pushButton_about_close", "关于我们",
       {"UpdatePromoteAppBtns()", "OpenPromoteApp(int)", "on_pushButton_about_close_clicked()",
        "on_label_other_link_linkActivated(QString)",
        "on_label_argument_link_linkActivated(QString)", "on_pushButton_promote_more_clicked()"}},
  };
}

// Equal minimum and maximum sizes prove the dialog is fixed-size; frame_setups_ is cleared per
// row, so exactly one frame setup carrying this dialog's pointer must come from its construction.
TEST_F(AboutDialogsTest, EachDialogIsFramedFromItsRow) {
  for (const DialogCase& c : Dialogs()) {
    SCOPED_TRACE(c.window);
    frame_setups_.clear();
    const std::unique_ptr<QDialog> dialog = c.make();
    EXPECT_EQ(dialog->objectName(), QString::fromLatin1(c.window));
    EXPECT_EQ(dialog->minimumSize(), QSize(Trunc(c.width), Trunc(c.height)));
    EXPECT_EQ(dialog->maximumSize(), QSize(Trunc(c.width), Trunc(c.height)));
    EXPECT_EQ(dialog->windowTitle(), QString::fromUtf8(c.title));
    // Masking out the window-type bits leaves only the hint flags, which must be
    // FramelessWindowHint and nothing else.
    EXPECT_EQ(dialog->windowFlags() & ~Qt::WindowType_Mask, Qt::FramelessWindowHint);
    auto* strip = Child<QWidget>(*dialog, c.title_strip);
    ASSERT_NE(strip, nullptr);
    EXPECT_EQ(strip->height(), Trunc(45));
    auto* close = Child<QPushButton>(*dialog, c.close_button);
    ASSERT_NE(close, nullptr);
    const QVariantList buttons = dialog->property("header_btns").toList();
    ASSERT_EQ(buttons.size(), 1);
    EXPECT_EQ(buttons[0].value<QObject*>(), close);
    EXPECT_EQ(dialog->property("header_height"), QVariant(Trunc(45)));
    EXPECT_EQ(frame_setups_, std::vector<void*>{dialog.get()});
    EXPECT_EQ(Child<QLabel>(*dialog, "label_title_name")->text(), QString::fromUtf8(c.title));
    // normalizedSignature makes the lookup insensitive to spacing; indexOfSlot gives -1 for a
    // missing slot.
    for (const char* slot : c.slot_names) {
      EXPECT_GE(dialog->metaObject()->indexOfSlot(QMetaObject::normalizedSignature(slot)), 0)
          << slot;
    }
  }
}

TEST_F(AboutDialogsTest, CloseButtonAndEscapeEndExecWithZero) {
  for (const DialogCase& c : Dialogs()) {
    SCOPED_TRACE(c.window);
    const std::unique_ptr<QDialog> dialog = c.make();
    auto* close = Child<QPushButton>(*dialog, c.close_button);
    ASSERT_NE(close, nullptr);
    // exec returning 0 is QDialog::Rejected; the same dialog is then executed again and closed
    // with Escape, so it must be reusable after closing.
    EXPECT_EQ(ExecWith(*dialog, [close] { QTest::mouseClick(close, Qt::LeftButton); }), 0);
    EXPECT_FALSE(dialog->isVisible());
    QDialog* raw = dialog.get();
    EXPECT_EQ(ExecWith(*dialog, [raw] { QTest::keyClick(raw, Qt::Key_Escape); }), 0);
    EXPECT_FALSE(dialog->isVisible());
  }
}

// openExternalLinks must be off so Qt never opens a link itself; emitting linkActivated must reach
// the dialog's slot, which opens each target through the shell opener, recorded in opened_.
TEST_F(AboutDialogsTest, LinksOpenThroughTheShellAndNotByThemselves) {
  const QString host = QString::fromLatin1(kHomeHost);
  struct LinkCase {
    const char* label;
    std::function<std::unique_ptr<QDialog>()> make;
    std::vector<QString> targets;
  };
  const LinkCase cases[] = {
      {"label_company_link", [] { return std::make_unique<VersionUpdateDialog>(); }, {host}},
      {"label_video_tutorial",
       [] { return std::make_unique<HelpDialog>(); },
       {QString::fromLatin1(kTutorialVideoUrl)}},
      {"label_argument_link",
       [] { return std::make_unique<AboutUsDialog>(); },
       {host + QStringLiteral("/user_agreement.html"),
        host + QStringLiteral("/privacy_policy.html")}},
  };
  for (const LinkCase& c : cases) {
    SCOPED_TRACE(c.label);
    opened_.clear();
    const std::unique_ptr<QDialog> dialog = c.make();
    auto* label = Child<QLabel>(*dialog, c.label);
    ASSERT_NE(label, nullptr);
    EXPECT_FALSE(label->openExternalLinks());
    const std::vector<QString> anchors = Anchors(*label);
    EXPECT_EQ(anchors, c.targets);
    for (const QString& href : anchors) Q_EMIT label->linkActivated(href);
    ASSERT_EQ(opened_.size(), c.targets.size());
    for (std::size_t k = 0; k < opened_.size(); ++k) {
      EXPECT_EQ(opened_[k], QUrl(c.targets[k])) << k;
    }
  }
}

TEST_F(AboutDialogsTest, VersionDialogShowsTheRegisteredVersion) {
  VersionUpdateDialog dialog;
  EXPECT_EQ(Child<QLabel>(dialog, "label_version")->text(), QStringLiteral("当前版本为：v1.1.0"));
  EXPECT_EQ(Child<QLabel>(dialog, "label_3")->text(), QStringLiteral("可去官网查看最新版本"));
  // The version is changed only after the first dialog exists; the new dialog shows "2.0.7", so
  // the label is filled when a dialog is constructed.
  CD->appInfo->setVersion("2.0.7");
  VersionUpdateDialog later;
  EXPECT_EQ(Child<QLabel>(later, "label_version")->text(), QStringLiteral("当前版本为：v2.0.7"));
}

TEST_F(AboutDialogsTest, HelpDialogShowsTheLinksStoredWhenItWasMade) {
  const QString home = QString::fromLatin1(kHomeHost) + QLatin1Char('/');
  const QString android = QStringLiteral("https://dl.xo.test/android/XoExtendScreen.apk");
  const QString ios = QStringLiteral("https://apps.xo.test/app/扩展屏/id42");
  // Both pictures are read back into module grids and compared with grids encoded from the
  // expected URL's UTF-8 bytes; the pair is ordered android label first, iOS label second.
  auto codes = [](const HelpDialog& dialog) {
    return std::make_pair(
        ReadDownloadPicture(Child<QLabel>(dialog, "label_qrcode_android")
                                ->pixmap(Qt::ReturnByValue)),
        ReadDownloadPicture(Child<QLabel>(dialog, "label_qrcode_ios")->pixmap(Qt::ReturnByValue)));
  };

  // Before the web configuration arrived: the home page twice.
  HelpDialog before;
  // With nothing stored yet, both codes encode the web host with a trailing slash.
  EXPECT_EQ(codes(before), std::make_pair(ExpectedGrid(home.toUtf8()), ExpectedGrid(home.toUtf8())));

  // Values stored now reach only dialogs constructed afterwards, as the unchanged check on
  // `before` below shows.
  CD->valueStore->set(kAndroidDownloadUrlKey, kx::ValueQt(android));
  CD->valueStore->set(kIosDownloadUrlKey, kx::ValueQt(ios));
  HelpDialog after;
  EXPECT_EQ(codes(after),
            std::make_pair(ExpectedGrid(android.toUtf8()), ExpectedGrid(ios.toUtf8())));
  // An open dialog does not follow later changes.
  EXPECT_EQ(codes(before), std::make_pair(ExpectedGrid(home.toUtf8()), ExpectedGrid(home.toUtf8())));

  // SetQRCodes redraws, the home page standing in for an empty link.
  after.SetQRCodes(QString(), android);
  // The first argument draws the android label and the second the iOS label: the empty first link
  // falls back to the home page, and the iOS label now shows the android link.
  EXPECT_EQ(codes(after),
            std::make_pair(ExpectedGrid(home.toUtf8()), ExpectedGrid(android.toUtf8())));

  // The sheet fixes the code labels at 70 x 70 times the factor; the 100 x 100 pictures are
  // scaled into them.
  for (const char* name : {"label_qrcode_android", "label_qrcode_ios"}) {
    QLabel* label = Child<QLabel>(after, name);
    EXPECT_TRUE(label->hasScaledContents()) << name;
    // Polishing applies the style sheet, so the maximum width read next is the one the sheet sets;
    // the tolerance of 1 covers rounding of 70 times a fractional factor.
    after.ensurePolished();
    label->ensurePolished();
    EXPECT_NEAR(label->maximumWidth(), 70 * ComputeDpiScale(), 1.0) << name;
    EXPECT_EQ(label->minimumSize(), label->maximumSize()) << name;
  }

  const std::pair<const char*, const char*> texts[] = {
      {"label", "1.请在副屏设备下载安装Xo扩展屏APP"},
      {"label_2", "移动端下载地址："},
      {"label_5", " ios端下载"},
      {"label_7", " Android端下载"},
      {"label_8",
       "2.请确保主屏和副屏处于同一个WiFi网络下\n"
       "3.同时打开副屏端软件和主屏端软件，在副屏端点击搜索到的设备，一键连接"},
  };
  for (const auto& [name, text] : texts) {
    EXPECT_EQ(Child<QLabel>(after, name)->text(), QString::fromUtf8(text)) << name;
  }
}

// The same dialog is shown twice through exec; the checks run inside the running loop, so they see
// the state of a visible dialog, not of one merely constructed.
TEST_F(AboutDialogsTest, AboutDialogKeepsItsVersionAndPromotionRowHiddenAcrossShows) {
  AboutUsDialog dialog;
  const QString description = QStringLiteral(
      "Xo扩展屏支持将手机，平板设备变成Windows电脑的\n额外显示屏，可以将您的手机移动设备作为电脑附带"
      "的\n显示屏进行阅读文档等工作。帮助用户使用多个屏幕进\n行多任务处理，提高工作效率。");
  for (int show = 0; show < 2; ++show) {
    SCOPED_TRACE(show);
    auto* close = Child<QPushButton>(dialog, "pushButton_about_close");
    bool checked = false;
    EXPECT_EQ(ExecWith(dialog,
                       [&] {
                         // `checked` stays false if the action never ran inside exec, so the check
                         // after exec also proves that the in-loop expectations were evaluated.
                         checked = dialog.isVisible();
                         EXPECT_TRUE(Child<QLabel>(dialog, "label_about_app_version")->isHidden());
                         EXPECT_TRUE(Child<QWidget>(dialog, "widget_promote")->isHidden());
                         EXPECT_TRUE(Child<QLabel>(dialog, "label_3")->isVisible());
                         QTest::mouseClick(close, Qt::LeftButton);
                       }),
              0);
    EXPECT_TRUE(checked);
    // Read after the dialog is closed, on both rounds: a second show must not change the
    // description or the name.
    EXPECT_EQ(Child<QLabel>(dialog, "label_3")->text(), description);
    EXPECT_EQ(Child<QLabel>(dialog, "label_about_app_name")->text(), QStringLiteral("Xo扩展屏"));
  }
  // The logo the sheets show is a registered resource.
  EXPECT_FALSE(QPixmap(QStringLiteral(":/image/app_logo.png")).isNull());
}

}  // namespace
