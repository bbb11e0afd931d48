// FirstTooltipsForm offscreen: its frame and initial values, the painted body and arrow on each
// side with everything else transparent, the text colour rule, and the close button.
#include "UI/widgets/first-tooltips-form.h"

#include <gtest/gtest.h>

#include <QColor>
#include <QImage>
#include <QLabel>
#include <QMetaObject>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <cstdio>
#include <vector>

#include "UI/frame/dpi-scale.h"
#include "UI/frame/window-frame.h"
#include "UI/widgets/widget-names.h"
#include "platform/kxportal/portal-commands.h"
#include "tests/platform/kx/bridge-fixture.h"

namespace {

// The colour the form's background starts with; IsBody compares only its RGB part and checks full
// opacity on its own.
const QColor kBody(185, 225, 255);

// The handler for the portal target appends each command number it receives, in order, and answers
// true, so a test can tell whether the form sent anything.
class FirstTooltipsFormTest : public BridgeFixture {
 protected:
  void SetUp() override {
    BridgeFixture::SetUp();
    CD->registerTarget(kxportal::kPortalTarget,
                       [this](int command, const kx::Value&, const kx::ReplyFunction&) {
                         commands_.push_back(command);
                         return kx::Value(true);
                       });
  }
  // Stays empty unless the form sends a command to the portal target, which is what the
  // constructor test expects.
  std::vector<int> commands_;
};

// Converting to ARGB32 makes every pixel read back in one format, so the alpha and colour checks
// below mean the same thing for every case.
QImage Paint(FirstTooltipsForm& form) {
  return form.grab().toImage().convertToFormat(QImage::Format_ARGB32);
}

// QColor::rgb() always carries an opaque alpha, so the alpha is tested separately; a blended edge
// pixel fails either test.
bool IsBody(const QImage& image, int x, int y) {
  const QColor c = image.pixelColor(x, y);
  return c.alpha() == 255 && c.rgb() == kBody.rgb();
}
// Only the alpha counts here: any colour with zero alpha is clear.
bool IsClear(const QImage& image, int x, int y) { return image.pixelColor(x, y).alpha() == 0; }

}  // namespace

TEST_F(FirstTooltipsFormTest, ConstructedAsTheMainWindowShowsIt) {
  QWidget owner;
  FirstTooltipsForm form(&owner);
  EXPECT_EQ(form.windowFlags(), Qt::Tool | Qt::FramelessWindowHint);
  EXPECT_TRUE(form.isWindow());
  EXPECT_TRUE(form.testAttribute(Qt::WA_TranslucentBackground));
  // The width is fixed by setting minimum and maximum to one value; at a scale of 1.5 it is 570,
  // and the cast drops any fraction.
  const int width = static_cast<int>(380 * ComputeDpiScale());
  EXPECT_EQ(form.minimumWidth(), width);
  EXPECT_EQ(form.maximumWidth(), width);
  EXPECT_EQ(form.BackgroundColor(), QColor(185, 225, 255, 255));
  EXPECT_EQ(form.ArrowSide(), FirstTooltipsForm::kArrowTop);
  EXPECT_DOUBLE_EQ(form.ArrowRatio(), 0.75);
  EXPECT_EQ(form.contentsMargins(), QMargins(25, 25, 25, 25));
  auto* label = form.findChild<QLabel*>(QString::fromLatin1(widget_names::kFirstTipsText));
  auto* button = form.findChild<QPushButton*>(QString::fromLatin1(widget_names::kFirstTipsClose));
  ASSERT_NE(label, nullptr);
  ASSERT_NE(button, nullptr);
  EXPECT_EQ(label->text(), QStringLiteral("不知道怎么使用，点这里查看使用帮助哦！"));
  EXPECT_TRUE(label->styleSheet().isEmpty());
  EXPECT_EQ(button->text(), QStringLiteral("我知道了"));
  EXPECT_TRUE(form.styleSheet().contains(QStringLiteral("#009FFF")));
  // No header and no frame-setup command for the bubble.
  EXPECT_FALSE(form.property(kHeaderVisibleProperty).isValid());
  EXPECT_FALSE(form.property(kHeaderHeightProperty).isValid());
  EXPECT_TRUE(commands_.empty());

  // Once laid out, the text and the button lie inside the body, clear of the arrow's band.
  form.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
  // The 25 px margin on every side; at width 570 this leaves 520 px across.
  const QRect inside(25, 25, form.width() - 50, form.height() - 50);
  for (QWidget* child : {static_cast<QWidget*>(label), static_cast<QWidget*>(button)}) {
    // mapTo gives the child's origin in the form's coordinates, since the label and button may sit
    // inside nested layouts.
    const QRect r(child->mapTo(&form, QPoint(0, 0)), child->size());
    EXPECT_TRUE(inside.contains(r)) << child->objectName().toStdString();
  }
}

TEST_F(FirstTooltipsFormTest, PaintsBodyAndArrowAndNothingElse) {
  struct Case {
    int side;
    double ratio;
    const char* name;
  };
  // The last two sides match none of the four arrow constants, so the switch below takes its
  // default branch for them.
  const Case cases[] = {
      {FirstTooltipsForm::kArrowLeft, 0.5, "left"},
      {FirstTooltipsForm::kArrowTop, 0.75, "top"},
      {FirstTooltipsForm::kArrowRight, 0.25, "right"},
      {FirstTooltipsForm::kArrowBottom, 0.3, "bottom"},
      {0, 0.5, "none"},
      {5, 0.5, "none (5)"},
  };
  FirstTooltipsForm form(nullptr);
  // The width is fixed, so only the height changes; the assertion confirms the form accepted 120.
  form.resize(form.width(), 120);
  const int w = form.width();
  const int h = form.height();
  ASSERT_EQ(h, 120);
  std::printf("%-8s | %-10s | %s\n", "side", "tip", "beyond tip");
  for (const Case& c : cases) {
    form.SetArrow(c.side, c.ratio);
    const QImage image = Paint(form);
    // Body: the middle of each band's inner edge; corners and the band elsewhere stay clear.
    EXPECT_TRUE(IsBody(image, w / 2, 22)) << c.name;
    // With h at 120 this is row 97, which has 22 rows below it, mirroring row 22 from the top.
    EXPECT_TRUE(IsBody(image, w / 2, h - 23)) << c.name;
    EXPECT_TRUE(IsClear(image, 1, 1)) << c.name;
    EXPECT_TRUE(IsClear(image, w - 2, h - 2)) << c.name;
    EXPECT_TRUE(IsClear(image, 20, 20)) << c.name;  // the body's rounded corner

    // Near the tip (3 px inside it) and just beyond it (2 px outside), per side.
    const int along_w = static_cast<int>(w * c.ratio);
    const int along_h = static_cast<int>(h * c.ratio);
    QPoint near_tip;
    QPoint beyond;
    switch (c.side) {
      case FirstTooltipsForm::kArrowLeft:
        near_tip = QPoint(13, along_h);
        beyond = QPoint(7, along_h);
        break;
      case FirstTooltipsForm::kArrowTop:
        near_tip = QPoint(along_w, 13);
        beyond = QPoint(along_w, 7);
        break;
      case FirstTooltipsForm::kArrowRight:
        // Column w - 1 is the last one, so w - 14 and w - 8 lie 13 and 7 px in from the right
        // edge, mirroring 13 and 7 on the left.
        near_tip = QPoint(w - 14, along_h);
        beyond = QPoint(w - 8, along_h);
        break;
      case FirstTooltipsForm::kArrowBottom:
        near_tip = QPoint(along_w, h - 14);
        beyond = QPoint(along_w, h - 8);
        break;
      default:
        // No arrow: the band in front of every side stays clear.
        EXPECT_TRUE(IsClear(image, 13, h / 2)) << c.name;
        EXPECT_TRUE(IsClear(image, w / 2, 13)) << c.name;
        EXPECT_TRUE(IsClear(image, w - 14, h / 2)) << c.name;
        EXPECT_TRUE(IsClear(image, w / 2, h - 14)) << c.name;
        std::printf("%-8s | %-10s | %s\n", c.name, "-", "-");
        // Skips the tip checks, which need near_tip and beyond and are set only for the four arrow
        // sides.
        continue;
    }
    std::printf("%-8s | (%3d,%3d)  | (%3d,%3d)\n", c.name, near_tip.x(), near_tip.y(), beyond.x(),
                beyond.y());
    EXPECT_TRUE(IsBody(image, near_tip.x(), near_tip.y())) << c.name;
    EXPECT_TRUE(IsClear(image, beyond.x(), beyond.y())) << c.name;
    // The arrow is 20 px wide at its base: 12 px to the side of the tip the band is clear.
    if (c.side == FirstTooltipsForm::kArrowTop || c.side == FirstTooltipsForm::kArrowBottom) {
      // Twelve pixels off the tip is beyond the 10 px half-base, so the band there must be clear.
      EXPECT_TRUE(IsClear(image, near_tip.x() + 12, near_tip.y())) << c.name;
    } else {
      EXPECT_TRUE(IsClear(image, near_tip.x(), near_tip.y() + 12)) << c.name;
    }
  }

  // A half-transparent colour paints half-transparent.
  form.SetBackgroundColor(10, 20, 30, 128);
  const QImage image = Paint(form);
  const QColor c = image.pixelColor(w / 2, 22);
  EXPECT_NEAR(c.alpha(), 128, 1);
  EXPECT_NEAR(c.red(), 10, 2);
  EXPECT_NEAR(c.blue(), 30, 2);
}

// An invalid colour must leave the label's style sheet empty and its palette at #333333; a valid
// one installs a "color: rgb(...)" sheet.
TEST_F(FirstTooltipsFormTest, TextColourOverridesTheSheetOnlyWhenValid) {
  FirstTooltipsForm form(nullptr);
  auto* label = form.findChild<QLabel*>(QString::fromLatin1(widget_names::kFirstTipsText));
  ASSERT_NE(label, nullptr);
  form.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
  EXPECT_EQ(label->palette().color(QPalette::WindowText), QColor(0x33, 0x33, 0x33));

  form.SetText(QStringLiteral("新的提示"), QColor());
  EXPECT_EQ(label->text(), QStringLiteral("新的提示"));
  EXPECT_TRUE(label->styleSheet().isEmpty());
  EXPECT_EQ(label->palette().color(QPalette::WindowText), QColor(0x33, 0x33, 0x33));

  form.SetText(QStringLiteral("红色的提示"), QColor(200, 30, 40));
  EXPECT_EQ(label->text(), QStringLiteral("红色的提示"));
  EXPECT_EQ(label->styleSheet(), QStringLiteral("color: rgb(200, 30, 40)"));
  // The new style sheet reaches the palette only once the label is polished again, so it is forced
  // here before the palette is read.
  label->ensurePolished();
  EXPECT_EQ(label->palette().color(QPalette::WindowText), QColor(200, 30, 40));
}

TEST_F(FirstTooltipsFormTest, CloseButtonEmitsCloseTooltips) {
  FirstTooltipsForm form(nullptr);
  // A lookup by name returns -1 when no slot has that signature, so this checks that the name in
  // widget_names still matches a slot of the form.
  EXPECT_GE(form.metaObject()->indexOfSlot(widget_names::kSlotFirstTipsClose), 0);
  form.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
  // The spy has to exist before the click, because it counts only emissions made after it is
  // created.
  QSignalSpy closed(&form, &FirstTooltipsForm::CloseTooltips);
  auto* button = form.findChild<QPushButton*>(QString::fromLatin1(widget_names::kFirstTipsClose));
  ASSERT_NE(button, nullptr);
  QTest::mouseClick(button, Qt::LeftButton);
  EXPECT_EQ(closed.size(), 1);
  // The bubble does not remove itself; its owner does.
  EXPECT_TRUE(form.isVisible());
}
