// The question's countdown on a ConnectApproval by itself, offscreen: the seconds left are shown
// from the start, count down, and the question ends with a time-out answer when none are left.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QLabel>
#include <QPointer>
#include <QString>
#include <QTest>
#include <optional>
#include <vector>

#include "UI/connect-approval.h"
#include "UI/dialogs/connect-approval-dialog.h"
#include "UI/dialogs/dialog-names.h"
#include "tests/UI/frame/qt-test-main.h"

namespace {

QLabel* Countdown(const ConnectApproval& approval) {
  return approval.dialog()->findChild<QLabel*>(
      QString::fromLatin1(dialog_names::kApprovalCountdown));
}

QString SecondsLeft(int seconds) { return QString::fromUtf8("%1 秒后自动拒绝").arg(seconds); }

// An unanswered question gives the person 30 seconds, and says so as soon as it appears.
TEST(ConnectApprovalCountdownTest, ShowsThirtySecondsAtFirst) {
  ConnectApproval approval(QStringLiteral("phone"), QStringLiteral("192.0.2.7"),
                           ConnectApproval::kDefaultTimeoutMs, [](ConnectApproval::Answer) {});
  ASSERT_TRUE(QTest::qWaitForWindowExposed(approval.dialog()));
  QLabel* countdown = Countdown(approval);
  ASSERT_NE(countdown, nullptr);
  EXPECT_TRUE(countdown->isVisible());
  EXPECT_EQ(countdown->text(), SecondsLeft(30));
}

// Every second shows, one after the other; at 0 the question closes with the time-out answer.
TEST(ConnectApprovalCountdownTest, CountsDownAndTimesOutAtZero) {
  constexpr int kTimeoutMs = 3000;
  std::optional<ConnectApproval::Answer> answer;
  QElapsedTimer since_asked;
  since_asked.start();
  ConnectApproval approval(QStringLiteral("phone"), QStringLiteral("192.0.2.7"), kTimeoutMs,
                           [&answer](ConnectApproval::Answer a) { answer = a; });
  QPointer<ConnectApprovalDialog> dialog = approval.dialog();
  QLabel* countdown = Countdown(approval);
  ASSERT_NE(countdown, nullptr);
  std::vector<QString> shown;
  const bool answered = QTest::qWaitFor(
      [&] {
        if (!answer.has_value() && (shown.empty() || shown.back() != countdown->text())) {
          shown.push_back(countdown->text());
        }
        return answer.has_value();
      },
      kTimeoutMs + 10000);
  ASSERT_TRUE(answered);
  EXPECT_EQ(*answer, ConnectApproval::Answer::kTimedOut);
  EXPECT_GE(since_asked.elapsed(), kTimeoutMs);
  EXPECT_EQ(shown, (std::vector<QString>{SecondsLeft(3), SecondsLeft(2), SecondsLeft(1)}));
  EXPECT_TRUE(dialog.isNull() || !dialog->isVisible());
}

}  // namespace

XO_QT_TEST_MAIN()
