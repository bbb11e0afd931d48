// The rows' clocks on a ConnectApproval by itself, offscreen: each row shows the seconds left of
// its own time on screen from the start and counts down, and times out alone when none are left;
// each row shows how long its device has waited since its hello.
#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QLabel>
#include <QString>
#include <QTest>
#include <cstdint>
#include <utility>
#include <vector>

#include "UI/connect-approval.h"
#include "UI/dialogs/connect-approval-dialog.h"
#include "UI/dialogs/dialog-names.h"
#include "tests/UI/frame/qt-test-main.h"

namespace {

using Answer = ConnectApproval::Answer;
using Reports = std::vector<std::pair<uint64_t, Answer>>;

const QString kAddress = QStringLiteral("192.0.2.7");

qint64 SteadyNow() { return QDeadlineTimer::current().deadline(); }

// The row's label, or null once the row is gone.
QLabel* RowLabel(const ConnectApproval& approval, uint64_t session, const char* name) {
  QWidget* row = approval.dialog()->Row(session);
  return row != nullptr ? row->findChild<QLabel*>(QString::fromLatin1(name)) : nullptr;
}

QString SecondsLeft(int seconds) { return QString::fromUtf8("%1 秒后自动拒绝").arg(seconds); }

// An unanswered row gives the person 30 seconds, and says so as soon as it appears.
TEST(ConnectApprovalCountdownTest, ShowsThirtySecondsAtFirst) {
  ConnectApproval approval(ConnectApproval::kDefaultTimeoutMs, [](uint64_t, Answer) {});
  approval.Add(1, QStringLiteral("phone"), kAddress, SteadyNow());
  ASSERT_TRUE(QTest::qWaitForWindowExposed(approval.dialog()));
  QLabel* countdown = RowLabel(approval, 1, dialog_names::kApprovalCountdown);
  ASSERT_NE(countdown, nullptr);
  EXPECT_TRUE(countdown->isVisible());
  EXPECT_EQ(countdown->text(), SecondsLeft(30));
}

// Every second shows, one after the other, on the second it begins, also for a device whose hello
// lies a fraction of a second before its row (its waited time changes at other moments); at 0
// the row goes with the time-out answer, and with the last row the dialog.
TEST(ConnectApprovalCountdownTest, CountsDownAndTimesOutAtZero) {
  constexpr int kTimeoutMs = 3000;
  // Slack for a busy machine, well under the 900 ms by which a countdown that moved with the
  // waited time would be late.
  constexpr qint64 kLateMs = 600;
  Reports reports;
  QElapsedTimer since_asked;
  since_asked.start();
  ConnectApproval approval(kTimeoutMs, [&reports](uint64_t session, Answer answer) {
    reports.emplace_back(session, answer);
  });
  approval.Add(1, QStringLiteral("phone"), kAddress, SteadyNow() - 5100);
  QLabel* countdown = RowLabel(approval, 1, dialog_names::kApprovalCountdown);
  ASSERT_NE(countdown, nullptr);
  std::vector<QString> shown;
  std::vector<qint64> shown_at_ms;
  const bool answered = QTest::qWaitFor(
      [&] {
        if (reports.empty() && (shown.empty() || shown.back() != countdown->text())) {
          shown.push_back(countdown->text());
          shown_at_ms.push_back(since_asked.elapsed());
        }
        return !reports.empty();
      },
      kTimeoutMs + 10000);
  ASSERT_TRUE(answered);
  EXPECT_EQ(reports, (Reports{{1, Answer::kTimedOut}}));
  EXPECT_GE(since_asked.elapsed(), kTimeoutMs);
  ASSERT_EQ(shown, (std::vector<QString>{SecondsLeft(3), SecondsLeft(2), SecondsLeft(1)}));
  for (size_t i = 1; i < shown_at_ms.size(); ++i) {
    const qint64 due_ms = static_cast<qint64>(i) * 1000;
    EXPECT_GE(shown_at_ms[i], due_ms) << shown[i].toStdString();
    EXPECT_LT(shown_at_ms[i], due_ms + kLateMs) << shown[i].toStdString();
  }
  EXPECT_FALSE(approval.Has(1));
  EXPECT_EQ(approval.dialog()->Row(1), nullptr);
  EXPECT_FALSE(approval.dialog()->isVisible());
}

// A row added later has its own time on screen: the first row times out alone while the second
// stays, counting, and times out on its own time.
TEST(ConnectApprovalCountdownTest, EachRowTimesOutAloneOnItsOwnTime) {
  constexpr int kTimeoutMs = 2000;
  Reports reports;
  ConnectApproval approval(kTimeoutMs, [&reports](uint64_t session, Answer answer) {
    reports.emplace_back(session, answer);
  });
  QElapsedTimer first_on_screen;
  first_on_screen.start();
  approval.Add(1, QStringLiteral("phone"), kAddress, SteadyNow());
  QLabel* first = RowLabel(approval, 1, dialog_names::kApprovalCountdown);
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(QTest::qWaitFor([first] { return first->text() == SecondsLeft(1); }, 10000));
  QElapsedTimer second_on_screen;
  second_on_screen.start();
  approval.Add(2, QStringLiteral("tablet"), kAddress, SteadyNow());
  QLabel* second = RowLabel(approval, 2, dialog_names::kApprovalCountdown);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->text(), SecondsLeft(2));

  ASSERT_TRUE(QTest::qWaitFor([&reports] { return !reports.empty(); }, kTimeoutMs + 10000));
  EXPECT_GE(first_on_screen.elapsed(), kTimeoutMs);
  EXPECT_EQ(reports, (Reports{{1, Answer::kTimedOut}}));
  EXPECT_TRUE(approval.Has(2));
  EXPECT_EQ(approval.rows(), 1);
  EXPECT_TRUE(approval.dialog()->isVisible());
  EXPECT_EQ(RowLabel(approval, 2, dialog_names::kApprovalCountdown), second);
  EXPECT_NE(second->text(), SecondsLeft(0));

  ASSERT_TRUE(QTest::qWaitFor([&reports] { return reports.size() == 2; }, kTimeoutMs + 10000));
  EXPECT_GE(second_on_screen.elapsed(), kTimeoutMs);
  EXPECT_EQ(reports, (Reports{{1, Answer::kTimedOut}, {2, Answer::kTimedOut}}));
  EXPECT_FALSE(approval.dialog()->isVisible());
}

// The waited time counts from the device's hello, not from the row: a device that said hello 5
// seconds before its row appeared shows 5 seconds, and 6 once its hello is 6 seconds old.
TEST(ConnectApprovalCountdownTest, WaitedTimeCountsFromTheHello) {
  ConnectApproval approval(ConnectApproval::kDefaultTimeoutMs, [](uint64_t, Answer) {});
  const qint64 hello = SteadyNow() - 5000;
  approval.Add(1, QStringLiteral("phone"), kAddress, hello);
  QLabel* waited = RowLabel(approval, 1, dialog_names::kApprovalWaited);
  ASSERT_NE(waited, nullptr);
  EXPECT_EQ(waited->text(), QString::fromUtf8("已等待 5 秒"));
  ASSERT_TRUE(QTest::qWaitFor(
      [waited] { return waited->text() == QString::fromUtf8("已等待 6 秒"); }, 10000));
  EXPECT_GE(SteadyNow() - hello, 6000);
}

}  // namespace

XO_QT_TEST_MAIN()
