#include "UI/connect-approval.h"

#include <QDialog>
#include <utility>

#include "UI/dialogs/connect-approval-dialog.h"
#include "UI/dialogs/message-box-dialog.h"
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

ConnectApproval::ConnectApproval(const QString& device_name, const QString& address, int timeout_ms,
                                 std::function<void(Answer)> on_answer)
    : address_(address),
      on_answer_(std::move(on_answer)),
      dialog_(std::make_unique<ConnectApprovalDialog>(device_name, address)) {
  connect(dialog_.get(), &QDialog::finished, this, [this](int result) {
    Finish(result == MessageBoxDialog::kResultOk ? Answer::kAllowed : Answer::kDenied);
  });
  timer_.setSingleShot(true);
  // On time, so the dialog's countdown (started just after) never shows 0 on an open question.
  timer_.setTimerType(Qt::PreciseTimer);
  connect(&timer_, &QTimer::timeout, this, [this] { Finish(Answer::kTimedOut); });
  timer_.start(timeout_ms);
  dialog_->StartCountdown(timeout_ms);
  XO_LOGI("device at %s asks to connect: asking the user", address_.toUtf8().constData());
  dialog_->show();
  dialog_->raise();
}

ConnectApproval::~ConnectApproval() {
  // Closing the dialog here is not an answer.
  answered_ = true;
  timer_.stop();
  dialog_->disconnect(this);
  dialog_->hide();
}

void ConnectApproval::Finish(Answer answer) {
  if (answered_) return;
  answered_ = true;
  timer_.stop();
  dialog_->disconnect(this);
  dialog_->hide();
  XO_LOGI("device at %s: %s", address_.toUtf8().constData(), AnswerText(answer));
  on_answer_(answer);
}
