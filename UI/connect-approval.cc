/*
 * Connects the stream server's waiting line to the approval dialog. Show brings the dialog's rows
 * in line with the server's line. The dialog's signals come back through AnswerOne or AnswerAll.
 * Each of these takes the row away with Take, then Report logs the answer and calls on_answer_.
 * Because a row is gone before its report, a Show or Clear made from inside on_answer_ cannot
 * answer it twice.
 */
#include "UI/connect-approval.h"

#include <QList>
#include <algorithm>
#include <utility>

#include "UI/dialogs/connect-approval-dialog.h"
#include "UI/dialogs/connect-approval-row.h"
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

ConnectApproval::ConnectApproval(std::function<void(uint64_t session, Answer)> on_answer)
    : on_answer_(std::move(on_answer)), dialog_(std::make_unique<ConnectApprovalDialog>()) {
  connect(dialog_.get(), &ConnectApprovalDialog::Allowed, this,
          [this](quint64 session) { AnswerOne(session, Answer::kAllowed); });
  connect(dialog_.get(), &ConnectApprovalDialog::Refused, this,
          [this](quint64 session) { AnswerOne(session, Answer::kDenied); });
  connect(dialog_.get(), &ConnectApprovalDialog::TimedOut, this,
          [this](quint64 session) { AnswerOne(session, Answer::kTimedOut); });
  connect(dialog_.get(), &ConnectApprovalDialog::RefusedAll, this,
          [this](const QList<quint64>& sessions) {
            AnswerAll(std::vector<uint64_t>(sessions.begin(), sessions.end()), Answer::kDenied);
          });
}

ConnectApproval::~ConnectApproval() {
  // Closing the dialog here is not an answer.
  dialog_->disconnect(this);
  dialog_->hide();
}

void ConnectApproval::Show(const std::vector<media_server::WaitingDevice>& line, int timeout_ms) {
  std::set<uint64_t> in_line;
  for (const media_server::WaitingDevice& place : line) in_line.insert(place.session);
  // Rows for places that left the line go first. Sessions returns its own vector, so RemoveRow
  // does not disturb this loop.
  for (const uint64_t session : dialog_->Sessions()) {
    if (in_line.count(session) == 0) dialog_->RemoveRow(session);
  }
  for (const media_server::WaitingDevice& place : line) {
    // These sessions belong to a batch that is still being reported; skipping them keeps a Show
    // from inside on_answer_ from re-adding them.
    if (answering_.count(place.session) != 0) continue;
    const QString address = QString::fromStdString(place.address);
    if (dialog_->Row(place.session) == nullptr) {
      dialog_->AddRow(place.session, QString::fromStdString(place.name), address,
                      place.waiting_since_ms, timeout_ms);
      XO_LOGI("device at %s asks to connect: asking the user", address.toUtf8().constData());
    }
    // This runs for new and old rows alike, so every Show refreshes each row's greying.
    if (ConnectApprovalRow* row = dialog_->Row(place.session)) row->SetPresent(place.present);
  }
  if (dialog_->rows() == 0) {
    dialog_->hide();
  } else if (!dialog_->isVisible()) {
    dialog_->show();
    dialog_->raise();
  }
}

// An empty line removes every row and reports nothing; the timeout is never read because no row is
// added.
void ConnectApproval::Clear() { Show({}, 0); }

bool ConnectApproval::Has(uint64_t session) const { return dialog_->Row(session) != nullptr; }

int ConnectApproval::rows() const { return dialog_->rows(); }

bool ConnectApproval::Take(uint64_t session, QString* address) {
  const ConnectApprovalRow* row = dialog_->Row(session);
  // An answer for a row that is already gone reports nothing, so each row reports at most once.
  if (row == nullptr) return false;
  *address = row->address();
  dialog_->RemoveRow(session);
  if (dialog_->rows() == 0) dialog_->hide();
  return true;
}

void ConnectApproval::AnswerOne(uint64_t session, Answer answer) {
  QString address;
  if (Take(session, &address)) Report(session, address, answer);
}

void ConnectApproval::AnswerAll(const std::vector<uint64_t>& sessions, Answer answer) {
  // Every row answered is gone before the first report, so what the receiver shows meanwhile
  // stays.
  std::vector<std::pair<uint64_t, QString>> answered;
  // Example: for sessions {5, 9} where 9 already has no row, only 5 is taken and reported.
  for (const uint64_t session : sessions) {
    QString address;
    if (Take(session, &address)) {
      answered.emplace_back(session, address);
      answering_.insert(session);
    }
  }
  // Each session leaves answering_ just before its own report, so the sessions still waiting to be
  // reported stay protected from a Show made by an earlier report.
  for (const auto& [session, address] : answered) {
    answering_.erase(session);
    Report(session, address, answer);
  }
}

void ConnectApproval::Report(uint64_t session, const QString& address, Answer answer) {
  XO_LOGI("device at %s: %s", address.toUtf8().constData(), AnswerText(answer));
  on_answer_(session, answer);
}
