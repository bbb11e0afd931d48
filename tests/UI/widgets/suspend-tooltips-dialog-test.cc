// SuspendTooltipsDialog offscreen: its frame (flags, inline sheet, scaled margins, no header and
// no frame-setup command) and its text.
#include "UI/widgets/suspend-tooltips-dialog.h"

#include <gtest/gtest.h>

#include <QGridLayout>
#include <QLabel>
#include <QTest>
#include <vector>

#include "UI/frame/dpi-scale.h"
#include "UI/frame/window-frame.h"
#include "UI/widgets/widget-names.h"
#include "platform/kxportal/portal-commands.h"
#include "tests/platform/kx/bridge-fixture.h"

namespace {

// Fixture that records every command sent to the portal target, so a test can check what the
// dialog sends while it is built.
class SuspendTooltipsDialogTest : public BridgeFixture {
 protected:
  void SetUp() override {
    BridgeFixture::SetUp();
    // Each command is appended to commands_ and answered with true; gtest builds a new fixture for
    // each test, so the list starts empty every time.
    CD->registerTarget(kxportal::kPortalTarget,
                       [this](int command, const kx::Value&, const kx::ReplyFunction&) {
                         commands_.push_back(command);
                         return kx::Value(true);
                       });
  }
  // Command numbers in the order they arrived.
  std::vector<int> commands_;
};

}  // namespace

TEST_F(SuspendTooltipsDialogTest, FrameIsItsOwn) {
  QWidget owner;
  // The dialog is a Qt child of owner, so owner deletes it when it leaves scope.
  auto* hint = new SuspendTooltipsDialog(&owner);
  EXPECT_EQ(hint->parent(), &owner);
  EXPECT_EQ(static_cast<int>(hint->windowFlags()), 0x4803);
  EXPECT_EQ(hint->objectName(), QStringLiteral("SuspendTooltipsDialog"));
  EXPECT_EQ(hint->windowTitle(), QStringLiteral("Dialog"));
  // No "<n>px;" value in the sheet, so it stays exactly as written at every factor.
  const QString sheet = QStringLiteral(
      "QDialog {background-color: #FFFFFF;border: 1px solid #EEEEEE;}"
      "QLabel {font-family:\"Microsoft YaHei\";font-size: 8pt;color: #666666;}");
  EXPECT_EQ(sheet.size(), 131);
  EXPECT_EQ(hint->styleSheet(), sheet);
  // An invalid QVariant means the dialog never set these dynamic properties.
  EXPECT_FALSE(hint->property(kHeaderButtonsProperty).isValid());
  EXPECT_FALSE(hint->property(kHeaderVisibleProperty).isValid());
  EXPECT_FALSE(hint->property(kHeaderHeightProperty).isValid());
  EXPECT_TRUE(commands_.empty());
  EXPECT_TRUE(hint->isHidden());
}

TEST_F(SuspendTooltipsDialogTest, LabelSitsInsideScaledMargins) {
  QWidget owner;
  SuspendTooltipsDialog hint(&owner);
  auto* layout = hint.findChild<QGridLayout*>(QString::fromLatin1(widget_names::kHintLayout));
  auto* label = hint.findChild<QLabel*>(QString::fromLatin1(widget_names::kHintText));
  ASSERT_NE(layout, nullptr);
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(layout->spacing(), 0);
  // Five design pixels times the factor, truncated: at 1.5 that is 7 (from 7.5).
  const int margin = static_cast<int>(5 * ComputeDpiScale());
  EXPECT_EQ(layout->contentsMargins(), QMargins(margin, margin, margin, margin));

  // As the settings dialog uses it: its own size, then shown.
  hint.setFixedSize(220, 40);
  hint.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&hint));
  // The label fills the fixed size less the margins: at factor 1.0 that is QRect(5, 5, 210, 30).
  EXPECT_EQ(label->geometry(), QRect(margin, margin, 220 - 2 * margin, 40 - 2 * margin));
}

TEST_F(SuspendTooltipsDialogTest, TextWithLineFeedShowsOnTwoLeftAlignedLines) {
  SuspendTooltipsDialog hint(nullptr);
  auto* label = hint.findChild<QLabel*>(QString::fromLatin1(widget_names::kHintText));
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(label->text(), QStringLiteral("TextLabel"));
  EXPECT_EQ(label->alignment(), Qt::AlignLeft | Qt::AlignVCenter);
  // Without word wrap, only the explicit line feed can put the text on a second line.
  EXPECT_FALSE(label->wordWrap());

  hint.SetText(QStringLiteral("关闭后，副屏将不播放声音"));
  // The one-line height is the baseline for the two-line check below.
  const int one_line = label->sizeHint().height();
  hint.SetText(QStringLiteral("关闭后，副屏将不播放声音\n打开后，副屏播放主屏的声音"));
  EXPECT_EQ(label->text(), QStringLiteral("关闭后，副屏将不播放声音\n打开后，副屏播放主屏的声音"));
  const int two_lines = label->sizeHint().height();
  // The bounds allow for line spacing: if one line is 16 px, two lines must measure between 24 and
  // 40.
  EXPECT_GT(two_lines, one_line * 3 / 2);
  EXPECT_LT(two_lines, one_line * 5 / 2);
}
