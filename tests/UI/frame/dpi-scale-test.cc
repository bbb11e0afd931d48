// The DPI factor and the style-sheet scaling, at the DPI this run was started with.
#include "UI/frame/dpi-scale.h"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QScreen>
#include <cstdio>

#include "UI/frame/qss-manager.h"

namespace {

// The expected factor comes from the primary screen's logical DPI, so the test passes at whatever
// DPI the run starts with. When QT_FONT_DPI is set, the test also checks that the screen reports
// exactly that value; for example, 120 gives a factor of 1.25.
TEST(DpiScale, IsThePrimaryScreensLogicalDpiOver96) {
  ASSERT_NE(QGuiApplication::primaryScreen(), nullptr);
  const double dpi = QGuiApplication::primaryScreen()->logicalDotsPerInch();
  const QByteArray forced = qgetenv("QT_FONT_DPI");
  if (!forced.isEmpty()) {
    EXPECT_DOUBLE_EQ(dpi, forced.toDouble());
  }
  EXPECT_DOUBLE_EQ(ComputeDpiScale(), dpi / 96.0);
  // The cached getter must agree with a fresh computation, so both paths give the same factor.
  EXPECT_DOUBLE_EQ(GetDpiScale(), ComputeDpiScale());
  std::printf("logical dpi %.0f -> factor %g\n", dpi, ComputeDpiScale());
}

// With no screen to measure, the factor falls back to 1.0, the design size.
TEST(DpiScale, NoScreenMeansDesignSize) { EXPECT_DOUBLE_EQ(DpiScaleOf(nullptr), 1.0); }

struct SheetCase {
  double factor;
  const char* sheet;
  const char* scaled;
};

TEST(StyleSheetScaling, ScalesOnlyPixelValuesThatEndADeclaration) {
  // Only a px value directly followed by ';' is scaled. So "border:1px solid" keeps its 1px,
  // "margin:0px 4px;" turns only 4px into 5px, and pt values are left alone. Decimals are
  // multiplied whole: 1.5 × 1.25 gives 1.875, and 0.5 × 2 gives 1 with no fraction. Text inside
  // comments is matched too. A factor at or below 1 returns the sheet unchanged.
  const SheetCase cases[] = {
      {1.25, "font-size:14px;", "font-size:17.5px;"},
      {1.25, "height:12px;", "height:15px;"},
      {1.25, "border:1px solid #279FFD;", "border:1px solid #279FFD;"},
      {1.25, "margin:0px 4px;", "margin:0px 5px;"},
      {1.25, "font-size:9pt;", "font-size:9pt;"},
      {1.5, "font-size:13px;", "font-size:19.5px;"},
      {1.5, "margin:4px 8px;", "margin:4px 12px;"},
      {1.5, "a{width:24px;height:24px;}", "a{width:36px;height:36px;}"},
      {1.25, "border-width:1.5px;", "border-width:1.875px;"},  // a decimal stays one number
      {2.0, "border-width:0.5px;", "border-width:1px;"},
      {1.25, "margin-top:-8px;", "margin-top:-10px;"},
      {1.25, "width:24px; /* 24px;24px; */", "width:30px; /* 30px;30px; */"},
      {1.0, "font-size:14px;", "font-size:14px;"},
      {0.75, "font-size:14px;", "font-size:14px;"},  // never shrinks
      {1.25, "", ""},
  };
  std::printf("%-7s | %-30s | %s\n", "factor", "sheet", "scaled");
  for (const SheetCase& c : cases) {
    const QString scaled = QssManager::ScaleStyleSheet(QString::fromUtf8(c.sheet), c.factor);
    std::printf("%-7g | %-30s | %s\n", c.factor, c.sheet, scaled.toUtf8().constData());
    // The failure message names the sheet and factor, because the loop hides which case failed.
    EXPECT_EQ(scaled.toStdString(), c.scaled) << c.sheet << " at " << c.factor;
  }
}

TEST(StyleSheetScaling, UsesTheCurrentFactor) {
  const QString sheet = QStringLiteral("QLabel{font-size:13px;margin:1.5px 9px;}");
  // The one-argument overload scales by ComputeDpiScale. So at 96 dpi or below, the sheet comes
  // back untouched, which the next check confirms.
  EXPECT_EQ(QssManager::ScaleStyleSheet(sheet),
            QssManager::ScaleStyleSheet(sheet, ComputeDpiScale()));
  if (ComputeDpiScale() <= 1.0) {
    EXPECT_EQ(QssManager::ScaleStyleSheet(sheet), sheet);
  }
}

}  // namespace
