// The rows' clocks on a ConnectApproval by itself, offscreen: each row shows the seconds left of
// its own time on screen from the start and counts down, and times out alone when none are left;
// each row shows how long its device has waited since its hello; a row whose device is away and
// comes back keeps its count.
#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QLabel>
#include <QPushButton>
#include <QString>
#include <QTest>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "UI/connect-approval.h"
#include "UI/dialogs/connect-approval-dialog.h"
#include "UI/dialogs/connect-approval-row.h"
#include "UI/dialogs/dialog-names.h"
#include "tests/UI/frame/qt-test-main.h"

namespace {

using Answer = ConnectApproval::Answer;
using Reports = std::vector<std::pair<uint64_t, Answer>>;

qint64 SteadyNow() { return QDeadlineTimer::current().deadline(); }

// A place of the line as the server reports it.
media_server::WaitingDevice Place(uint64_t session, qint64 waiting_since_ms, bool present = true) {
  media_server::WaitingDevice place;
  place.session = session;
  place.name = "device " + std::to_string(session);
  place.address = "192.0.2." + std::to_string(session);
  place.waiting_since_ms = waiting_since_ms;
  place.present = present;
  return place;
}

// The row's label, or null once the row is gone.
QLabel* RowLabel(const ConnectApproval& approval, uint64_t session, const char* name) {
  QWidget* row = approval.dialog()->Row(session);
  return row != nullptr ? row->findChild<QLabel*>(QString::fromLatin1(name)) : nullptr;
}

QString SecondsLeft(int seconds) { return QString::fromUtf8("%1 秒后自动拒绝").arg(seconds); }

// An unanswered row gives the person 30 seconds, and says so as soon as it appears.
TEST(ConnectApprovalCountdownTest, ShowsThirtySecondsAtFirst) {
  ConnectApproval approval([](uint64_t, Answer) {});
  approval.Show({Place(1, SteadyNow())}, ConnectApproval::kDefaultTimeoutMs);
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
  ConnectApproval approval(
      [&reports](uint64_t session, Answer answer) { reports.emplace_back(session, answer); });
  approval.Show({Place(1, SteadyNow() - 5100)}, kTimeoutMs);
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

// A row added later has its own time on screen, read when the row is made: the first row (2 s)
// times out alone while the second (3 s, made a second later) stays, counting, and times out on
// its own time.
TEST(ConnectApprovalCountdownTest, EachRowTimesOutAloneOnItsOwnTime) {
  constexpr int kFirstTimeoutMs = 2000;
  constexpr int kSecondTimeoutMs = 3000;
  Reports reports;
  ConnectApproval approval(
      [&reports](uint64_t session, Answer answer) { reports.emplace_back(session, answer); });
  QElapsedTimer first_on_screen;
  first_on_screen.start();
  const std::vector<media_server::WaitingDevice> line = {Place(1, SteadyNow()),
                                                         Place(2, SteadyNow())};
  approval.Show({line[0]}, kFirstTimeoutMs);
  QLabel* first = RowLabel(approval, 1, dialog_names::kApprovalCountdown);
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(QTest::qWaitFor([first] { return first->text() == SecondsLeft(1); }, 10000));
  QElapsedTimer second_on_screen;
  second_on_screen.start();
  approval.Show(line, kSecondTimeoutMs);
  QLabel* second = RowLabel(approval, 2, dialog_names::kApprovalCountdown);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->text(), SecondsLeft(3));
  EXPECT_EQ(first->text(), SecondsLeft(1));

  ASSERT_TRUE(QTest::qWaitFor([&reports] { return !reports.empty(); }, kFirstTimeoutMs + 10000));
  EXPECT_GE(first_on_screen.elapsed(), kFirstTimeoutMs);
  EXPECT_LT(first_on_screen.elapsed(), kSecondTimeoutMs);
  EXPECT_EQ(reports, (Reports{{1, Answer::kTimedOut}}));
  EXPECT_TRUE(approval.Has(2));
  EXPECT_EQ(approval.rows(), 1);
  EXPECT_TRUE(approval.dialog()->isVisible());
  EXPECT_EQ(RowLabel(approval, 2, dialog_names::kApprovalCountdown), second);
  EXPECT_NE(second->text(), SecondsLeft(0));

  ASSERT_TRUE(
      QTest::qWaitFor([&reports] { return reports.size() == 2; }, kSecondTimeoutMs + 10000));
  EXPECT_GE(second_on_screen.elapsed(), kSecondTimeoutMs);
  EXPECT_EQ(reports, (Reports{{1, Answer::kTimedOut}, {2, Answer::kTimedOut}}));
  EXPECT_FALSE(approval.dialog()->isVisible());
}

// A device that is away keeps its row where it was, greyed with its buttons off, its countdown
// running on; when it comes back the same row takes clicks again and its count goes on from where
// it is, not from the start.
TEST(ConnectApprovalCountdownTest, AnAwayRowStaysInPlaceAndKeepsItsCount) {
  constexpr int kTimeoutMs = 6000;
  ConnectApproval approval([](uint64_t, Answer) {});
  const qint64 hello = SteadyNow();
  approval.Show({Place(1, hello), Place(2, hello), Place(3, hello)}, kTimeoutMs);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(approval.dialog()));
  QWidget* row = approval.dialog()->Row(2);
  ASSERT_NE(row, nullptr);
  const QPoint place = row->mapToGlobal(QPoint(0, 0));
  auto* allow = row->findChild<QPushButton*>(QString::fromLatin1(dialog_names::kApprovalAllow));
  auto* refuse = row->findChild<QPushButton*>(QString::fromLatin1(dialog_names::kApprovalRefuse));
  QLabel* countdown = RowLabel(approval, 2, dialog_names::kApprovalCountdown);
  ASSERT_TRUE(QTest::qWaitFor([allow] { return allow->isEnabled(); }, 5000));

  approval.Show({Place(1, hello), Place(2, hello, false), Place(3, hello)}, kTimeoutMs);
  EXPECT_EQ(approval.dialog()->Row(2), row);
  EXPECT_EQ(row->mapToGlobal(QPoint(0, 0)), place);
  EXPECT_FALSE(allow->isEnabled());
  EXPECT_FALSE(refuse->isEnabled());
  ASSERT_TRUE(QTest::qWaitFor([countdown] { return countdown->text() == SecondsLeft(4); }, 10000));

  approval.Show({Place(1, hello), Place(2, hello), Place(3, hello)}, kTimeoutMs);
  EXPECT_EQ(approval.dialog()->Row(2), row);
  EXPECT_EQ(row->mapToGlobal(QPoint(0, 0)), place);
  EXPECT_TRUE(allow->isEnabled());
  EXPECT_TRUE(refuse->isEnabled());
  EXPECT_EQ(countdown->text(), SecondsLeft(4));
  EXPECT_EQ(approval.rows(), 3);
}

// The waited time counts from the device's hello, not from the row: a device that said hello 5
// seconds before its row appeared shows 5 seconds, and 6 once its hello is 6 seconds old.
TEST(ConnectApprovalCountdownTest, WaitedTimeCountsFromTheHello) {
  ConnectApproval approval([](uint64_t, Answer) {});
  const qint64 hello = SteadyNow() - 5000;
  approval.Show({Place(1, hello)}, ConnectApproval::kDefaultTimeoutMs);
  QLabel* waited = RowLabel(approval, 1, dialog_names::kApprovalWaited);
  ASSERT_NE(waited, nullptr);
  EXPECT_EQ(waited->text(), QString::fromUtf8("已等待 5 秒"));
  ASSERT_TRUE(QTest::qWaitFor(
      [waited] { return waited->text() == QString::fromUtf8("已等待 6 秒"); }, 10000));
  EXPECT_GE(SteadyNow() - hello, 6000);
}

}  // namespace

XO_QT_TEST_MAIN()
