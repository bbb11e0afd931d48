// The answers on a ConnectApproval by itself, offscreen, with the test as the server's line: each
// row answered on its own, 拒绝全部 and closing for the rows that stood on screen, rows taken
// away without an answer, a receiver that changes the rows from inside an answer, a dialog that
// stays where it is while rows come and go, and rows that moved taking no click until they stood
// still for a second.
#include <gtest/gtest.h>

#include <QCursor>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QLabel>
#include <QPoint>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QString>
#include <QTest>
#include <QWindow>
#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "UI/connect-approval.h"
#include "UI/dialogs/connect-approval-dialog.h"
#include "UI/dialogs/connect-approval-row.h"
#include "UI/dialogs/dialog-names.h"
#include "tests/UI/frame/qt-test-main.h"
#include "tests/support/window-click/window-click.h"

namespace {

using Answer = ConnectApproval::Answer;
using Reports = std::vector<std::pair<uint64_t, Answer>>;

// A ConnectApproval whose answers are written down, after an optional reaction of the receiver,
// and the line it shows, which the test keeps as the server would.
class ConnectApprovalRowsTest : public testing::Test {
 public:
  void Make(int timeout_ms) {
    timeout_ms_ = timeout_ms;
    line_.clear();
    approval_ = std::make_unique<ConnectApproval>([this](uint64_t session, Answer a) {
      // The row is gone before its answer arrives.
      gone_before_report_ = gone_before_report_ && !approval_->Has(session) &&
                            approval_->dialog()->Row(session) == nullptr;
      reports_.emplace_back(session, a);
      // As the server does: an answered place leaves the line.
      Take(session);
      if (react_) react_(session);
    });
  }

  // A new place at the end of the line.
  void Add(uint64_t session) {
    media_server::WaitingDevice place;
    place.session = session;
    place.name = "device " + std::to_string(session);
    place.address = "192.0.2." + std::to_string(session);
    place.waiting_since_ms = QDeadlineTimer::current().deadline();
    if (std::none_of(line_.begin(), line_.end(),
                     [session](const auto& in) { return in.session == session; })) {
      line_.push_back(place);
    }
    approval_->Show(line_, timeout_ms_);
  }
  // The place goes from the line.
  void Remove(uint64_t session) {
    Take(session);
    approval_->Show(line_, timeout_ms_);
  }
  void Take(uint64_t session) {
    line_.erase(std::remove_if(line_.begin(), line_.end(),
                               [session](const auto& in) { return in.session == session; }),
                line_.end());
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

  // A question of rows 1, 2 and 3 on screen, each taking clicks.
  void ShowThreeSteadyRows() {
    Make(ConnectApproval::kDefaultTimeoutMs);
    for (uint64_t session : {1u, 2u, 3u}) Add(session);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(approval_->dialog()));
    WaitAllSteady();
  }

  // Waits until every row takes clicks.
  void WaitAllSteady() {
    for (const auto& place : line_) {
      QPushButton* button = Button(place.session, dialog_names::kApprovalRefuse);
      ASSERT_NE(button, nullptr);
      ASSERT_TRUE(QTest::qWaitFor([button] { return button->isEnabled(); }, 5000));
    }
  }

  std::unique_ptr<ConnectApproval> approval_;
  std::vector<media_server::WaitingDevice> line_;
  int timeout_ms_ = ConnectApproval::kDefaultTimeoutMs;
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

// 拒绝全部, the title bar's close button and Escape each refuse, once, every row that has stood on
// screen for a second; a row that came a moment before stays, and the dialog with it, until it
// has stood as long: then the same closer refuses it too and the dialog goes.
TEST_F(ConnectApprovalRowsTest, ClosingTheQuestionRefusesTheRowsThatStood) {
  const char* const closers[] = {dialog_names::kApprovalRefuseAll, dialog_names::kMessageBoxClose,
                                 "Escape"};
  for (const char* closer : closers) {
    SCOPED_TRACE(closer);
    reports_.clear();
    Make(ConnectApproval::kDefaultTimeoutMs);
    for (uint64_t session : {7u, 3u, 5u}) Add(session);
    ConnectApprovalDialog* dialog = approval_->dialog();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog));
    ASSERT_NO_FATAL_FAILURE(WaitAllSteady());
    Add(9);
    const auto close = [&] {
      if (std::string(closer) == "Escape") {
        QTest::keyClick(dialog, Qt::Key_Escape);
      } else {
        window_click::Click(dialog->findChild<QPushButton*>(QString::fromLatin1(closer)));
      }
    };
    close();
    std::sort(reports_.begin(), reports_.end());
    EXPECT_EQ(reports_,
              (Reports{{3, Answer::kDenied}, {5, Answer::kDenied}, {7, Answer::kDenied}}));
    EXPECT_EQ(approval_->rows(), 1);
    EXPECT_TRUE(approval_->Has(9));
    EXPECT_TRUE(dialog->isVisible());

    QPushButton* last = Button(9, dialog_names::kApprovalRefuse);
    ASSERT_NE(last, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([last] { return last->isEnabled(); }, 5000));
    close();
    EXPECT_EQ(reports_.size(), 4u);
    EXPECT_EQ(reports_.back(), (std::pair<uint64_t, Answer>{9, Answer::kDenied}));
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
  Remove(2);
  EXPECT_FALSE(approval_->Has(2));
  EXPECT_EQ(approval_->dialog()->Row(2), nullptr);
  EXPECT_TRUE(approval_->dialog()->isVisible());
  Remove(1);
  Remove(42);  // never had a row
  Add(4);
  Remove(3);
  EXPECT_EQ(approval_->rows(), 1);
  ASSERT_TRUE(QTest::qWaitFor([this] { return !reports_.empty(); }, kTimeoutMs + 10000));
  EXPECT_EQ(reports_, (Reports{{4, Answer::kTimedOut}}));

  reports_.clear();
  Add(5);
  Add(6);
  Remove(6);
  Remove(5);  // the last row: the dialog goes
  EXPECT_FALSE(approval_->dialog()->isVisible());
  Add(7);
  Add(8);
  approval_->Clear();
  line_.clear();
  EXPECT_EQ(approval_->rows(), 0);
  EXPECT_EQ(approval_->dialog()->rows(), 0);
  EXPECT_FALSE(approval_->dialog()->isVisible());
  bool destroyed_reported = false;
  {
    ConnectApproval destroyed(
        [&destroyed_reported](uint64_t, Answer) { destroyed_reported = true; });
    media_server::WaitingDevice gone;
    gone.session = 9;
    gone.waiting_since_ms = QDeadlineTimer::current().deadline();
    destroyed.Show({gone}, kTimeoutMs);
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
  ASSERT_NO_FATAL_FAILURE(ShowThreeSteadyRows());
  ConnectApprovalDialog* dialog = approval_->dialog();
  react_ = [this](uint64_t session) {
    if (session == 1) {
      Add(10);
      Remove(3);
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
      {"remove 1", [this] { Remove(1); }},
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

// A row takes a click only once it has stood in one place on screen for a second: a row that a
// row above left moves up, a row the list scrolls into view comes on screen, and each takes no
// click for a second after that (the click on it does nothing), then takes one; a row that did
// not move keeps taking clicks.
TEST_F(ConnectApprovalRowsTest, ARowThatMovedTakesNoClickForASecond) {
  struct Case {
    const char* what;
    std::vector<uint64_t> sessions;
    std::function<void(ConnectApprovalRowsTest&)> change;
    uint64_t clicked;
    bool acts_at_once;
    int first_timeout_ms = ConnectApproval::kDefaultTimeoutMs;  // the first row's own time
  };
  // Once the first row's own time has run out.
  const auto first_timed_out = [](ConnectApprovalRowsTest& test) {
    ASSERT_TRUE(QTest::qWaitFor([&test] { return !test.reports_.empty(); }, 10000));
    ASSERT_EQ(test.reports_, (Reports{{1, Answer::kTimedOut}}));
    test.reports_.clear();
  };
  const auto scroll_to_end = [](ConnectApprovalRowsTest& test) {
    auto* scroll = test.approval_->dialog()->findChild<QScrollArea*>(
        QString::fromLatin1(dialog_names::kApprovalRows));
    scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
  };
  const Case cases[] = {
      {"the row above left", {1, 2, 3}, [](auto& test) { test.Remove(1); }, 3, false},
      {"the row above timed out", {1, 2, 3}, first_timed_out, 3, false, 2500},
      {"a row below left", {1, 2, 3}, [](auto& test) { test.Remove(3); }, 2, true},
      {"a row came below", {1, 2}, [](auto& test) { test.Add(4); }, 1, true},
      {"scrolled into view", {1, 2, 3, 4, 5, 6, 7}, scroll_to_end, 7, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reports_.clear();
    Make(c.first_timeout_ms);
    for (const uint64_t session : c.sessions) {
      Add(session);
      timeout_ms_ = ConnectApproval::kDefaultTimeoutMs;
    }
    ASSERT_TRUE(QTest::qWaitForWindowExposed(approval_->dialog()));
    // Every row on screen has stood long enough.
    for (const uint64_t session : c.sessions) {
      QPushButton* button = Button(session, dialog_names::kApprovalAllow);
      ASSERT_NE(button, nullptr);
      if (button->visibleRegion().isEmpty()) continue;
      ASSERT_TRUE(QTest::qWaitFor([button] { return button->isEnabled(); }, 5000));
    }
    ASSERT_NO_FATAL_FAILURE(c.change(*this));
    QElapsedTimer changed;
    changed.start();
    QPushButton* allow = Button(c.clicked, dialog_names::kApprovalAllow);
    ASSERT_NE(allow, nullptr);
    window_click::Click(allow);
    if (c.acts_at_once) {
      EXPECT_EQ(reports_, (Reports{{c.clicked, Answer::kAllowed}}));
      continue;
    }
    EXPECT_TRUE(reports_.empty());
    ASSERT_TRUE(QTest::qWaitFor([allow] { return allow->isEnabled(); }, 5000));
    EXPECT_GE(changed.elapsed(), ConnectApprovalRow::kSteadyMs);
    window_click::Click(allow);
    EXPECT_EQ(reports_, (Reports{{c.clicked, Answer::kAllowed}}));
  }
}

// The pointer rests on the middle row's 允许 and a row goes (the row above left, or the middle
// row itself was refused): no row moves under the pointer; the one that went stays as a greyed
// placeholder with its buttons off, and a click where the pointer rests acts on what it showed
// before (the middle row, or the placeholder: nothing). Once the pointer leaves the dialog the
// placeholder goes and the list closes up.
TEST_F(ConnectApprovalRowsTest, RowsHoldStillUnderARestingPointer) {
  struct Case {
    const char* what;
    std::function<void(ConnectApprovalRowsTest&)> change;
    uint64_t gone;
    Reports after_click;
  };
  const Case cases[] = {
      {"the row above left", [](auto& test) { test.Remove(1); }, 1, {{2, Answer::kAllowed}}},
      {"the row under the pointer was refused",
       [](auto& test) { window_click::Click(test.Button(2, dialog_names::kApprovalRefuse)); }, 2,
       {{2, Answer::kDenied}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reports_.clear();
    ASSERT_NO_FATAL_FAILURE(ShowThreeSteadyRows());
    ConnectApprovalDialog* dialog = approval_->dialog();
    QWidget* gone = dialog->Row(c.gone);
    QPushButton* middle = Button(2, dialog_names::kApprovalAllow);
    QPushButton* below = Button(3, dialog_names::kApprovalAllow);
    ASSERT_NE(middle, nullptr);
    ASSERT_NE(below, nullptr);
    const QPoint below_at = below->mapToGlobal(QPoint(0, 0));
    QWindow* window = dialog->windowHandle();
    const QPoint at = middle->mapTo(dialog, middle->rect().center());
    QCursor::setPos(window->mapToGlobal(at));
    QTest::mouseMove(window, at);
    ASSERT_TRUE(QTest::qWaitFor([middle] { return middle->underMouse(); }, 5000));

    c.change(*this);
    EXPECT_FALSE(approval_->Has(c.gone));
    ASSERT_EQ(dialog->placeholders(), 1);
    EXPECT_TRUE(gone->isVisible());
    EXPECT_TRUE(gone->property(dialog_names::kApprovalRowGone).toBool());
    for (QPushButton* button : gone->findChildren<QPushButton*>()) {
      EXPECT_FALSE(button->isEnabled());
    }
    EXPECT_EQ(middle->mapTo(dialog, middle->rect().center()), at);
    EXPECT_EQ(below->mapToGlobal(QPoint(0, 0)), below_at);
    QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, at);
    EXPECT_EQ(reports_, c.after_click);

    // The pointer leaves: the list closes up.
    QCursor::setPos(window->mapToGlobal(QPoint(-50, -50)));
    ASSERT_TRUE(QTest::qWaitFor([dialog] { return dialog->placeholders() == 0; }, 5000));
    EXPECT_NE(below->mapToGlobal(QPoint(0, 0)), below_at);
    EXPECT_TRUE(approval_->Has(3));
  }
}

// 拒绝全部 refuses every row that has been listed for a second, whether the list shows it or it is
// scrolled out of view above or below, and says what it refused: a row listed a moment ago stays,
// and the note beside 拒绝全部 says so.
TEST_F(ConnectApprovalRowsTest, RefuseAllRefusesRowsOutOfViewAndSaysWhatItLeft) {
  const struct {
    const char* what;
    bool scroll_to_end;
  } cases[] = {{"rows below the view", false}, {"rows above the view", true}};
  constexpr uint64_t kRows = ConnectApprovalDialog::kMaxVisibleRows + 4;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    reports_.clear();
    Make(ConnectApproval::kDefaultTimeoutMs);
    for (uint64_t session = 1; session <= kRows; ++session) Add(session);
    ConnectApprovalDialog* dialog = approval_->dialog();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog));
    if (c.scroll_to_end) {
      auto* scroll = dialog->findChild<QScrollArea*>(QString::fromLatin1(dialog_names::kApprovalRows));
      scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
    }
    // Listed for a second (the bound), seen or not.
    QTest::qWait(1100);
    Add(kRows + 1);
    window_click::Click(
        dialog->findChild<QPushButton*>(QString::fromLatin1(dialog_names::kApprovalRefuseAll)));
    std::sort(reports_.begin(), reports_.end());
    Reports refused;
    for (uint64_t session = 1; session <= kRows; ++session) {
      refused.emplace_back(session, Answer::kDenied);
    }
    EXPECT_EQ(reports_, refused);
    EXPECT_EQ(approval_->rows(), 1);
    EXPECT_TRUE(approval_->Has(kRows + 1));
    auto* note = dialog->findChild<QLabel*>(QString::fromLatin1(dialog_names::kApprovalRefusedNote));
    ASSERT_NE(note, nullptr);
    EXPECT_TRUE(note->isVisible());
    EXPECT_EQ(note->text(), QString::fromUtf8("已拒绝 %1 台，1 台刚列出未拒绝").arg(kRows));
  }
}

// The keyboard answers no row: once the person clicks into the question, Tab goes to the list (whose keys scroll it) and 拒绝全部, nowhere
// else; Space on 拒绝全部 refuses the rows that stood on screen, and no key ever allows.
TEST_F(ConnectApprovalRowsTest, TheKeyboardReachesOnlyRefuseAll) {
  ASSERT_NO_FATAL_FAILURE(ShowThreeSteadyRows());
  ConnectApprovalDialog* dialog = approval_->dialog();
  // The offscreen platform activates every window it shows: whether the question takes the focus
  // by itself is for a real X server (connect-approval-x-test).
  auto* sentence = dialog->findChild<QLabel*>(QString::fromLatin1(dialog_names::kMessageBoxText));
  ASSERT_NE(sentence, nullptr);
  window_click::Click(sentence);
  ASSERT_TRUE(QTest::qWaitForWindowActive(dialog));
  auto* refuse_all =
      dialog->findChild<QPushButton*>(QString::fromLatin1(dialog_names::kApprovalRefuseAll));
  auto* list = dialog->findChild<QScrollArea*>(QString::fromLatin1(dialog_names::kApprovalRows));
  for (int i = 0; i < 8; ++i) {
    QTest::keyClick(dialog, Qt::Key_Tab);
    QWidget* focus = dialog->focusWidget();
    EXPECT_TRUE(focus == nullptr || focus == refuse_all || focus == list)
        << focus->objectName().toStdString();
    for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Enter}) {
      QTest::keyClick(dialog, key);
      EXPECT_TRUE(reports_.empty());
    }
  }
  while (dialog->focusWidget() != refuse_all) QTest::keyClick(dialog, Qt::Key_Tab);
  QTest::keyClick(refuse_all, Qt::Key_Space);
  std::sort(reports_.begin(), reports_.end());
  EXPECT_EQ(reports_, (Reports{{1, Answer::kDenied}, {2, Answer::kDenied}, {3, Answer::kDenied}}));
}

}  // namespace

XO_QT_TEST_MAIN()
