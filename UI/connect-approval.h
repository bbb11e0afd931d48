// ConnectApproval: the one open question, while no session is open, whether the devices in the
// stream server's line may use the PC as a monitor. It shows the line as the server reports it
// (Show): each place is a row of one ConnectApprovalDialog, kept while its place is in the line
// (greyed while its device is away), made for a new place and taken away for one that went. A
// place is one occupant: a newer hello that takes it over is a new session, so a new row, with its
// own name, address, first second and count. The person at the PC answers each row: 允许 allows
// that device (the others keep waiting); 拒绝, or no answer within the row's time on screen,
// refuses that row only; 拒绝全部 and closing the dialog refuse every row listed long enough to be
// read, seen or scrolled out of view.
//
// Each answer is reported once, on the GUI thread, from inside the dialog's or a row's signal,
// with the row already gone; the receiver may Show or Clear from there, and must not delete this
// object there (deleteLater). Rows taken away by Show, Clear or the destructor are not answers
// and report nothing (the place went, or a session was opened).
//
// Owns the dialog, whose rows are the question's only record. GUI thread only.
#pragma once

#include <QObject>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <vector>

#include "core/media-server/impl/xosp-server.h"

class ConnectApprovalDialog;

class ConnectApproval final : public QObject {
  Q_OBJECT

 public:
  // A row's time on screen without an answer.
  static constexpr int kDefaultTimeoutMs = 30000;

  enum class Answer { kAllowed, kDenied, kTimedOut };

  // on_answer(session, answer): once per row answered (允许, 拒绝, 拒绝全部 = kDenied for each
  // row listed long enough, the window closed = the same, timeout = kTimedOut: only for a row whose
  // count ran while the person could see and answer it).
  explicit ConnectApproval(std::function<void(uint64_t session, Answer)> on_answer);
  // Closes the dialog, reports nothing.
  ~ConnectApproval() override;
  ConnectApproval(const ConnectApproval&) = delete;
  ConnectApproval& operator=(const ConnectApproval&) = delete;

  // Makes the rows the line (longest waiter first): a place that has a row keeps it where it is,
  // greyed, its count stopped, while its device is away; a new place gets a row at the bottom that
  // counts down from `timeout_ms` while it can be answered; a row whose place went is taken away
  // (kept as a placeholder while the pointer rests on the dialog). Shows the
  // dialog (at once) when it has rows and hides it when none is left. `waiting_since_ms` of the
  // line is on the steady clock that QDeadlineTimer::current().deadline() reads.
  void Show(const std::vector<media_server::WaitingDevice>& line, int timeout_ms);
  // Takes every row away without answers and hides the dialog (a session was opened).
  void Clear();
  bool Has(uint64_t session) const;
  int rows() const;
  ConnectApprovalDialog* dialog() const { return dialog_.get(); }

 private:
  // Takes the row away (the dialog itself after the last); false when the session has none.
  bool Take(uint64_t session, QString* address);
  void AnswerOne(uint64_t session, Answer answer);
  void AnswerAll(const std::vector<uint64_t>& sessions, Answer answer);
  void Report(uint64_t session, const QString& address, Answer answer);

  std::function<void(uint64_t, Answer)> on_answer_;
  std::unique_ptr<ConnectApprovalDialog> dialog_;
  // Rows of one 拒绝全部 that are answered but not all reported yet: a Show from inside an answer
  // gives them no new row, though their places are still in the line it shows.
  std::set<uint64_t> answering_;
};
