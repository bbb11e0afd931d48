// Every row of the window table applied to a stand-in window: size, title strip, style sheet,
// header properties and the frame-setup command, at the DPI this run was started with. Prints the
// table for the run's factor.
#include "UI/frame/window-frame.h"

#include <gtest/gtest.h>

#include <QDialog>
#include <QFile>
#include <QHBoxLayout>
#include <QMainWindow>
#include <QPushButton>
#include <QVBoxLayout>
#include <QVariantList>
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

#include "UI/frame/dpi-scale.h"
#include "UI/frame/qss-manager.h"
#include "UI/login/login-dialog.h"
#include "UI/login/qrcode-widget.h"
#include "platform/kxportal/portal-commands.h"
#include "tests/platform/kx/bridge-fixture.h"

namespace {

// A window of the row's base class with a title strip holding the header controls by name.
std::unique_ptr<QWidget> MakeStandIn(const WindowFrame& frame) {
  // The base class is picked by the row's name. MainWindow gets a QMainWindow with a central body.
  // QRCodeWidget and XoToolsItemWidget become children of one shared widget. FirstTooltipsForm
  // becomes a parentless QWidget. Every other row becomes a QDialog.
  std::unique_ptr<QWidget> window;
  QWidget* body = nullptr;
  if (std::string(frame.window) == "MainWindow") {
    auto* main = new QMainWindow;
    body = new QWidget(main);
    main->setCentralWidget(body);
    window.reset(main);
  } else if (std::string(frame.window) == "QRCodeWidget" ||
             std::string(frame.window) == "XoToolsItemWidget") {
    // Child widgets: a list item or a page's square, with a parent of their own.
    static QWidget* const list = new QWidget;
    window = std::make_unique<QWidget>(list);
    body = window.get();
  } else if (std::string(frame.window) == "FirstTooltipsForm") {
    window = std::make_unique<QWidget>();
    body = window.get();
  } else {
    window = std::make_unique<QDialog>();
    body = window.get();
  }
  // The header buttons go into the named strip's horizontal layout when the row has a strip,
  // otherwise straight into the body's vertical layout.
  auto* layout = new QVBoxLayout(body);
  QWidget* strip = body;
  if (frame.title_strip != nullptr) {
    strip = new QWidget(body);
    strip->setObjectName(QString::fromLatin1(frame.title_strip));
    new QHBoxLayout(strip);
    layout->addWidget(strip);
  }
  // Buttons are added in the row's order with the row's names, because the header-buttons property
  // is later compared index by index.
  for (const char* name : frame.header_buttons) {
    auto* button = new QPushButton(strip);
    button->setObjectName(QString::fromLatin1(name));
    strip->layout()->addWidget(button);
  }
  return window;
}

// The handler on the portal target records each frame-setup command's window, together with its
// header-height property at that moment. This lets the test prove the property was set before the
// command was sent.
class WindowFrameTest : public BridgeFixture {
 protected:
  void SetUp() override {
    BridgeFixture::SetUp();
    CD->registerTarget(kxportal::kPortalTarget,
                       [this](int command, const kx::Value& value, const kx::ReplyFunction&) {
                         if (command == kxportal::kPortalCmdFrameSetup) {
                           // The header must be complete when the command arrives.
                           auto* window = static_cast<QWidget*>(value.toPointer());
                           frame_setups_.push_back(window);
                           heights_at_command_.push_back(window->property(kHeaderHeightProperty));
                         }
                         // Every command is answered with true, including commands other than
                         // frame setup.
                         return kx::Value(true);
                       });
  }
  std::vector<QWidget*> frame_setups_;
  std::vector<QVariant> heights_at_command_;
};

// Truncates toward zero as the production sizing does; for example, 715 × 1.25 = 893.75 gives 893.
int Trunc(int value, double s) { return static_cast<int>(value * s); }

TEST_F(WindowFrameTest, EveryRowAtThisRunsFactor) {
  const double s = ComputeDpiScale();
  std::printf("factor %g\n", s);
  std::printf("%-26s | %-11s | %-5s | %-11s | %-14s | %-6s | %s\n", "window", "size", "strip",
              "header_btns", "header_visible", "height", "cmd 100");
  // The table must have exactly 17 rows; a row added or removed fails here before the loop.
  ASSERT_EQ(WindowFrames().size(), 17u);
  for (const WindowFrame& frame : WindowFrames()) {
    SCOPED_TRACE(frame.window);
    // Recordings are reset for each row, so the command checks below count only this row's
    // commands.
    frame_setups_.clear();
    heights_at_command_.clear();
    std::unique_ptr<QWidget> window = MakeStandIn(frame);
    QssManager* manager = RunFrameSequence(window.get(), frame.window);
    ASSERT_NE(manager, nullptr);
    // The manager returned by the sequence is owned by the window it framed.
    EXPECT_EQ(manager->parent(), window.get());

    // Size.
    switch (frame.size_rule) {
      // kTruncated truncates both sides and fixes the size (minimum equals maximum). kRounded uses
      // lround, so 502 × 1.25 = 627.5 becomes 628. kFixedHeightMinimumWidth checks the height and
      // minimum width. kFixedWidth checks only the width bounds. kNone checks nothing.
      case FrameSize::kTruncated:
        EXPECT_EQ(window->size(), QSize(Trunc(frame.width, s), Trunc(frame.height, s)));
        EXPECT_EQ(window->minimumSize(), window->maximumSize());
        break;
      case FrameSize::kRounded:
        EXPECT_EQ(window->size(), QSize(static_cast<int>(std::lround(frame.width * s)),
                                        static_cast<int>(std::lround(frame.height * s))));
        break;
      case FrameSize::kFixedHeightMinimumWidth:
        EXPECT_EQ(window->height(), Trunc(frame.height, s));
        EXPECT_EQ(window->minimumWidth(), Trunc(frame.width, s));
        break;
      case FrameSize::kFixedWidth:
        EXPECT_EQ(window->minimumWidth(), Trunc(frame.width, s));
        EXPECT_EQ(window->maximumWidth(), Trunc(frame.width, s));
        break;
      case FrameSize::kNone:
        break;
    }
    if (frame.set_flags) {
      // Qt marks a widget without a parent as a window itself.
      const Qt::WindowFlags expected =
          window->parentWidget() == nullptr ? frame.flags | Qt::Window : frame.flags;
      EXPECT_EQ(window->windowFlags(), expected);
    }
    // The translucent-background attribute is expected on the FirstTooltipsForm row and on no
    // other row.
    EXPECT_EQ(window->testAttribute(Qt::WA_TranslucentBackground),
              std::string(frame.window) == "FirstTooltipsForm");

    // Title strip and style sheet.
    int strip_height = -1;
    // strip_height stays at -1 when there is no strip; the printed table shows '-' for it.
    if (frame.title_strip != nullptr) {
      auto* strip = window->findChild<QWidget*>(QString::fromLatin1(frame.title_strip));
      ASSERT_NE(strip, nullptr);
      strip_height = strip->height();
      EXPECT_EQ(strip_height, Trunc(frame.title_strip_height, s));
    }
    if (frame.style_sheet != nullptr) {
      QFile sheet(QString::fromLatin1(frame.style_sheet));
      ASSERT_TRUE(sheet.open(QIODevice::ReadOnly)) << frame.style_sheet;
      EXPECT_EQ(window->styleSheet(),
                QssManager::ScaleStyleSheet(QString::fromUtf8(sheet.readAll())));
    }

    // Header properties.
    const QVariant buttons = window->property(kHeaderButtonsProperty);
    const QVariant visible = window->property(kHeaderVisibleProperty);
    const QVariant height = window->property(kHeaderHeightProperty);
    // The property exists exactly when the row asks for header buttons.
    EXPECT_EQ(buttons.isValid(), frame.set_header_buttons);
    if (frame.set_header_buttons) {
      const QVariantList list = buttons.toList();
      ASSERT_EQ(list.size(), static_cast<int>(frame.header_buttons.size()));
      for (int i = 0; i < list.size(); ++i) {
        // Each entry must be a QObject* whose object name matches the row's button at the same
        // index.
        EXPECT_EQ(list[i].userType(), static_cast<int>(QMetaType::QObjectStar));
        EXPECT_EQ(list[i].value<QObject*>()->objectName(),
                  QString::fromLatin1(frame.header_buttons[static_cast<size_t>(i)]));
      }
    }
    EXPECT_EQ(visible.isValid(), frame.set_header_visible);
    // When set, the visibility property is a bool and is always false.
    if (visible.isValid()) {
      EXPECT_EQ(visible.userType(), static_cast<int>(QMetaType::Bool));
      EXPECT_FALSE(visible.toBool());
    }
    // kTitleStrip must equal the strip's scaled height. kWindow must equal the whole window's
    // height. kZero must be an int 0. kNotSet must leave the property absent.
    switch (frame.header_height) {
      case HeaderHeight::kNotSet:
        EXPECT_FALSE(height.isValid());
        break;
      case HeaderHeight::kTitleStrip:
        EXPECT_EQ(height.userType(), static_cast<int>(QMetaType::Int));
        EXPECT_EQ(height.toInt(), strip_height);
        break;
      case HeaderHeight::kWindow:
        EXPECT_EQ(height.toInt(), window->height());
        break;
      case HeaderHeight::kZero:
        EXPECT_EQ(height.userType(), static_cast<int>(QMetaType::Int));
        EXPECT_EQ(height.toInt(), 0);
        break;
    }

    // The frame-setup command, after the properties.
    if (frame.frame_setup_command) {
      // There must be exactly one command, for this window. The height the handler saw must equal
      // the final property, so the properties were set before the command.
      ASSERT_EQ(frame_setups_.size(), 1u);
      EXPECT_EQ(frame_setups_[0], window.get());
      EXPECT_EQ(heights_at_command_[0], height);
    } else {
      EXPECT_TRUE(frame_setups_.empty());
    }

    const QString size_text = QStringLiteral("%1 x %2").arg(window->width()).arg(window->height());
    // The std::to_string temporaries live until the end of the full expression, so their c_str
    // pointers stay valid for this printf.
    std::printf("%-26s | %-11s | %-5s | %-11s | %-14s | %-6s | %s\n", frame.window,
                size_text.toUtf8().constData(),
                strip_height >= 0 ? std::to_string(strip_height).c_str() : "-",
                buttons.isValid() ? std::to_string(buttons.toList().size()).c_str() : "not set",
                visible.isValid() ? "false" : "not set",
                height.isValid() ? std::to_string(height.toInt()).c_str() : "-",
                frame_setups_.empty() ? "no" : "yes");
  }
}

// Literal values of a few windows at the factors where rounding and truncation part ways.
TEST_F(WindowFrameTest, KnownSizesAtThisRunsFactor) {
  // A size and strip height per window at a given factor; a strip of -1 skips the strip check.
  struct Known {
    double factor;
    const char* window;
    QSize size;
    int strip;  // -1: none
  };
  // At 1.25, XoToolsDialog truncates 715 × 1.25 = 893.75 to 893, while the rounded
  // JudgeNetworkHelperDialog turns 627.5 into 628. At 0.75, 715 gives 536.25, truncated to 536,
  // while 502 gives 376.5, rounded to 377.
  const Known known[] = {
      {1.0, "XoToolsDialog", {715, 520}, 38},
      {1.0, "JudgeNetworkHelperDialog", {502, 490}, 40},
      {1.25, "XoToolsDialog", {893, 650}, 47},
      {1.25, "JudgeNetworkHelperDialog", {628, 613}, 50},  // 627.5 and 612.5 rounded up
      {1.25, "UpdateMobileAppDialog", {425, 225}, -1},
      {1.5, "MainWindow", {1152, 810}, 75},
      {1.5, "FloatDownloadCodeDialog", {450, 240}, -1},
      {0.75, "XoToolsDialog", {536, 390}, 28},
      {0.75, "JudgeNetworkHelperDialog", {377, 368}, 30},  // 376.5 and 367.5 rounded up
  };
  const double s = ComputeDpiScale();
  int checked = 0;
  for (const Known& k : known) {
    // Only rows for the run's factor are checked, compared with a tolerance rather than exact
    // equality.
    if (std::fabs(k.factor - s) > 1e-9) continue;
    ++checked;
    const WindowFrame* frame = FindWindowFrame(k.window);
    ASSERT_NE(frame, nullptr);
    std::unique_ptr<QWidget> window = MakeStandIn(*frame);
    RunFrameSequence(window.get(), *frame);
    EXPECT_EQ(window->size(), k.size) << k.window;
    if (k.strip >= 0) {
      EXPECT_EQ(window->findChild<QWidget*>(QString::fromLatin1(frame->title_strip))->height(),
                k.strip)
          << k.window;
    }
  }
  // A factor with no literal rows is reported as skipped rather than passing silently.
  if (checked == 0) GTEST_SKIP() << "no literal values for factor " << s;
}

// A widget that runs its own frame sequence inside a window that runs one too (the QR square in
// the login dialog) has its layouts scaled once, as it has alone.
TEST_F(WindowFrameTest, QrSquareLayoutsAreScaledOnceInsideTheLoginDialog) {
  const double s = ComputeDpiScale();
  LoginDialog dialog;
  QRCodeWidget alone;
  QWidget plain_window;
  struct Case {
    const char* what;
    QWidget* square;
    QWidget* plain;  // layouts of the same kinds in the same place, scaled once below
  };
  // The reference layouts sit on a child of plain_window in the first case and on plain_window
  // itself in the second. Either way, they are scaled by one ScaleWidget call.
  const Case cases[] = {{"in the dialog", dialog.GetQrCodeWidget(), new QWidget(&plain_window)},
                        {"alone", &alone, &plain_window}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto* outer = new QHBoxLayout(c.plain);
    auto* inner = new QVBoxLayout();
    outer->addLayout(inner);
    // The expected margin is the unscaled default truncated after scaling; for example, 9 at 1.25
    // gives 11. A double scaling would give 14.
    const int margin = static_cast<int>(outer->contentsMargins().left() * s);
    QssManager::ScaleWidget(c.plain);  // once
    QLayout* layout = c.square->layout();
    ASSERT_NE(layout, nullptr);
    EXPECT_EQ(layout->contentsMargins(), QMargins(margin, margin, margin, margin));
    EXPECT_EQ(layout->spacing(), outer->spacing());
    // The square's nested layout is found by its object name, and its spacing must match the
    // once-scaled inner reference.
    auto* nested = c.square->findChild<QVBoxLayout*>("verticalLayout");
    ASSERT_NE(nested, nullptr);
    EXPECT_EQ(nested->spacing(), inner->spacing());
  }
}

// PromoteDrainageDialog's header height is its whole window height, with five header buttons.
// TooltipsDialog gets an empty button list and a height of 0.
TEST_F(WindowFrameTest, PromoteAndTooltipsHeaders) {
  auto promote = MakeStandIn(*FindWindowFrame("PromoteDrainageDialog"));
  RunFrameSequence(promote.get(), "PromoteDrainageDialog");
  EXPECT_EQ(promote->property(kHeaderHeightProperty).toInt(), promote->height());
  EXPECT_EQ(promote->property(kHeaderButtonsProperty).toList().size(), 5);

  auto tooltips = MakeStandIn(*FindWindowFrame("TooltipsDialog"));
  RunFrameSequence(tooltips.get(), "TooltipsDialog");
  EXPECT_TRUE(tooltips->property(kHeaderButtonsProperty).toList().isEmpty());
  EXPECT_EQ(tooltips->property(kHeaderHeightProperty).toInt(), 0);
}

TEST_F(WindowFrameTest, WithoutTheServiceModuleTheWindowIsStillFramed) {
  // With no portal handler registered, the sequence still returns a manager and makes the window
  // frameless. An unknown window name returns nullptr.
  CD->unregisterTarget(kxportal::kPortalTarget);
  QDialog dialog;
  ASSERT_NE(RunFrameSequence(&dialog, "LoginDialog"), nullptr);
  EXPECT_TRUE(dialog.windowFlags() & Qt::FramelessWindowHint);
  EXPECT_EQ(RunFrameSequence(&dialog, "NoSuchWindow"), nullptr);
}

}  // namespace
