// PromoteButton offscreen: a left press opens the app while the button carries an id; otherwise
// the button is an ordinary push button.
#include "UI/widgets/promote-button.h"

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>
#include <cstdio>

TEST(PromoteButtonTest, PressOpensTheAppOrClicks) {
  struct Case {
    int app_id;
    Qt::MouseButton button;
    int opened;   // sig_OpenApp emissions
    int clicked;  // clicked() emissions
    int pressed;  // pressed() emissions
  };
  const Case cases[] = {
      {7, Qt::LeftButton, 1, 0, 0},   // opens the app, the button never goes down
      {0, Qt::LeftButton, 0, 1, 1},   // no app: an ordinary click
      {7, Qt::RightButton, 0, 0, 0},  // other buttons: what a push button does with them
      {7, Qt::MiddleButton, 0, 0, 0}, {0, Qt::RightButton, 0, 0, 0},
      {-3, Qt::LeftButton, 1, 0, 0},  // any id but 0 stands for an app
  };
  std::printf("%-6s | %-6s | %-6s | %-7s | %s\n", "app id", "button", "opened", "clicked",
              "pressed");
  for (const Case& c : cases) {
    PromoteButton button;
    button.resize(80, 30);
    button.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&button));
    button.SetAppId(c.app_id);
    QSignalSpy opened(&button, &PromoteButton::sig_OpenApp);
    QSignalSpy clicked(&button, &QPushButton::clicked);
    QSignalSpy pressed(&button, &QPushButton::pressed);
    QTest::mouseClick(&button, c.button);
    std::printf("%-6d | %-6d | %-6d | %-7d | %d\n", c.app_id, static_cast<int>(c.button),
                static_cast<int>(opened.size()), static_cast<int>(clicked.size()),
                static_cast<int>(pressed.size()));
    ASSERT_EQ(opened.size(), c.opened) << c.app_id << " " << c.button;
    if (c.opened > 0) {
      EXPECT_EQ(opened[0][0].toInt(), c.app_id);
    }
    EXPECT_EQ(clicked.size(), c.clicked) << c.app_id << " " << c.button;
    EXPECT_EQ(pressed.size(), c.pressed) << c.app_id << " " << c.button;
    EXPECT_FALSE(button.isDown());
  }
}

TEST(PromoteButtonTest, DoubleClickOpensTwiceAndIdZeroFallsBackToClicks) {
  PromoteButton button;
  button.resize(80, 30);
  button.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&button));
  button.SetAppId(12);
  QSignalSpy opened(&button, &PromoteButton::sig_OpenApp);
  QSignalSpy clicked(&button, &QPushButton::clicked);
  // A double click reaches a widget as press, release, double click, release.
  QTest::mouseClick(&button, Qt::LeftButton);
  QTest::mouseDClick(&button, Qt::LeftButton);
  QTest::mouseRelease(&button, Qt::LeftButton);
  ASSERT_EQ(opened.size(), 2);
  EXPECT_EQ(opened[1][0].toInt(), 12);
  EXPECT_EQ(clicked.size(), 0);

  // The owner takes the app away again: the button clicks.
  button.SetAppId(0);
  QTest::mouseClick(&button, Qt::LeftButton);
  EXPECT_EQ(opened.size(), 2);
  EXPECT_EQ(clicked.size(), 1);
  // Keyboard activation is untouched by the id.
  button.SetAppId(12);
  button.setFocus();
  QTest::keyClick(&button, Qt::Key_Space);
  EXPECT_EQ(clicked.size(), 2);
}

TEST(PromoteButtonTest, AppTextBecomesTheButtonText) {
  PromoteButton button;
  EXPECT_EQ(button.AppId(), 0);
  EXPECT_TRUE(button.AppName().isEmpty());
  button.setText(QStringLiteral("表单文字"));
  button.SetAppText(QStringLiteral("Xo录屏"));
  EXPECT_EQ(button.text(), QStringLiteral("Xo录屏"));
  EXPECT_EQ(button.AppName(), QStringLiteral("Xo录屏"));
  button.SetAppId(5);
  EXPECT_EQ(button.AppId(), 5);
  EXPECT_EQ(button.text(), QStringLiteral("Xo录屏"));
}
