// ConnectApproval: one open question, whether a device that said hello may use the PC as a
// monitor. It shows a ConnectApprovalDialog and waits for the person at the PC: 允许 allows;
// 拒绝, closing the dialog or no answer within the time refuse. The answer is reported once, on
// the GUI thread, from inside the dialog's or the timer's signal, so the receiver must not delete
// this object there (deleteLater). Destroying the object before an answer closes the question and
// reports nothing (the client left).
//
// Owns the dialog and the timer. GUI thread only.
#pragma once

#include <QObject>
#include <QString>
#include <QTimer>
#include <functional>
#include <memory>

class ConnectApprovalDialog;

class ConnectApproval final : public QObject {
  Q_OBJECT

 public:
  // How long the question waits for an answer.
  static constexpr int kDefaultTimeoutMs = 30000;

  enum class Answer { kAllowed, kDenied, kTimedOut };

  // Shows the question at once. `address` is the device's IP address.
  ConnectApproval(const QString& device_name, const QString& address, int timeout_ms,
                  std::function<void(Answer)> on_answer);
  ~ConnectApproval() override;
  ConnectApproval(const ConnectApproval&) = delete;
  ConnectApproval& operator=(const ConnectApproval&) = delete;

  bool answered() const { return answered_; }
  ConnectApprovalDialog* dialog() const { return dialog_.get(); }

 private:
  void Finish(Answer answer);

  QString address_;
  std::function<void(Answer)> on_answer_;
  bool answered_ = false;
  QTimer timer_;
  std::unique_ptr<ConnectApprovalDialog> dialog_;
};
