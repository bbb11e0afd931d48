// SliderButton offscreen: state and signal on presses, the knob's glide tick by tick, reversal,
// resize, SetChecked, and the painted colours and knob position.
#include "UI/widgets/slider-button.h"

#include <gtest/gtest.h>

#include <QColor>
#include <QImage>
#include <QMetaObject>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <vector>

#include "UI/frame/dpi-scale.h"
#include "UI/widgets/widget-names.h"

namespace {

const QColor kTrackOff(QStringLiteral("#DEDEDE"));
const QColor kTrackOn(QStringLiteral("#cbe7ff"));
const QColor kKnobOff(QStringLiteral("#646464"));
const QColor kKnobOn(QStringLiteral("#3ca6ff"));

// The gap between the track's edge and the knob at each DPI factor the program supports: 2 design
// pixels times the factor, truncated.
int Space() {
  const struct {
    double factor;
    int space;
  } table[] = {{1.0, 2}, {1.25, 2}, {1.5, 3}, {1.75, 3}, {2.0, 4}};
  for (const auto& row : table) {
    if (GetDpiScale() == row.factor) return row.space;
  }
  ADD_FAILURE() << "no space known for the DPI factor " << GetDpiScale();
  return 0;
}

QTimer* AnimationTimer(SliderButton& button) { return button.findChild<QTimer*>(); }

// One animation tick, as the timer would run it.
void Tick(SliderButton& button) {
  ASSERT_TRUE(QMetaObject::invokeMethod(&button, "slot_UpdateValue", Qt::DirectConnection));
  ASSERT_GE(button.metaObject()->indexOfSlot(widget_names::kSlotSliderTick), 0);
}

// Ticks until the timer stops; returns the number of ticks and records each offset. Gives up
// after `limit` ticks (a knob that never arrives).
int RunToRest(SliderButton& button, std::vector<int>* offsets, int limit = 1000) {
  int ticks = 0;
  while (AnimationTimer(button)->isActive() && ticks < limit) {
    Tick(button);
    ++ticks;
    if (offsets != nullptr) offsets->push_back(button.KnobOffset());
  }
  return ticks;
}

QImage Paint(SliderButton& button) { return button.grab().toImage(); }

// The colour at the knob's centre and at a point of the track the knob does not cover.
QColor KnobCentre(SliderButton& button, const QImage& image) {
  const int side = button.height() - 2 * Space();
  return image.pixelColor(button.KnobOffset() + Space() + side / 2, button.height() / 2);
}
QColor FreeTrack(SliderButton& button, const QImage& image) {
  const int x = button.KnobOffset() > button.width() / 4 ? button.height() / 2
                                                         : button.width() - button.height() / 2;
  return image.pixelColor(x, button.height() / 2);
}

}  // namespace

TEST(SliderButtonTest, GlideToOnAndBackTickByTick) {
  struct Case {
    int width;
    int height;
    int step;
    int end;
    int moving_ticks;  // ticks that move the knob; one more puts it on the end and stops
  };
  const Case cases[] = {
      {40, 20, 1, 20, 20},                       // the settings form at 96 dpi
      {60, 30, 2, 30, 15},                       // the same form at 144 dpi
      {50, 20, 2, 30, 15}, {80, 30, 3, 50, 17},  // the last move overshoots by 1 for one frame
      {20, 10, 1, 10, 10},  // narrower than 25: the step stays 1, so the knob still arrives
  };
  std::printf("%-7s | %-4s | %-3s | %-12s | %s\n", "size", "step", "end", "ticks on/off",
              "max overshoot");
  for (const Case& c : cases) {
    SliderButton button;
    button.resize(c.width, c.height);
    QSignalSpy changed(&button, &SliderButton::sig_CheckedChanged);
    ASSERT_FALSE(button.IsChecked());
    ASSERT_EQ(button.KnobOffset(), 0);

    QTest::mousePress(&button, Qt::LeftButton);
    EXPECT_TRUE(button.IsChecked());
    ASSERT_EQ(changed.size(), 1);
    EXPECT_EQ(changed[0][0].toBool(), true);
    EXPECT_EQ(button.EndOffset(), c.end);
    EXPECT_TRUE(AnimationTimer(button)->isActive());
    EXPECT_EQ(AnimationTimer(button)->interval(), 10);

    std::vector<int> offsets;
    const int on_ticks = RunToRest(button, &offsets);
    EXPECT_EQ(on_ticks, c.moving_ticks + 1) << c.width << "x" << c.height;
    EXPECT_EQ(button.KnobOffset(), c.end);
    // Moving ticks advance by one step; the last may pass the end by less than a step, and the
    // final tick puts the knob exactly on the end.
    int previous = 0;
    int overshoot = 0;
    for (size_t i = 0; i + 1 < offsets.size(); ++i) {
      EXPECT_EQ(offsets[i] - previous, c.step);
      EXPECT_LT(offsets[i], c.end + c.step);
      if (offsets[i] > c.end) overshoot = std::max(overshoot, offsets[i] - c.end);
      previous = offsets[i];
    }
    EXPECT_EQ(offsets.back(), c.end);

    QTest::mousePress(&button, Qt::LeftButton);
    EXPECT_FALSE(button.IsChecked());
    ASSERT_EQ(changed.size(), 2);
    EXPECT_EQ(changed[1][0].toBool(), false);
    EXPECT_EQ(button.EndOffset(), 0);
    const int off_ticks = RunToRest(button, nullptr);
    EXPECT_EQ(off_ticks, c.moving_ticks + 1);
    EXPECT_EQ(button.KnobOffset(), 0);
    std::printf("%3dx%-3d | %-4d | %-3d | %5d/%-6d | %d\n", c.width, c.height, c.step, c.end,
                on_ticks, off_ticks, overshoot);
  }
}

TEST(SliderButtonTest, PressDuringGlideReversesFromWhereTheKnobIs) {
  SliderButton button;
  button.resize(40, 20);
  QSignalSpy changed(&button, &SliderButton::sig_CheckedChanged);
  QTest::mousePress(&button, Qt::LeftButton);
  for (int i = 0; i < 7; ++i) Tick(button);
  ASSERT_EQ(button.KnobOffset(), 7);

  QTest::mousePress(&button, Qt::LeftButton);
  ASSERT_EQ(changed.size(), 2);
  EXPECT_EQ(changed[1][0].toBool(), false);
  EXPECT_EQ(button.KnobOffset(), 7);  // no jump: the glide turns round
  std::vector<int> offsets;
  EXPECT_EQ(RunToRest(button, &offsets), 8);
  EXPECT_EQ(offsets.front(), 6);
  EXPECT_EQ(button.KnobOffset(), 0);
}

TEST(SliderButtonTest, EveryMouseButtonAndDoubleClickToggle) {
  struct Case {
    const char* name;
    std::vector<bool> expected;
  };
  const Case cases[] = {
      {"left", {true}}, {"right", {true}}, {"middle", {true}}, {"double click", {true, false}}};
  for (const Case& c : cases) {
    SliderButton button;
    button.resize(40, 20);
    button.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&button));
    QSignalSpy changed(&button, &SliderButton::sig_CheckedChanged);
    const std::string name = c.name;
    if (name == "left") {
      QTest::mouseClick(&button, Qt::LeftButton);
    } else if (name == "right") {
      QTest::mouseClick(&button, Qt::RightButton);
    } else if (name == "middle") {
      QTest::mouseClick(&button, Qt::MiddleButton);
    } else {
      // What a widget receives for a double click: press, release, double click, release.
      QTest::mouseClick(&button, Qt::LeftButton);
      QTest::mouseDClick(&button, Qt::LeftButton);
      QTest::mouseRelease(&button, Qt::LeftButton);
    }
    ASSERT_EQ(changed.size(), static_cast<int>(c.expected.size())) << c.name;
    for (size_t i = 0; i < c.expected.size(); ++i) {
      EXPECT_EQ(changed[static_cast<int>(i)][0].toBool(), c.expected[i]) << c.name;
    }
    EXPECT_EQ(button.IsChecked(), c.expected.back()) << c.name;
  }
}

TEST(SliderButtonTest, RealTimerBringsTheKnobToRest) {
  SliderButton button;
  button.resize(40, 20);
  button.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&button));
  QTest::mouseClick(&button, Qt::LeftButton);
  QTRY_VERIFY_WITH_TIMEOUT(!AnimationTimer(button)->isActive(), 5000);
  EXPECT_EQ(button.KnobOffset(), 20);
  const QImage image = Paint(button);
  EXPECT_EQ(KnobCentre(button, image), kKnobOn);
  EXPECT_EQ(FreeTrack(button, image), kTrackOn);
}

TEST(SliderButtonTest, ColoursFollowTheStateAtOnceTheKnobFollowsTheGlide) {
  SliderButton button;
  button.resize(40, 20);
  button.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&button));
  QImage image = Paint(button);
  EXPECT_EQ(KnobCentre(button, image), kKnobOff);
  EXPECT_EQ(FreeTrack(button, image), kTrackOff);

  QTest::mousePress(&button, Qt::LeftButton);
  image = Paint(button);
  EXPECT_EQ(button.KnobOffset(), 0);  // not moved yet
  EXPECT_EQ(KnobCentre(button, image), kKnobOn);
  EXPECT_EQ(FreeTrack(button, image), kTrackOn);

  RunToRest(button, nullptr);
  image = Paint(button);
  // The knob now sits at the right end; the left end is bare track.
  EXPECT_EQ(image.pixelColor(button.width() - button.height() / 2, button.height() / 2), kKnobOn);
  EXPECT_EQ(image.pixelColor(button.height() / 2, button.height() / 2), kTrackOn);
}

TEST(SliderButtonTest, SetCheckedStoresOnlyAndResizePlacesTheKnob) {
  SliderButton button;
  button.resize(40, 20);
  button.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&button));
  QSignalSpy changed(&button, &SliderButton::sig_CheckedChanged);

  button.SetChecked(true);
  EXPECT_TRUE(button.IsChecked());
  EXPECT_EQ(changed.size(), 0);
  EXPECT_EQ(button.KnobOffset(), 0);
  EXPECT_FALSE(AnimationTimer(button)->isActive());
  QImage image = Paint(button);
  EXPECT_EQ(KnobCentre(button, image), kKnobOn);  // new colours, old place

  struct Size {
    int width;
    int height;
    int rest_on;
  };
  // At rest "on" the knob sits at width - width / 2 (for a 2:1 switch the same as width - height).
  const Size sizes[] = {{60, 30, 30}, {50, 20, 25}, {40, 20, 20}};
  for (const Size& s : sizes) {
    button.resize(s.width, s.height);
    EXPECT_EQ(button.KnobOffset(), s.rest_on) << s.width;
  }
  button.SetChecked(false);
  button.resize(44, 22);
  EXPECT_EQ(button.KnobOffset(), 0);
  EXPECT_EQ(changed.size(), 0);
}

TEST(SliderButtonTest, SettingsSwitchAtThisDpi) {
  // The settings form's switch is 40 x 20 design pixels times the factor.
  const double factor = GetDpiScale();
  const int width = static_cast<int>(40 * factor);
  const int height = static_cast<int>(20 * factor);
  SliderButton button;
  button.resize(width, height);
  button.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&button));
  QTest::mousePress(&button, Qt::LeftButton);
  EXPECT_EQ(button.EndOffset(), width - height);
  RunToRest(button, nullptr);
  const QImage image = Paint(button);
  const int side = height - 2 * Space();
  // The knob is a circle of side height - 2 * space at the right end.
  EXPECT_EQ(image.pixelColor(width - height + Space() + side / 2, height / 2), kKnobOn);
  EXPECT_EQ(image.pixelColor(height / 2, height / 2), kTrackOn);
  std::printf("factor %.2f: %dx%d, space %d, knob %d px\n", factor, width, height, Space(), side);
  // The knob's painted edges, read down its centre column: the track shows for exactly `space`
  // rows above and below it. The knob is far darker in red than the track or the track's
  // smoothed edge.
  const int column = width - height / 2;
  int top = -1;
  int bottom = -1;
  for (int y = 0; y < height; ++y) {
    if (image.pixelColor(column, y).red() >= kTrackOn.red()) continue;
    if (top < 0) top = y;
    bottom = y;
  }
  EXPECT_EQ(top, Space());
  EXPECT_EQ(height - 1 - bottom, Space());
}
