// The answers on a ConnectApproval by itself, offscreen: each row answered on its own, 拒绝全部
// and closing for all, rows taken away without an answer, a receiver that changes the rows from
// inside an answer, and a dialog that stays where it is while rows come and go.
#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QPointer>
#include <QPushButton>
#include <QString>
#include <QTest>
#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "UI/connect-approval.h"
#include "UI/dialogs/connect-approval-dialog.h"
#include "UI/dialogs/dialog-names.h"
#include "tests/UI/frame/qt-test-main.h"
#include "tests/support/window-click/window-click.h"

namespace {

using Answer = ConnectApproval::Answer;
using Reports = std::vector<std::pair<uint64_t, Answer>>;

// A ConnectApproval whose answers are written down, after an optional reaction of the receiver.
class ConnectApprovalRowsTest : public testing::Test {
 protected:
  void Make(int timeout_ms) {
    approval_ = std::make_unique<ConnectApproval>(timeout_ms, [this](uint64_t session, Answer a) {
      // The row is gone before its answer arrives.
      gone_before_report_ = gone_before_report_ && !approval_->Has(session) &&
                            approval_->dialog()->Row(session) == nullptr;
      reports_.emplace_back(session, a);
      if (react_) react_(session);
    });
  }

  void Add(uint64_t session) {
    approval_->Add(session, QStringLiteral("device %1").arg(session),
                   QStringLiteral("192.0.2.%1").arg(session), QDeadlineTimer::current().deadline());
  }

  QPushButton* Button(uint64_t session, const char* name) const {
    QWidget* row = approval_->dialog()->Row(session);
    return row != nullptr ? row->findChild<QPushButton*>(QString::fromLatin1(name)) : nullptr;
  }

  // Clicks a row's button once it takes clicks.
  void ClickWhenEnabled(uint64_t session, const char* name) {
    QPushButton* button = Button(session, name);
    ASSERT_NE(button, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([button] { return button->isEnabled(); }, 5000));
    window_click::Click(button);
  }

  std::unique_ptr<ConnectApproval> approval_;
  Reports reports_;
  bool gone_before_report_ = true;
  std::function<void(uint64_t)> react_;
};

// 允许 on a row in its first second on screen does nothing, for a row that came with the dialog
// and for one added to the open dialog; then it lets that device in and the others keep waiting.
TEST_F(ConnectApprovalRowsTest, AllowInARowsFirstSecondDoesNothing) {
  Make(ConnectApproval::kDefaultTimeoutMs);
  QElapsedTimer first_on_screen;
  first_on_screen.start();
  Add(1);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(approval_->dialog()));
  QPushButton* first = Button(1, dialog_names::kApprovalAllow);
  ASSERT_NE(first, nullptr);
  window_click::Click(first);
  EXPECT_TRUE(reports_.empty());
  ASSERT_TRUE(QTest::qWaitFor([first] { return first->isEnabled(); }, 5000));
  EXPECT_GE(first_on_screen.elapsed(), 1000);

  QElapsedTimer second_on_screen;
  second_on_screen.start();
  Add(2);
  QPushButton* second = Button(2, dialog_names::kApprovalAllow);
  ASSERT_NE(second, nullptr);
  window_click::Click(second);
  EXPECT_TRUE(reports_.empty());
  window_click::Click(first);
  EXPECT_EQ(reports_, (Reports{{1, Answer::kAllowed}}));
  EXPECT_TRUE(approval_->Has(2));
  EXPECT_EQ(approval_->rows(), 1);
  EXPECT_TRUE(approval_->dialog()->isVisible());
  ASSERT_TRUE(QTest::qWaitFor([second] { return second->isEnabled(); }, 5000));
  EXPECT_GE(second_on_screen.elapsed(), 1000);
  window_click::Click(second);
  EXPECT_EQ(reports_, (Reports{{1, Answer::kAllowed}, {2, Answer::kAllowed}}));
  EXPECT_FALSE(approval_->dialog()->isVisible());
  EXPECT_TRUE(gone_before_report_);
}

// 拒绝 refuses its row only.
TEST_F(ConnectApprovalRowsTest, RefuseAnswersItsRowOnly) {
  Make(ConnectApproval::kDefaultTimeoutMs);
  for (uint64_t session : {1u, 2u, 3u}) Add(session);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(approval_->dialog()));
  ClickWhenEnabled(2, dialog_names::kApprovalRefuse);
  EXPECT_EQ(reports_, (Reports{{2, Answer::kDenied}}));
  EXPECT_TRUE(approval_->Has(1) && approval_->Has(3));
  EXPECT_EQ(approval_->rows(), 2);
  EXPECT_EQ(approval_->dialog()->rows(), 2);
  EXPECT_TRUE(approval_->dialog()->isVisible());
  EXPECT_TRUE(gone_before_report_);
}

// 拒绝全部, the title bar's close button and Escape each refuse every row, once, and the dialog
// goes.
TEST_F(ConnectApprovalRowsTest, ClosingTheQuestionRefusesEveryRow) {
  const char* const closers[] = {dialog_names::kApprovalRefuseAll, dialog_names::kMessageBoxClose,
                                 "Escape"};
  for (const char* closer : closers) {
    SCOPED_TRACE(closer);
    reports_.clear();
    Make(ConnectApproval::kDefaultTimeoutMs);
    for (uint64_t session : {7u, 3u, 5u}) Add(session);
    ConnectApprovalDialog* dialog = approval_->dialog();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog));
    if (std::string(closer) == "Escape") {
      QTest::keyClick(dialog, Qt::Key_Escape);
    } else {
      window_click::Click(dialog->findChild<QPushButton*>(QString::fromLatin1(closer)));
    }
    std::sort(reports_.begin(), reports_.end());
    EXPECT_EQ(reports_,
              (Reports{{3, Answer::kDenied}, {5, Answer::kDenied}, {7, Answer::kDenied}}));
    EXPECT_EQ(approval_->rows(), 0);
    EXPECT_EQ(dialog->rows(), 0);
    EXPECT_FALSE(dialog->isVisible());
    EXPECT_TRUE(gone_before_report_);
  }
}

// A row taken away (the device left, a session opened, the question destroyed) is no answer:
// nothing is reported for it, then or when its time would have run out. A later row's time-out
// marks that the removed rows' time has passed.
TEST_F(ConnectApprovalRowsTest, RowsTakenAwayReportNothing) {
  constexpr int kTimeoutMs = 300;
  Make(kTimeoutMs);
  for (uint64_t session : {1u, 2u, 3u}) Add(session);
  approval_->Remove(2);
  EXPECT_FALSE(approval_->Has(2));
  EXPECT_EQ(approval_->dialog()->Row(2), nullptr);
  EXPECT_TRUE(approval_->dialog()->isVisible());
  approval_->Remove(1);
  approval_->Remove(42);  // never had a row
  Add(4);
  approval_->Remove(3);
  EXPECT_EQ(approval_->rows(), 1);
  ASSERT_TRUE(QTest::qWaitFor([this] { return !reports_.empty(); }, kTimeoutMs + 10000));
  EXPECT_EQ(reports_, (Reports{{4, Answer::kTimedOut}}));

  reports_.clear();
  Add(5);
  Add(6);
  approval_->Remove(6);
  approval_->Remove(5);  // the last row: the dialog goes
  EXPECT_FALSE(approval_->dialog()->isVisible());
  Add(7);
  Add(8);
  approval_->Clear();
  EXPECT_EQ(approval_->rows(), 0);
  EXPECT_EQ(approval_->dialog()->rows(), 0);
  EXPECT_FALSE(approval_->dialog()->isVisible());
  bool destroyed_reported = false;
  {
    ConnectApproval destroyed(
        kTimeoutMs, [&destroyed_reported](uint64_t, Answer) { destroyed_reported = true; });
    destroyed.Add(9, QStringLiteral("gone"), QStringLiteral("192.0.2.9"),
                  QDeadlineTimer::current().deadline());
    ASSERT_TRUE(QTest::qWaitForWindowExposed(destroyed.dialog()));
  }
  Add(10);
  ASSERT_TRUE(QTest::qWaitFor([this] { return !reports_.empty(); }, kTimeoutMs + 10000));
  EXPECT_EQ(reports_, (Reports{{10, Answer::kTimedOut}}));
  EXPECT_FALSE(destroyed_reported);
}

// The receiver may add and take away rows from inside an answer, and delete the question later:
// during 拒绝全部 every row it had is answered and a row added meanwhile stays; during one row's
// answer the added row shows.
TEST_F(ConnectApprovalRowsTest, ReceiverChangesTheRowsFromInsideAnAnswer) {
  Make(ConnectApproval::kDefaultTimeoutMs);
  for (uint64_t session : {1u, 2u, 3u}) Add(session);
  ConnectApprovalDialog* dialog = approval_->dialog();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog));
  react_ = [this](uint64_t session) {
    if (session == 1) {
      Add(10);
      approval_->Remove(3);
    }
  };
  window_click::Click(
      dialog->findChild<QPushButton*>(QString::fromLatin1(dialog_names::kApprovalRefuseAll)));
  std::sort(reports_.begin(), reports_.end());
  EXPECT_EQ(reports_, (Reports{{1, Answer::kDenied}, {2, Answer::kDenied}, {3, Answer::kDenied}}));
  EXPECT_TRUE(approval_->Has(10));
  EXPECT_EQ(approval_->rows(), 1);
  EXPECT_NE(dialog->Row(10), nullptr);
  EXPECT_TRUE(dialog->isVisible());

  reports_.clear();
  react_ = [this](uint64_t session) {
    if (session == 10) Add(11);
  };
  ClickWhenEnabled(10, dialog_names::kApprovalRefuse);
  EXPECT_EQ(reports_, (Reports{{10, Answer::kDenied}}));
  EXPECT_EQ(approval_->rows(), 1);
  EXPECT_NE(dialog->Row(11), nullptr);
  EXPECT_TRUE(dialog->isVisible());

  QPointer<ConnectApproval> deleted = approval_.get();
  react_ = [this](uint64_t) { approval_.release()->deleteLater(); };
  ClickWhenEnabled(11, dialog_names::kApprovalAllow);
  EXPECT_EQ(reports_, (Reports{{10, Answer::kDenied}, {11, Answer::kAllowed}}));
  EXPECT_TRUE(QTest::qWaitFor([&deleted] { return deleted.isNull(); }, 5000));
  EXPECT_TRUE(gone_before_report_);
}

// The dialog appears once and stays where it first appeared while rows are added, answered and
// taken away and its height changes; a session added twice gets one row.
TEST_F(ConnectApprovalRowsTest, RowsComeAndGoWithoutMovingTheDialog) {
  Make(ConnectApproval::kDefaultTimeoutMs);
  Add(1);
  ConnectApprovalDialog* dialog = approval_->dialog();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog));
  // Where it first appeared: a window shown anew would be placed by its new size.
  const QPoint place = dialog->pos();
  const std::vector<std::pair<const char*, std::function<void()>>> steps = {
      {"add 2", [this] { Add(2); }},
      {"add 3", [this] { Add(3); }},
      {"add 2 again", [this] { Add(2); }},
      {"refuse 2", [this] { ClickWhenEnabled(2, dialog_names::kApprovalRefuse); }},
      {"remove 1", [this] { approval_->Remove(1); }},
      {"add 4", [this] { Add(4); }},
      {"allow 3", [this] { ClickWhenEnabled(3, dialog_names::kApprovalAllow); }},
  };
  for (const auto& [what, step] : steps) {
    SCOPED_TRACE(what);
    step();
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(dialog->pos(), place);
    EXPECT_EQ(dialog->rows(), approval_->rows());
  }
  EXPECT_EQ(approval_->rows(), 1);
  EXPECT_TRUE(approval_->Has(4));
}

}  // namespace

XO_QT_TEST_MAIN()
