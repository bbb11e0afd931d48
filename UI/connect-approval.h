// ConnectApproval: the one open question, while no session is open, whether the devices that said
// hello may use the PC as a monitor. Each waiting device is a row of one ConnectApprovalDialog;
// the person at the PC answers each row: 允许 allows that device (the others keep waiting); 拒绝,
// or no answer within the row's time on screen, refuses that row only; 拒绝全部 and closing the
// dialog refuse every row.
//
// Each answer is reported once, on the GUI thread, from inside the dialog's or a timer's signal,
// with the row already gone; the receiver may Add, Remove or Clear from there, and must not
// delete this object there (deleteLater). Rows taken away by Remove, Clear or the destructor are
// not answers and report nothing (the device left, or a session was opened).
//
// Owns the dialog and the rows' timers. GUI thread only.
#pragma once

#include <QObject>
#include <QString>
#include <QtGlobal>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>

class ConnectApprovalDialog;
class QTimer;

class ConnectApproval final : public QObject {
  Q_OBJECT

 public:
  // A row's time on screen without an answer.
  static constexpr int kDefaultTimeoutMs = 30000;

  enum class Answer { kAllowed, kDenied, kTimedOut };

  // on_answer(session, answer): once per row answered (允许, 拒绝, 拒绝全部 = kDenied for each
  // row, the window closed = kDenied for each row, timeout = kTimedOut).
  ConnectApproval(int timeout_ms, std::function<void(uint64_t session, Answer)> on_answer);
  // Closes the dialog, reports nothing.
  ~ConnectApproval() override;
  ConnectApproval(const ConnectApproval&) = delete;
  ConnectApproval& operator=(const ConnectApproval&) = delete;

  // Adds a row at the bottom and shows the dialog (at once) if it was hidden; the row's time
  // starts now. `waiting_since_ms`: when the device said hello, on the steady clock that
  // QDeadlineTimer::current().deadline() reads (milliseconds; wall-clock changes do not move it).
  // Adding a session that already has a row does nothing.
  void Add(uint64_t session, const QString& name, const QString& address, qint64 waiting_since_ms);
  // Takes a row away without an answer (the device left); hides the dialog when it was the last.
  void Remove(uint64_t session);
  // Takes every row away without answers and hides the dialog (a session was opened).
  void Clear();
  bool Has(uint64_t session) const;
  int rows() const;
  ConnectApprovalDialog* dialog() const { return dialog_.get(); }

 private:
  // A row's question while it is on screen.
  struct Question {
    QString address;  // for the log
    QTimer* timer;    // child of this; deleted later, as it may be the one firing
  };

  // Takes the row away (timer, dialog row, the dialog itself after the last); false when the
  // session has none.
  bool Take(uint64_t session, QString* address);
  void AnswerOne(uint64_t session, Answer answer);
  void AnswerAll(Answer answer);
  void Report(uint64_t session, const QString& address, Answer answer);

  int timeout_ms_;
  std::function<void(uint64_t, Answer)> on_answer_;
  std::map<uint64_t, Question> questions_;
  std::unique_ptr<ConnectApprovalDialog> dialog_;
};
