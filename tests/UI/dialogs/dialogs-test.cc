// MessageBoxDialog, ConnectApprovalDialog and UpdateMobileAppDialog offscreen: frame, texts, button
// modes and results, at the DPI this run was started with.
#include <gtest/gtest.h>

#include <QHBoxLayout>
#include <QLabel>
#include <QMetaObject>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>
#include <cstdio>
#include <functional>
#include <vector>

#include "UI/dialogs/connect-approval-dialog.h"
#include "UI/dialogs/dialog-names.h"
#include "UI/dialogs/message-box-dialog.h"
#include "UI/dialogs/update-mobile-app-dialog.h"
#include "UI/frame/dpi-scale.h"
#include "UI/frame/window-frame.h"
#include "platform/kxportal/portal-commands.h"
#include "tests/UI/frame/qt-test-main.h"
#include "tests/platform/kx/bridge-fixture.h"

namespace {

int Trunc(int value) { return static_cast<int>(value * ComputeDpiScale()); }

// Runs dialog.exec() and, once its loop runs, the action; returns exec's result.
int ExecWith(QDialog& dialog, const std::function<void()>& action) {
  QTimer::singleShot(0, &dialog, action);
  return dialog.exec();
}

class DialogTest : public BridgeFixture {
 protected:
  void SetUp() override {
    BridgeFixture::SetUp();
    CD->registerTarget(kxportal::kPortalTarget,
                       [this](int command, const kx::Value& value, const kx::ReplyFunction&) {
                         if (command == kxportal::kPortalCmdFrameSetup) {
                           frame_setups_.push_back(value.toPointer());
                         }
                         return kx::Value(true);
                       });
  }
  std::vector<void*> frame_setups_;
};

TEST_F(DialogTest, SlotsConnectedByNameResolve) {
  MessageBoxDialog box;
  UpdateMobileAppDialog notice;
  struct Named {
    QDialog* dialog;
    const char* object;
    const char* slot;
  };
  const Named named[] = {
      {&box, dialog_names::kMessageBoxOk, dialog_names::kSlotMessageBoxOk},
      {&box, dialog_names::kMessageBoxCancel, dialog_names::kSlotMessageBoxCancel},
      {&box, dialog_names::kMessageBoxClose, dialog_names::kSlotMessageBoxClose},
      {&notice, dialog_names::kUpdateClose, dialog_names::kSlotUpdateClose},
  };
  for (const Named& n : named) {
    EXPECT_GE(n.dialog->metaObject()->indexOfSlot(QMetaObject::normalizedSignature(n.slot)), 0)
        << n.slot;
    EXPECT_NE(n.dialog->findChild<QPushButton*>(QString::fromLatin1(n.object)), nullptr)
        << n.object;
  }
}

TEST_F(DialogTest, MessageBoxIsFramed) {
  MessageBoxDialog box;
  EXPECT_EQ(box.height(), Trunc(225));
  EXPECT_EQ(box.minimumHeight(), box.maximumHeight());
  EXPECT_EQ(box.minimumWidth(), Trunc(275));
  EXPECT_EQ(box.windowFlags() & ~Qt::WindowType_Mask, Qt::FramelessWindowHint);
  auto* title = box.findChild<QWidget*>(QString::fromLatin1(dialog_names::kMessageBoxTitle));
  ASSERT_NE(title, nullptr);
  EXPECT_EQ(title->height(), Trunc(36));
  EXPECT_EQ(box.property(kHeaderHeightProperty).toInt(), title->height());
  const QVariantList buttons = box.property(kHeaderButtonsProperty).toList();
  ASSERT_EQ(buttons.size(), 1);
  EXPECT_EQ(buttons[0].value<QObject*>()->objectName(),
            QString::fromLatin1(dialog_names::kMessageBoxClose));
  EXPECT_FALSE(box.styleSheet().isEmpty());
  ASSERT_EQ(frame_setups_.size(), 1u);
  EXPECT_EQ(frame_setups_[0], static_cast<void*>(&box));
}

TEST_F(DialogTest, MessageBoxButtonModes) {
  struct Step {
    int mode;
    const char* ok_arg;
    const char* cancel_arg;
    bool ok_visible;
    const char* ok_text;
    bool cancel_visible;
    const char* cancel_text;
  };
  // Each row is a sequence of calls on one box, so earlier calls show through.
  const std::vector<std::vector<Step>> sequences = {
      {{0, "安装", "不装", false, "确认", false, "取消"}},
      {{1, "好的", "不装", true, "好的", false, "取消"}},
      {{2, "安装", "不装", true, "安装", true, "不装"}},
      {{3, "安装", "不装", true, "确认", true, "取消"}},
      {{-1, "安装", "不装", true, "确认", true, "取消"}},
      {{2, "安装", "不装", true, "安装", true, "不装"},
       {1, "知道了", "别的", true, "知道了", false, "不装"}},
      {{0, "安装", "不装", false, "确认", false, "取消"},
       {7, "安装", "不装", false, "确认", false, "取消"}},
  };
  std::printf("%-4s | %-6s | %-8s | %-6s | %s\n", "mode", "ok", "ok text", "cancel", "cancel text");
  for (const auto& sequence : sequences) {
    MessageBoxDialog box;
    auto* ok = box.findChild<QPushButton*>(QString::fromLatin1(dialog_names::kMessageBoxOk));
    auto* cancel =
        box.findChild<QPushButton*>(QString::fromLatin1(dialog_names::kMessageBoxCancel));
    ASSERT_NE(ok, nullptr);
    ASSERT_NE(cancel, nullptr);
    EXPECT_FALSE(ok->isHidden());
    EXPECT_FALSE(cancel->isHidden());
    for (const Step& step : sequence) {
      box.SetButtons(step.mode, QString::fromUtf8(step.ok_arg), QString::fromUtf8(step.cancel_arg));
      EXPECT_EQ(!ok->isHidden(), step.ok_visible) << step.mode;
      EXPECT_EQ(ok->text().toStdString(), step.ok_text) << step.mode;
      EXPECT_EQ(!cancel->isHidden(), step.cancel_visible) << step.mode;
      EXPECT_EQ(cancel->text().toStdString(), step.cancel_text) << step.mode;
      std::printf("%-4d | %-6s | %-8s | %-6s | %s\n", step.mode,
                  ok->isHidden() ? "hidden" : "shown", ok->text().toUtf8().constData(),
                  cancel->isHidden() ? "hidden" : "shown", cancel->text().toUtf8().constData());
    }
  }
}

// The message box's buttons and exec()'s result when each closes it; the tests add their keys.
struct Closer {
  const char* closed_by;
  int result;
};
std::vector<Closer> ButtonClosers(const Closer& by_keys) {
  return {{dialog_names::kMessageBoxOk, MessageBoxDialog::kResultOk},
          {dialog_names::kMessageBoxCancel, MessageBoxDialog::kResultCancel},
          {dialog_names::kMessageBoxClose, MessageBoxDialog::kResultClosed},
          by_keys};
}

TEST_F(DialogTest, MessageBoxResults) {
  const std::vector<Closer> cases = ButtonClosers({"Escape", MessageBoxDialog::kResultClosed});
  std::printf("%-30s | %s\n", "closed by", "exec()");
  for (const Closer& c : cases) {
    MessageBoxDialog box;
    box.SetText(QStringLiteral("需要安装 Bonjour 服务"));
    box.SetButtons(2, QStringLiteral("安装"), QStringLiteral("取消"));
    const int result = ExecWith(box, [&box, &c] {
      if (std::string(c.closed_by) == "Escape") {
        QTest::keyClick(&box, Qt::Key_Escape);
      } else {
        QTest::mouseClick(box.findChild<QPushButton*>(QString::fromLatin1(c.closed_by)),
                          Qt::LeftButton);
      }
    });
    std::printf("%-30s | %d\n", c.closed_by, result);
    EXPECT_EQ(result, c.result) << c.closed_by;
  }
  // With no buttons only the title bar's close button is left: the box returns 0.
  MessageBoxDialog box;
  box.SetButtons(0, QString(), QString());
  EXPECT_EQ(ExecWith(box,
                     [&box] {
                       QTest::mouseClick(box.findChild<QPushButton*>(
                                             QString::fromLatin1(dialog_names::kMessageBoxClose)),
                                         Qt::LeftButton);
                     }),
            0);
}

TEST_F(DialogTest, MessageBoxText) {
  MessageBoxDialog box;
  auto* label = box.findChild<QLabel*>(QString::fromLatin1(dialog_names::kMessageBoxText));
  EXPECT_EQ(label->text(), QStringLiteral("TextLabel"));
  box.SetText(QStringLiteral("检测到未安装Bonjour服务"));
  EXPECT_EQ(label->text(), QStringLiteral("检测到未安装Bonjour服务"));
}

// The device name comes from the network: it is shown as plain text, without invisible characters,
// cut to a readable length.
TEST_F(DialogTest, ApprovalQuestionShowsTheNameAsPlainText) {
  const QString ellipsis = QString::fromUtf8("…");
  const QString long_name(40, QLatin1Char('n'));
  const QString emoji = QString::fromUtf8("\xF0\x9F\x93\xB1");  // one code point, two UTF-16 units
  struct Case {
    const char* what;
    QString name;
    QString shown;
  };
  const Case cases[] = {
      {"plain", QString::fromUtf8("张三的iPad"), QString::fromUtf8("张三的iPad")},
      {"markup", QStringLiteral("<b>PC</b><img src=x>"), QStringLiteral("<b>PC</b><img src=x>")},
      {"line breaks", QStringLiteral("a\nb\r\nc\tz"), QStringLiteral("a b c z")},
      {"direction override", QString::fromUtf8("evil\u202Egnp.exe"), QStringLiteral("evilgnp.exe")},
      {"control", QString::fromUtf8("x\x01\x7Fy"), QStringLiteral("xy")},
      {"blanks around", QStringLiteral("  pad  "), QStringLiteral("pad")},
      {"exactly the limit", QString(ConnectApprovalDialog::kMaxShownNameLength, QLatin1Char('m')),
       QString(ConnectApprovalDialog::kMaxShownNameLength, QLatin1Char('m'))},
      {"cut", long_name, long_name.left(ConnectApprovalDialog::kMaxShownNameLength) + ellipsis},
      {"cut by characters, not halves", emoji.repeated(40),
       emoji.repeated(ConnectApprovalDialog::kMaxShownNameLength) + ellipsis},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ConnectApprovalDialog dialog(c.name, QStringLiteral("192.0.2.7"));
    auto* label = dialog.findChild<QLabel*>(QString::fromLatin1(dialog_names::kMessageBoxText));
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->textFormat(), Qt::PlainText);
    EXPECT_EQ(ConnectApprovalDialog::ShownName(c.name), c.shown);
    EXPECT_EQ(label->text(), QString::fromUtf8("“") + c.shown +
                                 QString::fromUtf8("”（192.0.2.7）请求将本电脑作为扩展屏使用"));
  }
}

// 允许 and 拒绝 in the message box's places, on top, and no key allows: a person typing elsewhere
// must not let a device in by pressing Enter or Space.
TEST_F(DialogTest, ApprovalQuestionButtonsAndResults) {
  for (const Closer& c : ButtonClosers({"keys", MessageBoxDialog::kResultClosed})) {
    SCOPED_TRACE(c.closed_by);
    ConnectApprovalDialog dialog(QStringLiteral("phone"), QStringLiteral("192.0.2.7"));
    EXPECT_EQ(dialog.height(), Trunc(225));
    EXPECT_TRUE(dialog.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_TRUE(dialog.windowFlags().testFlag(Qt::FramelessWindowHint));
    auto* ok = dialog.findChild<QPushButton*>(QString::fromLatin1(dialog_names::kMessageBoxOk));
    auto* cancel =
        dialog.findChild<QPushButton*>(QString::fromLatin1(dialog_names::kMessageBoxCancel));
    ASSERT_TRUE(ok != nullptr && cancel != nullptr);
    EXPECT_EQ(ok->text(), QString::fromUtf8("允许"));
    EXPECT_EQ(cancel->text(), QString::fromUtf8("拒绝"));
    EXPECT_FALSE(ok->isHidden() || cancel->isHidden());
    EXPECT_FALSE(ok->autoDefault() || ok->isDefault() || cancel->autoDefault() ||
                 cancel->isDefault());
    EXPECT_EQ(ok->focusPolicy(), Qt::NoFocus);
    const int result = ExecWith(dialog, [&dialog, &c] {
      if (std::string(c.closed_by) == "keys") {
        // No key allows; then the title bar closes it.
        for (QWidget* target : {static_cast<QWidget*>(&dialog), dialog.focusWidget()}) {
          if (target == nullptr) continue;
          for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Space}) {
            QTest::keyClick(target, key);
          }
        }
        if (dialog.isVisible()) {
          QTest::mouseClick(
              dialog.findChild<QPushButton*>(QString::fromLatin1(dialog_names::kMessageBoxClose)),
              Qt::LeftButton);
        }
      } else {
        QTest::mouseClick(dialog.findChild<QPushButton*>(QString::fromLatin1(c.closed_by)),
                          Qt::LeftButton);
      }
    });
    EXPECT_EQ(result, c.result);
  }
}

TEST_F(DialogTest, UpdateNoticeTextsAndSizes) {
  UpdateMobileAppDialog notice;
  notice.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&notice));
  auto* heading = notice.findChild<QLabel*>(QStringLiteral("label_message_title"));
  auto* message = notice.findChild<QLabel*>(QStringLiteral("label_message"));
  auto* close = notice.findChild<QPushButton*>(QString::fromLatin1(dialog_names::kUpdateClose));
  ASSERT_NE(heading, nullptr);
  ASSERT_NE(message, nullptr);
  ASSERT_NE(close, nullptr);

  EXPECT_EQ(notice.windowTitle(), QStringLiteral("版本更新"));
  EXPECT_EQ(heading->text(), QStringLiteral("重要提示"));
  EXPECT_EQ(message->text(),
            QStringLiteral("电脑端已更新，为了更好的用户体验\n请更新手机端至最新版后再使用\n"
                           "点击下方“移动端app”下载新版"));
  EXPECT_TRUE(close->text().isEmpty());

  EXPECT_EQ(notice.size(), QSize(Trunc(340), Trunc(180)));
  EXPECT_EQ(notice.property(kHeaderHeightProperty).toInt(), notice.height());
  const int right_gap = notice.width() - close->mapTo(&notice, QPoint(close->width(), 0)).x();
  EXPECT_EQ(right_gap, Trunc(20));
  const int heading_bottom = heading->mapTo(&notice, QPoint(0, heading->height())).y();
  const int message_top = message->mapTo(&notice, QPoint(0, 0)).y();
  EXPECT_EQ(message_top - heading_bottom, Trunc(10));
  // The heading's font is the sheet's 12 pt bold, drawn with the CJK font.
  EXPECT_TRUE(heading->font().bold());
  EXPECT_EQ(heading->font().pointSize(), 12);
  EXPECT_TRUE(QFontMetrics(message->font()).inFont(QChar(0x7535)));  // 电

  std::printf("factor %g: window %d x %d, header_height %d, close gap %d, heading to message %d\n",
              ComputeDpiScale(), notice.width(), notice.height(),
              notice.property(kHeaderHeightProperty).toInt(), right_gap,
              message_top - heading_bottom);
  std::printf("title \"%s\" | heading \"%s\" | message \"%s\"\n",
              notice.windowTitle().toUtf8().constData(), heading->text().toUtf8().constData(),
              message->text().toUtf8().constData());
}

TEST_F(DialogTest, UpdateNoticeSitsOverTheMainWindowWhereverThatIsPlaced) {
  QWidget main_window;
  main_window.resize(Trunc(768), Trunc(540));
  main_window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&main_window));
  UpdateMobileAppDialog notice(&main_window);
  // As a window manager does: the main window is placed after the notice has opened.
  for (const QPoint& place : {QPoint(0, 0), QPoint(576, 270), QPoint(40, 700)}) {
    SCOPED_TRACE(place.x());
    main_window.move(place);
    if (!notice.isVisible()) {
      notice.show();
      ASSERT_TRUE(QTest::qWaitForWindowExposed(&notice));
    }
    EXPECT_EQ(notice.frameGeometry().center(), main_window.frameGeometry().center());
  }
}

TEST_F(DialogTest, UpdateNoticeEndsWithZero) {
  {
    UpdateMobileAppDialog notice;
    EXPECT_EQ(ExecWith(notice,
                       [&notice] {
                         QTest::mouseClick(notice.findChild<QPushButton*>(
                                               QString::fromLatin1(dialog_names::kUpdateClose)),
                                           Qt::LeftButton);
                       }),
              0);
  }
  {
    UpdateMobileAppDialog notice;
    EXPECT_EQ(ExecWith(notice, [&notice] { QTest::keyClick(&notice, Qt::Key_Escape); }), 0);
  }
  EXPECT_EQ(frame_setups_.size(), 2u);
}

}  // namespace

XO_QT_TEST_MAIN()
