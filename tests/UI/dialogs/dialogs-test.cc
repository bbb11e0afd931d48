// MessageBoxDialog, ConnectApprovalDialog with its rows and UpdateMobileAppDialog offscreen: frame,
// texts, button modes and results, at the DPI this run was started with.
#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QHBoxLayout>
#include <QImage>
#include <QPixmap>
#include <QLabel>
#include <QList>
#include <QMetaObject>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QTextLayout>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "UI/dialogs/connect-approval-dialog.h"
#include "UI/dialogs/connect-approval-row.h"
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

constexpr char kAddress[] = "192.0.2.7";

// Now on the clock a row's waiting time is read against.
qint64 SteadyNow() { return QDeadlineTimer::current().deadline(); }

void AddRow(ConnectApprovalDialog& dialog, uint64_t session, const QString& name) {
  dialog.AddRow(session, name, QString::fromLatin1(kAddress), SteadyNow(), 30000);
}

QLabel* FindLabel(const QWidget* parent, const char* name) {
  return parent->findChild<QLabel*>(QString::fromLatin1(name));
}

QPushButton* FindButton(const QWidget* parent, const char* name) {
  return parent->findChild<QPushButton*>(QString::fromLatin1(name));
}

// Where `widget` lies in `ancestor`.
QRect In(const QWidget* widget, const QWidget* ancestor) {
  return QRect(widget->mapTo(ancestor, QPoint(0, 0)), widget->size());
}

// What the dialog said, in the order it said it: "allowed <session>", "refused <session>",
// "refused all <session> ...", "finished <result>".
class Heard {
 public:
  explicit Heard(ConnectApprovalDialog* dialog) {
    QObject::connect(dialog, &ConnectApprovalDialog::Allowed, [this](quint64 session) {
      said_.push_back("allowed " + std::to_string(session));
    });
    QObject::connect(dialog, &ConnectApprovalDialog::Refused, [this](quint64 session) {
      said_.push_back("refused " + std::to_string(session));
    });
    QObject::connect(dialog, &ConnectApprovalDialog::RefusedAll,
                     [this](const QList<quint64>& sessions) {
                       std::string all = "refused all";
                       for (const quint64 session : sessions) all += " " + std::to_string(session);
                       said_.push_back(all);
                     });
    QObject::connect(dialog, &QDialog::finished,
                     [this](int result) { said_.push_back("finished " + std::to_string(result)); });
  }
  const std::vector<std::string>& said() const { return said_; }

 private:
  std::vector<std::string> said_;
};

// The device name comes from the network. Whatever it holds, its row shows it as plain text on a
// line of its own, between quotes and isolated for bidirectional text, elided in the middle when
// it is too wide; the address, the waited time and the countdown below it; the buttons to the
// right; every line whole, in the same column, inside the row's margins.
TEST_F(DialogTest, ApprovalRowIsolatesTheNameAndShowsTheAddressApart) {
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
      {"long Chinese", QString::fromUtf8("楼上那家人客厅里靠窗那台用了好多年的旧平板电脑"),
       QString::fromUtf8("楼上那家人客厅里靠窗那台用了好多年的旧平板电脑"), true},
      {"address imitation", QString::fromUtf8("Living-room”（192.168.1.23"),
       QString::fromUtf8("Living-room”（192.168.1.23"), false},
      {"Arabic", QString::fromUtf8("هاتف أحمد"), QString::fromUtf8("هاتف أحمد"), false},
      {"long Arabic", QString::fromUtf8("هاتف أحمد الجديد في غرفة المعيشة بجانب النافذة الكبيرة"),
       QString::fromUtf8("هاتف أحمد الجديد في غرفة المعيشة بجانب النافذة الكبيرة"), true},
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
  const QString address = QString::fromLatin1(kAddress);
  int plain_width = 0;  // a long name does not widen the question
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ConnectApprovalDialog dialog;
    AddRow(dialog, 7, c.name);
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    QWidget* row = dialog.Row(7);
    ASSERT_NE(row, nullptr);
    QLabel* name = FindLabel(row, dialog_names::kApprovalDeviceName);
    QLabel* where = FindLabel(row, dialog_names::kApprovalAddress);
    QLabel* waited = FindLabel(row, dialog_names::kApprovalWaited);
    QLabel* countdown = FindLabel(row, dialog_names::kApprovalCountdown);
    QPushButton* allow = FindButton(row, dialog_names::kApprovalAllow);
    QPushButton* refuse = FindButton(row, dialog_names::kApprovalRefuse);
    ASSERT_TRUE(name != nullptr && where != nullptr && waited != nullptr && countdown != nullptr &&
                allow != nullptr && refuse != nullptr);

    // The name, isolated, between the quotes; nothing else on its line.
    const QString text = name->text();
    EXPECT_TRUE(text.startsWith(QString::fromUtf8("“") + fsi));
    EXPECT_TRUE(text.endsWith(pdi + QString::fromUtf8("”")));
    QString inner = text.mid(2, std::max(0, text.size() - 4));
    // Eliding joins a cut Arabic letter to the ellipsis with a zero-width joiner, which shapes
    // the letter and orders nothing; none may stand anywhere else.
    const QChar joiner(0x200D);
    inner.replace(joiner + QString::fromUtf8("…"), QString::fromUtf8("…"));
    inner.replace(QString::fromUtf8("…") + joiner, QString::fromUtf8("…"));
    EXPECT_FALSE(inner.contains(fsi) || inner.contains(pdi));
    for (const QChar ch : inner) EXPECT_TRUE(ch.isPrint()) << ch.unicode();
    if (c.elided) {
      EXPECT_LT(inner.size(), c.shown.size());
      const int ellipsis = inner.indexOf(QString::fromUtf8("…"));
      ASSERT_GT(ellipsis, 2);
      ASSERT_LT(ellipsis, inner.size() - 3);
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
    EXPECT_EQ(text.isRightToLeft(), false);

    // The address, then the waited time beside the countdown, on lines of their own below the
    // name; the three lines start in one column and the buttons stand to their right, in the
    // same order whatever the name's letters.
    EXPECT_EQ(where->text(), QString::fromUtf8("设备IP：") + address);
    EXPECT_EQ(waited->text(), QString::fromUtf8("已等待 0 秒"));
    EXPECT_EQ(countdown->text(), QString::fromUtf8("30 秒后自动拒绝"));
    EXPECT_LE(In(name, row).bottom(), In(where, row).top());
    EXPECT_LE(In(where, row).bottom(), In(waited, row).top());
    EXPECT_EQ(In(waited, row).top(), In(countdown, row).top());
    EXPECT_LT(In(waited, row).right(), In(countdown, row).left());
    EXPECT_EQ(In(name, row).left(), In(where, row).left());
    EXPECT_EQ(In(name, row).left(), In(waited, row).left());
    EXPECT_LT(In(allow, row).right(), In(refuse, row).left());
    EXPECT_EQ(row->layoutDirection(), Qt::LeftToRight);

    // Each line whole on one line, inside the row's 10-pixel side margins and clear of the
    // buttons.
    if (plain_width == 0) plain_width = dialog.width();
    EXPECT_EQ(dialog.width(), plain_width);
    for (QLabel* label : {name, where, waited, countdown}) {
      SCOPED_TRACE(label->objectName().toStdString());
      EXPECT_FALSE(label->wordWrap());
      EXPECT_EQ(label->textFormat(), Qt::PlainText);
      const QFontMetrics metrics(label->font());
      EXPECT_LE(metrics.horizontalAdvance(label->text()), label->contentsRect().width());
      EXPECT_GE(label->height(), metrics.height());
      EXPECT_LT(label->height(), 2 * metrics.lineSpacing());
      EXPECT_GE(In(label, row).left(), Trunc(10));
      EXPECT_LT(In(label, row).right(), In(allow, row).left());
    }
    for (QPushButton* button : {allow, refuse}) {
      EXPECT_GE(In(button, row).top(), 0);
      EXPECT_LE(In(button, row).bottom(), row->height() - 1);
    }
    EXPECT_LE(In(refuse, row).right(), row->width() - Trunc(10));
    EXPECT_LE(In(row, &dialog).right(), dialog.width() - 1);
  }
}

// The waited time in whole seconds, with minutes once there are any; never negative.
TEST_F(DialogTest, ApprovalWaitedTimeText) {
  const struct {
    qint64 waited_ms;
    const char* text;
  } cases[] = {
      {-5000, "已等待 0 秒"},       {0, "已等待 0 秒"},
      {999, "已等待 0 秒"},         {1000, "已等待 1 秒"},
      {59999, "已等待 59 秒"},      {60000, "已等待 1 分 0 秒"},
      {125000, "已等待 2 分 5 秒"}, {3600000, "已等待 60 分 0 秒"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ConnectApprovalRow::WaitedText(c.waited_ms).toStdString(), c.text) << c.waited_ms;
  }
}

// The question names the program that asks: window title, icon, and the title strip as the
// program's other dialogs show it.
TEST_F(DialogTest, ApprovalQuestionSaysWhoAsks) {
  ConnectApprovalDialog dialog;
  AddRow(dialog, 1, QStringLiteral("phone"));
  dialog.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
  EXPECT_EQ(dialog.windowTitle(), QString::fromUtf8("Xo扩展屏"));
  EXPECT_FALSE(dialog.windowIcon().availableSizes().isEmpty());  // the picture was found
  auto* strip = dialog.findChild<QWidget*>(QString::fromLatin1(dialog_names::kMessageBoxTitle));
  ASSERT_NE(strip, nullptr);
  QLabel* title = FindLabel(&dialog, dialog_names::kApprovalTitleName);
  QLabel* logo = FindLabel(&dialog, dialog_names::kApprovalLogo);
  ASSERT_TRUE(title != nullptr && logo != nullptr);
  EXPECT_EQ(title->text(), QString::fromUtf8("Xo扩展屏"));
  for (QLabel* label : {title, logo}) {
    EXPECT_TRUE(label->isVisible());
    EXPECT_EQ(label->parentWidget(), strip);
    EXPECT_GE(In(label, &dialog).left(), Trunc(10));
  }
  EXPECT_LT(In(logo, &dialog).right(), In(title, &dialog).left());
  EXPECT_EQ(logo->size(), QSize(Trunc(20), Trunc(20)));
}

// A row's 允许 takes no click during the row's first second on screen: when the dialog appears
// with it, when it is added to the open dialog (the rows already there stay enabled), and again
// when the dialog is shown anew. Then a click allows that row alone.
TEST_F(DialogTest, ApprovalAllowTakesNoClickDuringARowsFirstSecond) {
  ConnectApprovalDialog dialog;
  Heard heard(&dialog);
  QElapsedTimer first_on_screen;
  first_on_screen.start();
  AddRow(dialog, 1, QStringLiteral("phone"));
  dialog.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
  QPushButton* first = FindButton(dialog.Row(1), dialog_names::kApprovalAllow);
  ASSERT_NE(first, nullptr);
  EXPECT_FALSE(first->isEnabled());
  window_click::Click(first);
  QTest::mouseClick(first, Qt::LeftButton);
  EXPECT_TRUE(heard.said().empty());
  ASSERT_TRUE(QTest::qWaitFor([first] { return first->isEnabled(); }, 5000));
  EXPECT_GE(first_on_screen.elapsed(), 1000);

  QElapsedTimer second_on_screen;
  second_on_screen.start();
  AddRow(dialog, 2, QStringLiteral("tablet"));
  QPushButton* second = FindButton(dialog.Row(2), dialog_names::kApprovalAllow);
  ASSERT_NE(second, nullptr);
  EXPECT_FALSE(second->isEnabled());
  EXPECT_TRUE(first->isEnabled());
  window_click::Click(second);
  EXPECT_TRUE(heard.said().empty());
  window_click::Click(first);
  EXPECT_EQ(heard.said(), std::vector<std::string>{"allowed 1"});
  ASSERT_TRUE(QTest::qWaitFor([second] { return second->isEnabled(); }, 5000));
  EXPECT_GE(second_on_screen.elapsed(), 1000);
  window_click::Click(second);
  EXPECT_EQ(heard.said(), (std::vector<std::string>{"allowed 1", "allowed 2"}));

  dialog.hide();
  dialog.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
  EXPECT_FALSE(first->isEnabled());
  EXPECT_FALSE(second->isEnabled());
}

// A row's 允许 and 拒绝 that take no click look it: each is drawn otherwise while it is off.
TEST_F(DialogTest, ApprovalButtonsThatAreOffLookOff) {
  ConnectApprovalDialog dialog;
  AddRow(dialog, 1, QStringLiteral("phone"));
  dialog.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
  for (const char* name : {dialog_names::kApprovalAllow, dialog_names::kApprovalRefuse}) {
    SCOPED_TRACE(name);
    auto* button = dialog.Row(1)->findChild<QPushButton*>(QString::fromLatin1(name));
    ASSERT_NE(button, nullptr);
    button->setEnabled(false);
    const QImage off = button->grab().toImage();
    button->setEnabled(true);
    const QImage on = button->grab().toImage();
    EXPECT_NE(off, on) << "a button that is off looks like one that works";
  }
}

// The question can be answered while the program's modal update notice is open (the notice runs
// its own loop, as the application object runs it, over the main window).
TEST_F(DialogTest, ApprovalQuestionAnswerableOverTheUpdateNotice) {
  const struct {
    const char* button;
    const char* said;
  } cases[] = {{dialog_names::kApprovalAllow, "allowed 3"},
               {dialog_names::kApprovalRefuse, "refused 3"},
               {dialog_names::kApprovalRefuseAll, "refused all 3"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.button);
    QWidget main_window;
    main_window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&main_window));
    UpdateMobileAppDialog notice(&main_window);
    std::vector<std::string> said;
    bool notice_open_meanwhile = false;
    ExecWith(notice, [&] {
      ConnectApprovalDialog dialog;
      Heard heard(&dialog);
      AddRow(dialog, 3, QStringLiteral("phone"));
      dialog.show();
      dialog.raise();
      if (QTest::qWaitForWindowExposed(&dialog)) {
        QPushButton* button = FindButton(&dialog, c.button);
        // Once the row has stood on screen long enough to take a click.
        QPushButton* allow = FindButton(dialog.Row(3), dialog_names::kApprovalAllow);
        EXPECT_TRUE(QTest::qWaitFor([allow] { return allow->isEnabled(); }, 5000));
        window_click::Click(button);
        EXPECT_TRUE(QTest::qWaitFor([&heard] { return !heard.said().empty(); }, 1000));
      }
      said = heard.said();
      notice_open_meanwhile = notice.isVisible();
      notice.reject();
    });
    EXPECT_TRUE(notice_open_meanwhile);
    EXPECT_EQ(said, std::vector<std::string>{c.said});
  }
}

// Each row's 允许 and 拒绝 answer for that row alone; 拒绝全部, the title bar's button and Escape
// refuse every row that stood on screen, and the dialog stays for its owner to take the rows away;
// no key allows: a person typing elsewhere must not let a device in by pressing Enter or Space.
// On top, taking no focus, modal to no window (it blocks none), and no button is a default
// button.
TEST_F(DialogTest, ApprovalQuestionButtonsAndResults) {
  const struct {
    const char* by;  // a button's name, or keys
    std::vector<std::string> said;
    bool still_shown;
  } cases[] = {
      {dialog_names::kApprovalAllow, {"allowed 5"}, true},
      {dialog_names::kApprovalRefuse, {"refused 5"}, true},
      {dialog_names::kApprovalRefuseAll, {"refused all 4 5 6"}, true},
      {dialog_names::kMessageBoxClose, {"refused all 4 5 6"}, true},
      {"Escape", {"refused all 4 5 6"}, true},
      {"Return Enter Space", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.by);
    ConnectApprovalDialog dialog;
    Heard heard(&dialog);
    for (uint64_t session : {4u, 5u, 6u}) AddRow(dialog, session, QStringLiteral("phone"));
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    EXPECT_TRUE(dialog.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_TRUE(dialog.windowFlags().testFlag(Qt::FramelessWindowHint));
    EXPECT_TRUE(dialog.testAttribute(Qt::WA_ShowWithoutActivating));
    EXPECT_TRUE(dialog.windowFlags().testFlag(Qt::WindowDoesNotAcceptFocus));
    EXPECT_EQ(dialog.windowModality(), Qt::NonModal);
    EXPECT_EQ(dialog.parentWidget(), nullptr);
    QWidget* row = dialog.Row(5);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->objectName(), QString::fromLatin1(dialog_names::kApprovalRow));
    EXPECT_EQ(row->property(dialog_names::kApprovalRowSession).toULongLong(), 5u);
    QPushButton* allow = FindButton(row, dialog_names::kApprovalAllow);
    QPushButton* refuse = FindButton(row, dialog_names::kApprovalRefuse);
    QPushButton* refuse_all = FindButton(&dialog, dialog_names::kApprovalRefuseAll);
    ASSERT_TRUE(allow != nullptr && refuse != nullptr && refuse_all != nullptr);
    EXPECT_EQ(allow->text(), QString::fromUtf8("允许"));
    EXPECT_EQ(refuse->text(), QString::fromUtf8("拒绝"));
    EXPECT_EQ(refuse_all->text(), QString::fromUtf8("拒绝全部"));
    EXPECT_TRUE(refuse_all->isVisible());
    for (QPushButton* button : dialog.findChildren<QPushButton*>()) {
      SCOPED_TRACE(button->objectName().toStdString());
      EXPECT_FALSE(button->autoDefault() || button->isDefault());
    }
    EXPECT_EQ(allow->focusPolicy(), Qt::NoFocus);
    EXPECT_EQ(refuse->focusPolicy(), Qt::NoFocus);
    for (uint64_t session : {4u, 6u, 5u}) {
      QPushButton* steady = FindButton(dialog.Row(session), dialog_names::kApprovalAllow);
      ASSERT_TRUE(QTest::qWaitFor([steady] { return steady->isEnabled(); }, 5000));
    }

    const std::string by = c.by;
    if (by == "Escape") {
      QTest::keyClick(&dialog, Qt::Key_Escape);
    } else if (by == "Return Enter Space") {
      for (QWidget* target : {static_cast<QWidget*>(&dialog), dialog.focusWidget()}) {
        if (target == nullptr) continue;
        for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Space}) {
          QTest::keyClick(target, key);
        }
      }
    } else {
      const bool in_row = by == dialog_names::kApprovalAllow || by == dialog_names::kApprovalRefuse;
      window_click::Click(FindButton(in_row ? row : &dialog, c.by));
    }
    EXPECT_EQ(heard.said(), c.said);
    EXPECT_EQ(dialog.isVisible(), c.still_shown);
  }
}

// Rows are added at the bottom; the dialog grows around its top-left corner, from where it was
// shown or moved to, up to a bounded list that scrolls and a window that stays on the screen,
// and shrinks back as rows go, without moving.
TEST_F(DialogTest, ApprovalRowsComeAndGoWithoutMovingTheDialog) {
  ConnectApprovalDialog dialog;
  // Sessions counting down, so the order on screen is the order of arrival.
  AddRow(dialog, 100, QStringLiteral("phone"));
  dialog.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
  const QPoint place(40, 30);  // where the person put it
  dialog.move(place);
  const int one_row = dialog.height();
  const QRect screen = dialog.screen()->availableGeometry();
  auto* list = dialog.findChild<QScrollArea*>(QString::fromLatin1(dialog_names::kApprovalRows));
  ASSERT_NE(list, nullptr);
  int height = one_row;
  for (uint64_t session = 99; session > 88; --session) {
    SCOPED_TRACE(session);
    AddRow(dialog, session, QString::fromUtf8("设备 %1").arg(session));
    EXPECT_EQ(dialog.pos(), place);
    EXPECT_GE(dialog.height(), height);
    height = dialog.height();
    EXPECT_TRUE(screen.contains(dialog.frameGeometry()));
    QWidget* newest = dialog.Row(session);
    QWidget* before = dialog.Row(session + 1);
    ASSERT_TRUE(newest != nullptr && before != nullptr);
    EXPECT_TRUE(newest->isVisible());
    EXPECT_GT(In(newest, list->widget()).top(), In(before, list->widget()).bottom());
    if (dialog.rows() == 3) {
      // Three rows fit: all of them whole in view, nothing to scroll.
      EXPECT_GT(height, one_row);
      EXPECT_FALSE(list->verticalScrollBar()->isVisible());
      for (uint64_t shown : {100u, 99u, 98u}) {
        const QRect in_view = In(dialog.Row(shown), list->viewport());
        EXPECT_TRUE(list->viewport()->rect().contains(in_view)) << shown;
      }
    }
  }
  ASSERT_EQ(dialog.rows(), 12);
  // Twelve rows scroll.
  EXPECT_TRUE(list->verticalScrollBar()->isVisible());
  EXPECT_LT(list->viewport()->height(), list->widget()->height());
  // Rows go from the middle, the top and the bottom.
  for (uint64_t session : {95u, 100u, 89u, 94u, 93u, 92u, 91u, 90u, 96u, 97u, 98u}) {
    SCOPED_TRACE(session);
    QPointer<QWidget> row = dialog.Row(session);
    dialog.RemoveRow(session);
    EXPECT_EQ(dialog.Row(session), nullptr);
    EXPECT_TRUE(row.isNull() || !row->isVisible());
    EXPECT_EQ(dialog.pos(), place);
    EXPECT_LE(dialog.height(), height);
    height = dialog.height();
  }
  EXPECT_EQ(dialog.rows(), 1);
  EXPECT_EQ(dialog.height(), one_row);
  EXPECT_FALSE(list->verticalScrollBar()->isVisible());
  // A session that has a row gets no second one.
  AddRow(dialog, 99, QStringLiteral("again"));
  EXPECT_EQ(dialog.rows(), 1);
  EXPECT_EQ(dialog.height(), one_row);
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
