// Layout scaling and style-sheet loading of QssManager.
#include "UI/frame/qss-manager.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>

#include "UI/frame/dpi-scale.h"

namespace {

// Holds the four contents margins of a layout, read back for comparison.
struct Margins {
  int left, top, right, bottom;
};

// getContentsMargins fills the fields through out-parameters; zero-initialising first keeps them
// defined.
Margins MarginsOf(const QLayout* layout) {
  Margins m{};
  layout->getContentsMargins(&m.left, &m.top, &m.right, &m.bottom);
  return m;
}

// A window with a nested layout and a child widget with a layout of its own: each layout must be
// scaled exactly once.
struct Window {
  QWidget root;
  QVBoxLayout* outer;
  QHBoxLayout* nested;
  QWidget* child;
  QGridLayout* child_grid;

  // The nested layout is reached only through outer's addLayout, and the grid only through the
  // child widget. A walk that misses either, or visits one twice, shows up in the expected
  // numbers.
  Window() {
    outer = new QVBoxLayout(&root);
    outer->setContentsMargins(9, 10, 11, 12);
    outer->setSpacing(6);
    nested = new QHBoxLayout;
    nested->setContentsMargins(4, 4, 4, 4);
    nested->setSpacing(10);
    outer->addLayout(nested);
    child = new QWidget(&root);
    child_grid = new QGridLayout(child);
    child_grid->setContentsMargins(9, 9, 9, 9);
    child_grid->setHorizontalSpacing(8);
    child_grid->setVerticalSpacing(3);
    child_grid->addWidget(new QLabel(QStringLiteral("x"), child), 0, 0);
    outer->addWidget(child);
  }
};

// Each expected value is static_cast<int>(value × factor). At 1.25, right 11 gives 13.75,
// truncated to 13, and vertical spacing 3 gives 3.75, truncated to 3. A layout scaled twice would
// show 9 × 1.25 × 1.25 = 14.06, so 14, instead of 11. Unlike style sheets, layouts shrink below a
// factor of 1.
TEST(QssManagerLayouts, ScalesEveryLayoutOnceTruncating) {
  struct Case {
    double factor;
    Margins outer;
    int outer_spacing;
    int nested_spacing;
    int grid_margin;
    int grid_h, grid_v;
  };
  const Case cases[] = {
      {1.0, {9, 10, 11, 12}, 6, 10, 9, 8, 3},
      {1.25, {11, 12, 13, 15}, 7, 12, 11, 10, 3},
      {1.5, {13, 15, 16, 18}, 9, 15, 13, 12, 4},  // 9 x 1.5 = 13.5 -> 13
      {0.75, {6, 7, 8, 9}, 4, 7, 6, 6, 2},        // below 96 dpi layouts shrink
  };
  for (const Case& c : cases) {
    // A fresh window for each case, so the previous factor's scaling does not compound.
    Window w;
    QssManager::ScaleWidget(&w.root, c.factor);
    const Margins outer = MarginsOf(w.outer);
    EXPECT_EQ(outer.left, c.outer.left) << c.factor;
    EXPECT_EQ(outer.top, c.outer.top) << c.factor;
    EXPECT_EQ(outer.right, c.outer.right) << c.factor;
    EXPECT_EQ(outer.bottom, c.outer.bottom) << c.factor;
    EXPECT_EQ(w.outer->spacing(), c.outer_spacing) << c.factor;
    EXPECT_EQ(w.nested->spacing(), c.nested_spacing) << c.factor;
    // The nested margins are all 4, so the expected value is computed inline: 4 × 1.25 gives 5.
    EXPECT_EQ(MarginsOf(w.nested).left, static_cast<int>(4 * c.factor)) << c.factor;
    EXPECT_EQ(MarginsOf(w.child_grid).left, c.grid_margin) << c.factor;
    EXPECT_EQ(w.child_grid->horizontalSpacing(), c.grid_h) << c.factor;
    EXPECT_EQ(w.child_grid->verticalSpacing(), c.grid_v) << c.factor;
  }
}

// A widget without a layout of its own (or none at all) is passed over, but its children's layouts
// are still scaled.
TEST(QssManagerLayouts, WidgetWithoutLayoutStillScalesItsChildren) {
  // Null widget and null layout arguments must return without effect.
  QssManager::ScaleWidget(nullptr, 1.5);
  QssManager::ScaleLayout(nullptr, 1.5);
  QWidget bare;
  auto* child = new QWidget(&bare);
  auto* grid = new QGridLayout(child);
  grid->setContentsMargins(9, 9, 9, 9);
  grid->setHorizontalSpacing(8);
  grid->setVerticalSpacing(3);
  // The root has no layout, so the grid can only be reached by recursing into child widgets.
  ASSERT_EQ(bare.layout(), nullptr);
  QssManager::ScaleWidget(&bare, 1.5);
  // 9 × 1.5 = 13.5 truncates to 13, 8 gives 12, and 3 × 1.5 = 4.5 truncates to 4.
  EXPECT_EQ(MarginsOf(grid).left, 13);
  EXPECT_EQ(MarginsOf(grid).bottom, 13);
  EXPECT_EQ(grid->horizontalSpacing(), 12);
  EXPECT_EQ(grid->verticalSpacing(), 4);
}

TEST(QssManagerSheets, LoadsTheResourceScaledAndIgnoresMissingOnes) {
  Window w;
  // Constructed with true, the manager has already scaled the widget's layouts at the current
  // factor, as the spacing check below shows.
  auto* manager = new QssManager(&w.root, true);
  EXPECT_EQ(manager->parent(), &w.root);
  EXPECT_EQ(w.outer->spacing(), static_cast<int>(6 * ComputeDpiScale()));

  const QString path = QStringLiteral(":/qss/message-box-dialog.css");
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QString text = QString::fromUtf8(file.readAll());
  manager->LoadStyleSheet(path);
  // The applied sheet is the resource text scaled at the current factor, computed independently
  // from the same file.
  EXPECT_EQ(w.root.styleSheet(), QssManager::ScaleStyleSheet(text));

  // A resource that cannot be opened leaves the sheet applied before it in place.
  manager->LoadStyleSheet(QStringLiteral(":/qss/no-such-sheet.css"));
  EXPECT_EQ(w.root.styleSheet(), QssManager::ScaleStyleSheet(text));
}

TEST(QssManagerSheets, AParentThatIsNoWidgetGetsNothing) {
  QObject plain;
  // The constructor takes a widget; a manager moved under a plain object applies nothing.
  QWidget widget;
  auto* manager = new QssManager(&widget, false);
  // The manager's parent is now a plain QObject, so ApplyStyleSheet has no widget to style. The
  // widget's sheet stays empty, as construction with false set nothing either.
  manager->setParent(&plain);
  manager->ApplyStyleSheet(QStringLiteral("QWidget{color:red;}"));
  EXPECT_TRUE(widget.styleSheet().isEmpty());
}

}  // namespace
