// The rows' clocks on a ConnectApproval by itself, offscreen: each row shows the seconds left of
// its own time on screen from the start and counts down once it can be answered, and times out
// alone when none are left; each row shows how long its device has waited since its hello; a row
// that cannot be seen or answered (its device away, scrolled out of view, the dialog minimised)
// holds its count and never times out meanwhile.
#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QString>
#include <QTest>
#include <algorithm>
#include <cstdint>
#include <functional>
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

// The first second: a row takes clicks, and so counts, once it has stood that long.
constexpr qint64 kSteadyMs = 1000;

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

// Every second shows, one after the other, on the second it begins once the row has stood its
// first second, also for a device whose hello lies a fraction of a second before its row (its
// waited time changes at other moments); at 0 the row goes with the time-out answer, and with the
// last row the dialog.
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
  EXPECT_GE(since_asked.elapsed(), kSteadyMs + kTimeoutMs);
  ASSERT_EQ(shown, (std::vector<QString>{SecondsLeft(3), SecondsLeft(2), SecondsLeft(1)}));
  for (size_t i = 1; i < shown_at_ms.size(); ++i) {
    const qint64 due_ms = kSteadyMs + static_cast<qint64>(i) * 1000;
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
  EXPECT_GE(first_on_screen.elapsed(), kSteadyMs + kFirstTimeoutMs);
  EXPECT_LT(first_on_screen.elapsed(), kSteadyMs + kSecondTimeoutMs);
  EXPECT_EQ(reports, (Reports{{1, Answer::kTimedOut}}));
  EXPECT_TRUE(approval.Has(2));
  EXPECT_EQ(approval.rows(), 1);
  EXPECT_TRUE(approval.dialog()->isVisible());
  EXPECT_EQ(RowLabel(approval, 2, dialog_names::kApprovalCountdown), second);
  EXPECT_NE(second->text(), SecondsLeft(0));

  ASSERT_TRUE(
      QTest::qWaitFor([&reports] { return reports.size() == 2; }, kSecondTimeoutMs + 10000));
  EXPECT_GE(second_on_screen.elapsed(), kSteadyMs + kSecondTimeoutMs);
  EXPECT_EQ(reports, (Reports{{1, Answer::kTimedOut}, {2, Answer::kTimedOut}}));
  EXPECT_FALSE(approval.dialog()->isVisible());
}

// A row the person cannot see or answer holds its count, longer than its whole time, and never
// times out meanwhile: its device is away (the row stays where it was, greyed, buttons off),
// it is scrolled out of the list's view, or the dialog is minimised. Once it can be answered
// again it takes clicks and counts on from where it stood, then times out.
TEST(ConnectApprovalCountdownTest, ARowNobodyCanAnswerHoldsItsCount) {
  constexpr int kTimeoutMs = 2000;
  struct Case {
    const char* what;
    std::function<void(ConnectApproval&, const std::vector<media_server::WaitingDevice>&)> hide;
    std::function<void(ConnectApproval&, const std::vector<media_server::WaitingDevice>&)> show;
  };
  const auto away = [](bool present) {
    // The rows below go with it: the line is the first two places.
    return [present](ConnectApproval& approval,
                     const std::vector<media_server::WaitingDevice>& line) {
      std::vector<media_server::WaitingDevice> first_two(line.begin(), line.begin() + 2);
      first_two[1].present = present;
      approval.Show(first_two, kTimeoutMs);
    };
  };
  const auto scroll = [](bool to_end) {
    return [to_end](ConnectApproval& approval, const std::vector<media_server::WaitingDevice>&) {
      QScrollBar* bar = approval.dialog()
                            ->findChild<QScrollArea*>(QString::fromLatin1(dialog_names::kApprovalRows))
                            ->verticalScrollBar();
      bar->setValue(to_end ? bar->maximum() : bar->minimum());
    };
  };
  const Case cases[] = {
      {"its device is away", away(false), away(true)},
      {"scrolled out of view", scroll(true), scroll(false)},
      {"the dialog minimised",
       [](ConnectApproval& approval, const auto&) { approval.dialog()->showMinimized(); },
       [](ConnectApproval& approval, const auto&) { approval.dialog()->showNormal(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Reports reports;
    ConnectApproval approval(
        [&reports](uint64_t session, Answer answer) { reports.emplace_back(session, answer); });
    // Enough rows that the list scrolls; the watched one is the second, under a first row that
    // stays there throughout.
    std::vector<media_server::WaitingDevice> line;
    for (uint64_t session = 1; session <= ConnectApprovalDialog::kMaxVisibleRows + 3; ++session) {
      line.push_back(Place(session, SteadyNow()));
    }
    approval.Show({line[0]}, ConnectApproval::kDefaultTimeoutMs);
    approval.Show(line, kTimeoutMs);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(approval.dialog()));
    QWidget* row = approval.dialog()->Row(2);
    ASSERT_NE(row, nullptr);
    const QPoint place = row->mapToGlobal(QPoint(0, 0));
    auto* allow = row->findChild<QPushButton*>(QString::fromLatin1(dialog_names::kApprovalAllow));
    QLabel* countdown = RowLabel(approval, 2, dialog_names::kApprovalCountdown);
    ASSERT_TRUE(QTest::qWaitFor([allow] { return allow->isEnabled(); }, 5000));

    c.hide(approval, line);
    ASSERT_TRUE(QTest::qWaitFor([allow] { return !allow->isEnabled(); }, 5000));
    const QString held = countdown->text();
    EXPECT_NE(held, SecondsLeft(0));
    QTest::qWait(kTimeoutMs + 500);
    EXPECT_TRUE(std::none_of(reports.begin(), reports.end(),
                             [](const auto& report) { return report.first == 2; }));
    ASSERT_TRUE(approval.Has(2));
    EXPECT_EQ(countdown->text(), held);
    EXPECT_EQ(approval.dialog()->Row(2), row);

    c.show(approval, line);
    ASSERT_TRUE(QTest::qWaitFor([allow] { return allow->isEnabled(); }, 5000));
    EXPECT_EQ(row->mapToGlobal(QPoint(0, 0)), place);
    EXPECT_EQ(countdown->text(), held);
    ASSERT_TRUE(QTest::qWaitFor(
        [&reports] {
          return std::any_of(reports.begin(), reports.end(),
                             [](const auto& report) { return report.first == 2; });
        },
        kTimeoutMs + 10000));
  }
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
