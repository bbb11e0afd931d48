// SettingDialog offscreen inside the real application object: frame and form, what it reads from
// and writes to XESApp (switch at once, name only through the title-bar button), the clear button
// and the hover hint, and the debug lines of the hidden secondary-screen page.
#include "UI/settings/setting-dialog.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEnterEvent>
#include <QEvent>
#include <QFile>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QMetaObject>
#include <QPushButton>
#include <QScrollArea>
#include <QSlider>
#include <QStackedWidget>
#include <QTest>
#include <QTimer>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "UI/frame/dpi-scale.h"
#include "UI/widgets/slider-button.h"
#include "UI/widgets/suspend-tooltips-dialog.h"
#include "UI/xes-app.h"
#include "tests/support/xes-app/xes-app-harness.h"

namespace {

XESApp* g_app = nullptr;
std::vector<QString> g_debug_lines;

void RecordMessage(QtMsgType type, const QMessageLogContext&, const QString& text) {
  if (type == QtDebugMsg) g_debug_lines.push_back(text);
}

// Scales a design size by ComputeDpiScale and truncates toward zero, so at a factor of 1.5 the
// height 283 gives 424.5 and then 424; the dialog's fixed size is compared against these truncated
// values.
int Trunc(int value) { return static_cast<int>(value * ComputeDpiScale()); }

// Looks up a descendant by object name; a missing name records a non-fatal failure tagged with the
// name and returns null, so the rest of the test still runs.
template <typename T>
T* Child(QObject& parent, const char* name) {
  T* child = parent.findChild<T*>(QString::fromLatin1(name));
  EXPECT_NE(child, nullptr) << name;
  return child;
}

// Delivers a synthetic enter event straight to the widget, with no real cursor, so hover handling
// can be exercised offscreen; the (1,1) local, scene and global points are arbitrary.
void SendEnter(QWidget* widget) {
  QEnterEvent enter(QPointF(1, 1), QPointF(1, 1), QPointF(1, 1));
  QCoreApplication::sendEvent(widget, &enter);
}
// Counterpart of SendEnter: a bare Leave event sent synchronously, which the hover tests use to
// hide the clear button and the hint again.
void SendLeave(QWidget* widget) {
  QEvent leave(QEvent::Leave);
  QCoreApplication::sendEvent(widget, &leave);
}

// Every test shares the one live XESApp, so the fixture puts back the fields the dialog reads
// before each test and captures debug output for that test alone.
class SettingDialogTest : public ::testing::Test {
 protected:
  // "Office-PC" is the baseline the device-name cases and the secondary-screen test compare
  // against; the old handler is kept so TearDown can restore it.
  void SetUp() override {
    g_app->device_name_ = QStringLiteral("Office-PC");
    g_app->broadcast_ = false;
    g_debug_lines.clear();
    previous_ = qInstallMessageHandler(&RecordMessage);
  }
  void TearDown() override { qInstallMessageHandler(previous_); }

  QtMessageHandler previous_ = nullptr;
};

// Checks the static form: the title, the scaled size, the auto-connected slot names, which widgets
// start hidden, the initial switch and slider states, and that the scaled sheet is shared by the
// listed children.
TEST_F(SettingDialogTest, FrameFormAndNamedSlots) {
  SettingDialog dialog;
  EXPECT_EQ(dialog.windowTitle(), QString::fromUtf8("设置"));
  EXPECT_EQ(dialog.size(), QSize(Trunc(500), Trunc(283)));
  EXPECT_EQ(Child<QWidget>(dialog, "widget_setting_title")->height(), Trunc(45));
  const char* named_slots[] = {"on_horizontalSlider_contrast_valueChanged(int)",
                               "on_horizontalSlider_brightness_valueChanged(int)",
                               "on_horizontalSlider_image_quality_valueChanged(int)",
                               "on_pushButton_device_name_clear_clicked()",
                               "on_pushButton_setting_close_clicked()",
                               "on_pushButton_can_search_clicked(bool)",
                               "on_pushButton_ask_before_connect_clicked(bool)"};
  for (const char* slot : named_slots) {
    // indexOfSlot only matches normalized signatures and returns -1 for a missing slot, so the
    // check requires a non-negative index.
    EXPECT_GE(dialog.metaObject()->indexOfSlot(QMetaObject::normalizedSignature(slot)), 0) << slot;
  }
  // Only page 0 can show: its tab and the display-settings row are hidden.
  for (const char* hidden : {"pushButton_exScn", "label_display_setting",
                             "pushButton_display_setting", "pushButton_device_name_clear"}) {
    EXPECT_TRUE(Child<QWidget>(dialog, hidden)->isHidden()) << hidden;
  }
  EXPECT_EQ(Child<QStackedWidget>(dialog, "stackedWidget")->currentIndex(), 0);
  auto* host = Child<QPushButton>(dialog, "pushButton_host");
  EXPECT_TRUE(host->isCheckable() && host->isChecked());
  EXPECT_TRUE(Child<QPushButton>(dialog, "pushButton_can_search")->isCheckable());
  EXPECT_TRUE(Child<QPushButton>(dialog, "pushButton_ask_before_connect")->isCheckable());
  EXPECT_EQ(Child<QLabel>(dialog, "label_ask_before_connect")->text(),
            QString::fromUtf8("连接前询问"));
  // All three sliders share the range 0..99 and start at its lower end.
  for (const char* name : {"horizontalSlider_contrast", "horizontalSlider_brightness",
                           "horizontalSlider_image_quality"}) {
    auto* slider = Child<QSlider>(dialog, name);
    EXPECT_EQ(slider->minimum(), 0);
    EXPECT_EQ(slider->maximum(), 99);
    EXPECT_EQ(slider->value(), 0);
  }
  EXPECT_NE(Child<SliderButton>(dialog, "widget_exScn_play_audio"), nullptr);
  // The dialog's sheet (scaled) is also set on these children.
  ASSERT_FALSE(dialog.styleSheet().isEmpty());
  for (const char* name :
       {"page_host", "page_exScn", "scrollAreaWidgetContents", "frame_input_device_name"}) {
    EXPECT_EQ(Child<QWidget>(dialog, name)->styleSheet(), dialog.styleSheet()) << name;
  }
  EXPECT_TRUE(Child<QScrollArea>(dialog, "scrollArea")->widgetResizable());
}

TEST_F(SettingDialogTest, PicturesTheSheetNamesExist) {
  SettingDialog dialog;
  const QString sheet = dialog.styleSheet();
  for (const char* picture :
       {":/image/be_searched_close.png", ":/image/be_searched_open.png",
        ":/image/device_name_clear.png", ":/image/device_name_clear_hover.png",
        ":/image/device_name_clear_press.png", ":/image/device_name_what_is.png",
        ":/image/device_name_what_is_hover.png", ":/image/device_name_what_is_press.png",
        ":/image/btn_display_setting.png", ":/image/dialog_close.png",
        ":/image/dialog_close_hover.png", ":/image/dialog_close_press.png"}) {
    // The ":/" paths are resource paths, so each picture must be both named in the sheet and
    // compiled into the resources.
    EXPECT_TRUE(sheet.contains(QString::fromLatin1(picture))) << picture;
    EXPECT_TRUE(QFile::exists(QString::fromLatin1(picture))) << picture;
  }
}

// Each switch shows its XESApp value at opening and writes each click through at once, also when
// the dialog is then cancelled.
TEST_F(SettingDialogTest, SwitchesWriteThroughOnEachClick) {
  // A pointer to a bool member of XESApp lets one loop drive both switches and read back whichever
  // field the button writes.
  struct Switch {
    const char* button;
    bool XESApp::*value;
    const char* debug_label;
  };
  const Switch switches[] = {
      {"pushButton_can_search", &XESApp::broadcast_, "[允许被搜索]: "},
      {"pushButton_ask_before_connect", &XESApp::ask_before_connect_, "[连接前询问]: "},
  };
  // SetUp does not reset ask_before_connect_, so it is saved here and put back after the loop.
  const bool saved_ask = g_app->ask_before_connect_;
  for (const Switch& sw : switches) {
    for (bool initial : {false, true}) {
      SCOPED_TRACE(std::string(sw.button) + (initial ? " on" : " off"));
      bool& value = g_app->*sw.value;
      value = initial;
      g_debug_lines.clear();
      // Built after the field is set, so the button's checked state reflects the value read at
      // construction.
      SettingDialog dialog;
      auto* button = Child<QPushButton>(dialog, sw.button);
      EXPECT_EQ(button->isChecked(), initial);
      EXPECT_TRUE(g_debug_lines.empty());  // checking it at opening is no click
      // The first click flips the field, and the debug line carries the new value: an initial
      // false logs "…: true".
      QTest::mouseClick(button, Qt::LeftButton);
      EXPECT_EQ(value, !initial);
      ASSERT_FALSE(g_debug_lines.empty());
      EXPECT_EQ(g_debug_lines.back(),
                QString::fromUtf8(sw.debug_label) + (initial ? "false" : "true"));
      QTest::mouseClick(button, Qt::LeftButton);
      EXPECT_EQ(value, initial);
      // The third click leaves the field flipped; reject() does not roll it back, which shows each
      // click is written through at once.
      QTest::mouseClick(button, Qt::LeftButton);
      dialog.reject();
      EXPECT_EQ(value, !initial);
    }
  }
  g_app->ask_before_connect_ = saved_ask;
}

// The rows of the host page all fit in the fixed-size dialog without overlapping.
TEST_F(SettingDialogTest, HostPageRowsFitWithoutOverlap) {
  SettingDialog dialog;
  // Shown so that the layout assigns real geometry before the rectangles are measured.
  dialog.show();
  QWidget* page = Child<QWidget>(dialog, "page_host");
  std::vector<QRect> rows;
  for (const char* name :
       {"pushButton_can_search", "pushButton_ask_before_connect", "frame_input_device_name",
        "label_can_search", "label_ask_before_connect", "label_device_name"}) {
    auto* widget = Child<QWidget>(dialog, name);
    // Each rectangle is mapped into page coordinates so that it can be compared with the page's
    // own rect.
    const QRect rect(widget->mapTo(page, QPoint(0, 0)), widget->size());
    EXPECT_TRUE(page->rect().contains(rect)) << name;
    EXPECT_GE(widget->height(), widget->minimumSizeHint().height()) << name;
    rows.push_back(rect);
  }
  // Switches and name field are one column: none overlaps another.
  for (size_t i = 0; i < 3; ++i) {
    // Only the first three entries, the two switches and the name frame, are compared pairwise;
    // the labels sit beside them and are left out.
    for (size_t j = i + 1; j < 3; ++j) EXPECT_FALSE(rows[i].intersects(rows[j])) << i << " " << j;
  }
}

// The device name changes only through the title-bar button, only to a non-empty text different
// from the name at opening, taken as typed.
TEST_F(SettingDialogTest, DeviceNameTable) {
  enum class How { kCloseButton, kEscape, kClearThenCloseButton };
  struct Case {
    const char* name;
    QString typed;
    How how;
    QString result;
  };
  // The name is not trimmed and case counts, so " PC " and "office-pc" are stored as typed; an
  // emptied field, Escape, or clear-then-close all keep "Office-PC".
  const Case cases[] = {
      {"new name", QStringLiteral("Living room"), How::kCloseButton, QStringLiteral("Living room")},
      {"two blanks", QStringLiteral("  "), How::kCloseButton, QStringLiteral("  ")},
      {"blanks around kept", QStringLiteral(" PC "), How::kCloseButton, QStringLiteral(" PC ")},
      {"case differs", QStringLiteral("office-pc"), How::kCloseButton, QStringLiteral("office-pc")},
      {"unchanged", QStringLiteral("Office-PC"), How::kCloseButton, QStringLiteral("Office-PC")},
      {"emptied", QString(), How::kCloseButton, QStringLiteral("Office-PC")},
      {"escape", QStringLiteral("Other"), How::kEscape, QStringLiteral("Office-PC")},
      {"cleared", QStringLiteral("Other"), How::kClearThenCloseButton, QStringLiteral("Office-PC")},
      {"long", QString(300, QLatin1Char('n')), How::kCloseButton, QString(300, QLatin1Char('n'))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_app->device_name_ = QStringLiteral("Office-PC");
    SettingDialog dialog;
    auto* edit = Child<QLineEdit>(dialog, "lineEdit_host_device_name");
    EXPECT_EQ(edit->text(), QStringLiteral("Office-PC"));
    int result = -1;
    // A zero timer fires only once exec() has started its modal loop, so the typing and clicks
    // happen inside that loop and end it.
    QTimer::singleShot(0, &dialog, [&] {
      edit->setText(c.typed);
      switch (c.how) {
        case How::kCloseButton:
          QTest::mouseClick(Child<QPushButton>(dialog, "pushButton_setting_close"), Qt::LeftButton);
          break;
        case How::kEscape:
          QTest::keyClick(&dialog, Qt::Key_Escape);
          break;
        case How::kClearThenCloseButton:
          QTest::mouseClick(Child<QPushButton>(dialog, "pushButton_device_name_clear"),
                            Qt::LeftButton);
          EXPECT_TRUE(edit->text().isEmpty());
          QTest::mouseClick(Child<QPushButton>(dialog, "pushButton_setting_close"), Qt::LeftButton);
          break;
      }
    });
    // Blocks until the close button or Escape ends the dialog; every path is expected to finish as
    // Rejected, so the name is saved independently of accept().
    result = dialog.exec();
    EXPECT_EQ(result, QDialog::Rejected);
    EXPECT_EQ(g_app->device_name_, c.result);
  }
}

TEST_F(SettingDialogTest, ClearButtonShowsOnlyOverTheNameFieldAndClears) {
  SettingDialog dialog;
  dialog.show();
  auto* frame = Child<QFrame>(dialog, "frame_input_device_name");
  auto* clear = Child<QPushButton>(dialog, "pushButton_device_name_clear");
  auto* edit = Child<QLineEdit>(dialog, "lineEdit_host_device_name");
  EXPECT_FALSE(clear->isVisible());
  SendEnter(frame);
  EXPECT_TRUE(clear->isVisible());
  QTest::mouseClick(clear, Qt::LeftButton);
  EXPECT_TRUE(edit->text().isEmpty());
  // After clearing, focus goes back to the field so the user can type straight away.
  EXPECT_EQ(dialog.focusWidget(), edit);
  SendLeave(frame);
  EXPECT_FALSE(clear->isVisible());
}

// The hint is the fixed size times the cached factor, centred under the question mark, 10 pixels
// below it, and goes when the mouse leaves.
TEST_F(SettingDialogTest, HintHangsCentredUnderTheQuestionMark) {
  SettingDialog dialog;
  dialog.show();
  auto* what_is = Child<QPushButton>(dialog, "pushButton_host_what_is");
  auto* page_host = Child<QWidget>(dialog, "page_host");
  const auto hints = dialog.findChildren<SuspendTooltipsDialog*>();
  ASSERT_EQ(hints.size(), 1);
  SuspendTooltipsDialog* hint = hints[0];
  // The hint is sized with GetDpiScale and truncated per dimension.
  const double s = GetDpiScale();
  EXPECT_EQ(hint->size(), QSize(static_cast<int>(125 * s), static_cast<int>(50 * s)));
  if (s == 1.5) {
    // At 1.5 the width is 125 × 1.5 = 187.5, truncated to 187, and the height is 50 × 1.5 = 75.
    EXPECT_EQ(hint->size(), QSize(187, 75));  // 187.5 truncated
  }
  EXPECT_FALSE(hint->isVisible());
  SendEnter(what_is);
  EXPECT_TRUE(hint->isVisible());
  // The question mark's position is relative to its parent; mapping it through page_host gives
  // global coordinates, because the hint is a separate top-level window.
  const QPoint p = page_host->mapToGlobal(what_is->pos());
  EXPECT_EQ(hint->pos(),
            QPoint(p.x() - (hint->width() - what_is->width()) / 2, p.y() + what_is->height() + 10));
  SendLeave(what_is);
  EXPECT_FALSE(hint->isVisible());
}

TEST_F(SettingDialogTest, SecondaryScreenControlsOnlyWriteDebugLines) {
  SettingDialog dialog;
  dialog.show();
  struct Case {
    const char* slider;
    int value;
    const char* line;
  };
  const Case cases[] = {{"horizontalSlider_contrast", 7, "[对比度]: 7"},
                        {"horizontalSlider_brightness", 99, "[亮度]: 99"},
                        {"horizontalSlider_image_quality", 1, "[画面质量]: 1"}};
  for (const Case& c : cases) {
    g_debug_lines.clear();
    // Every value differs from the starting 0, so setValue emits valueChanged exactly once and the
    // slot writes one line.
    Child<QSlider>(dialog, c.slider)->setValue(c.value);
    ASSERT_EQ(g_debug_lines.size(), 1u) << c.slider;
    EXPECT_EQ(g_debug_lines[0], QString::fromUtf8(c.line));
  }
  g_debug_lines.clear();
  auto* audio = Child<SliderButton>(dialog, "widget_exScn_play_audio");
  // A press alone is enough for this control to toggle on and log "true".
  QTest::mousePress(audio, Qt::LeftButton);
  ASSERT_FALSE(g_debug_lines.empty());
  EXPECT_EQ(g_debug_lines.back(), QString::fromUtf8("[允许副屏播放主屏音频]: true"));
  // None of these controls changes the name or the broadcast flag in XESApp.
  EXPECT_EQ(g_app->device_name_, QStringLiteral("Office-PC"));
  EXPECT_FALSE(g_app->broadcast_);
}

}  // namespace

// gtest strips its own flags first, and the harness receives the remaining arguments.
int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  xes_app_test::XesAppHarness harness;
  // g_app must be set before RunTests, because every test and the fixture dereference it.
  g_app = harness.Start(argc, argv);
  return harness.RunTests();
}
