#include "UI/connect-approval.h"

#include <QDialog>
#include <QTimer>
#include <utility>
#include <vector>

#include "UI/dialogs/connect-approval-dialog.h"
#include "platform/kx/log.h"

namespace {

const char* AnswerText(ConnectApproval::Answer answer) {
  switch (answer) {
    case ConnectApproval::Answer::kAllowed:
      return "allowed";
    case ConnectApproval::Answer::kDenied:
      return "refused";
    case ConnectApproval::Answer::kTimedOut:
      return "not answered in time: refused";
  }
  return "refused";
}

}  // namespace

ConnectApproval::ConnectApproval(int timeout_ms,
                                 std::function<void(uint64_t session, Answer)> on_answer)
    : timeout_ms_(timeout_ms),
      on_answer_(std::move(on_answer)),
      dialog_(std::make_unique<ConnectApprovalDialog>()) {
  connect(dialog_.get(), &ConnectApprovalDialog::Allowed, this,
          [this](quint64 session) { AnswerOne(session, Answer::kAllowed); });
  connect(dialog_.get(), &ConnectApprovalDialog::Refused, this,
          [this](quint64 session) { AnswerOne(session, Answer::kDenied); });
  // 拒绝全部, the title bar's button and Escape all end the dialog.
  connect(dialog_.get(), &QDialog::finished, this, [this] { AnswerAll(Answer::kDenied); });
}

ConnectApproval::~ConnectApproval() {
  // Closing the dialog here is not an answer.
  dialog_->disconnect(this);
  for (auto& [session, question] : questions_) question.timer->stop();
  dialog_->hide();
}

void ConnectApproval::Add(uint64_t session, const QString& name, const QString& address,
                          qint64 waiting_since_ms) {
  if (questions_.count(session) != 0) return;
  auto* timer = new QTimer(this);
  timer->setSingleShot(true);
  // On time, so the row's countdown (started just after) never shows 0 on an open question.
  timer->setTimerType(Qt::PreciseTimer);
  connect(timer, &QTimer::timeout, this,
          [this, session] { AnswerOne(session, Answer::kTimedOut); });
  questions_.emplace(session, Question{address, timer});
  timer->start(timeout_ms_);
  dialog_->AddRow(session, name, address, waiting_since_ms, timeout_ms_);
  XO_LOGI("device at %s asks to connect: asking the user", address.toUtf8().constData());
  if (!dialog_->isVisible()) {
    dialog_->show();
    dialog_->raise();
  }
}

void ConnectApproval::Remove(uint64_t session) {
  QString address;
  Take(session, &address);
}

void ConnectApproval::Clear() {
  while (!questions_.empty()) Remove(questions_.begin()->first);
}

bool ConnectApproval::Has(uint64_t session) const { return questions_.count(session) != 0; }

int ConnectApproval::rows() const { return static_cast<int>(questions_.size()); }

bool ConnectApproval::Take(uint64_t session, QString* address) {
  const auto it = questions_.find(session);
  if (it == questions_.end()) return false;
  *address = it->second.address;
  it->second.timer->stop();
  it->second.timer->deleteLater();
  questions_.erase(it);
  dialog_->RemoveRow(session);
  if (questions_.empty()) dialog_->hide();
  return true;
}

void ConnectApproval::AnswerOne(uint64_t session, Answer answer) {
  QString address;
  if (Take(session, &address)) Report(session, address, answer);
}

void ConnectApproval::AnswerAll(Answer answer) {
  // Every row is gone before the first report, so what the receiver adds meanwhile stays.
  std::vector<std::pair<uint64_t, QString>> answered;
  while (!questions_.empty()) {
    const uint64_t session = questions_.begin()->first;
    QString address;
    Take(session, &address);
    answered.emplace_back(session, address);
  }
  for (const auto& [session, address] : answered) Report(session, address, answer);
}

void ConnectApproval::Report(uint64_t session, const QString& address, Answer answer) {
  XO_LOGI("device at %s: %s", address.toUtf8().constData(), AnswerText(answer));
  on_answer_(session, answer);
}
