// MessageBoxDialog, ConnectApprovalDialog and UpdateMobileAppDialog offscreen: frame, texts, button
// modes and results, at the DPI this run was started with.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QHBoxLayout>
#include <QLabel>
#include <QMetaObject>
#include <QPushButton>
#include <QTest>
#include <QTextLayout>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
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
#include "tests/support/window-click/window-click.h"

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

QLabel* ApprovalLabel(const QWidget& dialog, const char* name) {
  return dialog.findChild<QLabel*>(QString::fromLatin1(name));
}

QPushButton* ApprovalButton(const QWidget& dialog, const char* name) {
  return dialog.findChild<QPushButton*>(QString::fromLatin1(name));
}

// Where `widget` lies in its window.
QRect InWindow(const QWidget* widget) {
  return QRect(widget->mapTo(widget->window(), QPoint(0, 0)), widget->size());
}

// The device name comes from the network. Whatever it holds, it is shown as plain text on a line
// of its own, between quotes and isolated for bidirectional text, elided in the middle when it is
// too wide; the address is on a label of its own; every line is whole and inside the margins.
TEST_F(DialogTest, ApprovalQuestionIsolatesTheNameAndShowsTheAddressApart) {
  const QChar fsi(0x2068);  // first strong isolate
  const QChar pdi(0x2069);  // pop directional isolate
  const QString long_name = QStringLiteral(
      "Living-room phone of the family upstairs, the one by the window on the second floor");
  struct Case {
    const char* what;
    QString name;
    QString shown;  // the name between the isolates; for an elided name, the whole name
    bool elided;
  };
  const Case cases[] = {
      {"plain", QString::fromUtf8("张三的iPad"), QString::fromUtf8("张三的iPad"), false},
      {"short", QString::fromUtf8("客厅"), QString::fromUtf8("客厅"), false},
      {"one letter", QStringLiteral("A"), QStringLiteral("A"), false},
      {"long", long_name, long_name, true},
      {"address imitation", QString::fromUtf8("Living-room phone”（192.168.1.23"),
       QString::fromUtf8("Living-room phone”（192.168.1.23"), false},
      {"Arabic", QString::fromUtf8("هاتف أحمد"), QString::fromUtf8("هاتف أحمد"), false},
      {"Hebrew and digits", QString::fromUtf8("הטלפון של דנה 2"),
       QString::fromUtf8("הטלפון של דנה 2"), false},
      {"Hebrew address imitation", QString::fromUtf8("טלפון”（192.168.1.23"),
       QString::fromUtf8("טלפון”（192.168.1.23"), false},
      {"markup", QStringLiteral("<b>PC</b><img src=x>"), QStringLiteral("<b>PC</b><img src=x>"),
       false},
      {"line breaks and controls", QString::fromUtf8("a\nb\r\nc\tz\x01\x7F\u2028y"),
       QStringLiteral("a b c z y"), false},
      {"direction marks of its own", QString::fromUtf8("evil\u202Egnp.exe\u2069\u2066\u200F"),
       QStringLiteral("evilgnp.exe"), false},
      {"blanks around", QStringLiteral("  pad  "), QStringLiteral("pad"), false},
  };
  const QString address = QStringLiteral("192.0.2.7");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ConnectApprovalDialog dialog(c.name, address);
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    QLabel* name = ApprovalLabel(dialog, dialog_names::kApprovalDeviceName);
    QLabel* where = ApprovalLabel(dialog, dialog_names::kApprovalAddress);
    QLabel* sentence = ApprovalLabel(dialog, dialog_names::kMessageBoxText);
    ASSERT_TRUE(name != nullptr && where != nullptr && sentence != nullptr);

    // The name, isolated, between the quotes; nothing else on its line.
    const QString text = name->text();
    EXPECT_TRUE(text.startsWith(QString::fromUtf8("“") + fsi));
    EXPECT_TRUE(text.endsWith(pdi + QString::fromUtf8("”")));
    const QString inner = text.mid(2, std::max(0, text.size() - 4));
    EXPECT_FALSE(inner.contains(fsi) || inner.contains(pdi));
    for (const QChar ch : inner) EXPECT_TRUE(ch.isPrint()) << ch.unicode();
    if (c.elided) {
      EXPECT_LT(inner.size(), c.shown.size());
      const int ellipsis = inner.indexOf(QString::fromUtf8("…"));
      ASSERT_GT(ellipsis, 4);
      ASSERT_LT(ellipsis, inner.size() - 5);
      EXPECT_TRUE(c.shown.startsWith(inner.left(ellipsis)));
      EXPECT_TRUE(c.shown.endsWith(inner.mid(ellipsis + 1)));
    } else {
      EXPECT_EQ(inner, c.shown);
    }
    EXPECT_EQ(ConnectApprovalDialog::ShownName(c.name), c.shown);
    EXPECT_FALSE(text.contains(address));

    // Laid out from the left, whatever letters the name holds: the opening quote at the start
    // of the line and the closing one at its end, even where the paragraph's direction is taken
    // from the text (as a plain-text label does).
    QTextLayout layout(text, name->font());
    layout.beginLayout();
    QTextLine line = layout.createLine();
    line.setLineWidth(name->width());
    layout.endLayout();
    qreal leftmost = line.cursorToX(0);
    qreal rightmost = leftmost;
    for (int i = 1; i <= text.size(); ++i) {
      leftmost = std::min(leftmost, line.cursorToX(i));
      rightmost = std::max(rightmost, line.cursorToX(i));
    }
    EXPECT_EQ(line.cursorToX(0), leftmost);
    EXPECT_LT(line.cursorToX(0), line.cursorToX(1));
    EXPECT_EQ(line.cursorToX(text.size()), rightmost);
    EXPECT_LT(line.cursorToX(text.size() - 1), line.cursorToX(text.size()));

    // The address and the request on their own lines, below the name.
    EXPECT_EQ(where->text(), QString::fromUtf8("设备IP：") + address);
    EXPECT_EQ(sentence->text(), QString::fromUtf8("请求将本电脑作为扩展屏使用"));
    EXPECT_LE(InWindow(name).bottom(), InWindow(where).top());
    EXPECT_LE(InWindow(where).bottom(), InWindow(sentence).top());

    // Each line whole on one line, inside the message box's 10-pixel side margins; a long name
    // does not widen the question.
    EXPECT_EQ(dialog.width(), dialog.minimumWidth());
    for (QLabel* label : {name, where, sentence}) {
      SCOPED_TRACE(label->objectName().toStdString());
      EXPECT_FALSE(label->wordWrap());
      EXPECT_EQ(label->textFormat(), Qt::PlainText);
      const QFontMetrics metrics(label->font());
      EXPECT_LE(metrics.horizontalAdvance(label->text()), label->contentsRect().width());
      EXPECT_LT(label->height(), 2 * metrics.lineSpacing());
      EXPECT_GE(InWindow(label).left(), Trunc(10));
      EXPECT_LE(InWindow(label).right(), dialog.width() - Trunc(10));
    }
  }
}

// The question names the program that asks: window title, icon, and the title strip as the
// program's other dialogs show it.
TEST_F(DialogTest, ApprovalQuestionSaysWhoAsks) {
  ConnectApprovalDialog dialog(QStringLiteral("phone"), QStringLiteral("192.0.2.7"));
  dialog.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
  EXPECT_EQ(dialog.windowTitle(), QString::fromUtf8("Xo扩展屏"));
  EXPECT_FALSE(dialog.windowIcon().availableSizes().isEmpty());  // the picture was found
  auto* strip = dialog.findChild<QWidget*>(QString::fromLatin1(dialog_names::kMessageBoxTitle));
  ASSERT_NE(strip, nullptr);
  QLabel* title = ApprovalLabel(dialog, dialog_names::kApprovalTitleName);
  QLabel* logo = ApprovalLabel(dialog, dialog_names::kApprovalLogo);
  ASSERT_TRUE(title != nullptr && logo != nullptr);
  EXPECT_EQ(title->text(), QString::fromUtf8("Xo扩展屏"));
  for (QLabel* label : {title, logo}) {
    EXPECT_TRUE(label->isVisible());
    EXPECT_EQ(label->parentWidget(), strip);
    EXPECT_GE(InWindow(label).left(), Trunc(10));
  }
  EXPECT_LT(InWindow(logo).right(), InWindow(title).left());
  EXPECT_EQ(logo->size(), QSize(Trunc(20), Trunc(20)));
}

// 允许 takes no click during the question's first second on screen: it is shown disabled, then
// enabled, and a click on it then allows.
TEST_F(DialogTest, ApprovalAllowTakesNoClickDuringTheFirstSecond) {
  ConnectApprovalDialog dialog(QStringLiteral("phone"), QStringLiteral("192.0.2.7"));
  QPushButton* allow = ApprovalButton(dialog, dialog_names::kMessageBoxOk);
  ASSERT_NE(allow, nullptr);
  int result = -1;
  QObject::connect(&dialog, &QDialog::finished, [&result](int r) { result = r; });
  QElapsedTimer on_screen;
  on_screen.start();
  dialog.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
  EXPECT_FALSE(allow->isEnabled());
  window_click::Click(allow);
  QTest::mouseClick(allow, Qt::LeftButton);
  EXPECT_EQ(result, -1);
  EXPECT_TRUE(dialog.isVisible());
  ASSERT_TRUE(QTest::qWaitFor([allow] { return allow->isEnabled(); }, 5000));
  EXPECT_GE(on_screen.elapsed(), 1000);
  window_click::Click(allow);
  EXPECT_EQ(result, MessageBoxDialog::kResultOk);
}

// The question can be answered while the program's modal update notice is open (the notice runs
// its own loop, as the application object runs it, over the main window).
TEST_F(DialogTest, ApprovalQuestionAnswerableOverTheUpdateNotice) {
  for (const char* answer : {dialog_names::kMessageBoxOk, dialog_names::kMessageBoxCancel}) {
    SCOPED_TRACE(answer);
    QWidget main_window;
    main_window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&main_window));
    UpdateMobileAppDialog notice(&main_window);
    int result = -1;
    bool notice_open_meanwhile = false;
    ExecWith(notice, [&] {
      ConnectApprovalDialog dialog(QStringLiteral("phone"), QStringLiteral("192.0.2.7"));
      QObject::connect(&dialog, &QDialog::finished, [&result](int r) { result = r; });
      dialog.show();
      dialog.raise();
      if (QTest::qWaitForWindowExposed(&dialog)) {
        QPushButton* button = ApprovalButton(dialog, answer);
        EXPECT_TRUE(QTest::qWaitFor([button] { return button->isEnabled(); }, 5000));
        window_click::Click(button);
        EXPECT_TRUE(QTest::qWaitFor([&result] { return result != -1; }, 1000));
      }
      notice_open_meanwhile = notice.isVisible();
      notice.reject();
    });
    EXPECT_TRUE(notice_open_meanwhile);
    EXPECT_EQ(result, std::string(answer) == dialog_names::kMessageBoxOk
                          ? MessageBoxDialog::kResultOk
                          : MessageBoxDialog::kResultCancel);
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
        QPushButton* button = ApprovalButton(dialog, c.closed_by);
        EXPECT_TRUE(QTest::qWaitFor([button] { return button->isEnabled(); }, 5000));
        QTest::mouseClick(button, Qt::LeftButton);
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
