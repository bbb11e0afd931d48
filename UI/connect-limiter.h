// ConnectLimiter: which hellos may put the question before a session to the person at the PC.
// A device whose question ended without 允许 (拒绝, no answer in time, or the device left or said
// hello again before an answer) is not asked again for kBackoffMs, and at most kMaxQuestions open
// within kWindowMs in all: nobody can nag the user with questions, and one stranger cannot keep
// a real device from being asked. A hello that may not ask is refused as a refused client is.
//
// GUI thread only.
#pragma once

#include <QHash>
#include <QString>
#include <cstdint>
#include <deque>
#include <functional>
#include <utility>

class ConnectLimiter final {
 public:
  static constexpr int64_t kBackoffMs = 60000;
  static constexpr int64_t kWindowMs = 60000;
  static constexpr int kMaxQuestions = 3;

  // Monotonic milliseconds.
  using Clock = std::function<int64_t()>;

  ConnectLimiter();
  // Another clock (tests).
  void set_clock(Clock clock) { clock_ = std::move(clock); }

  // Whether a hello from `address` may be asked about now; when it may, the question counts from
  // now on.
  bool TakeQuestion(const QString& address);
  // The question for `address` ended without 允许.
  void NotAllowed(const QString& address);
  // Questions counted within the last kWindowMs.
  int questions_in_window();

 private:
  void Forget(int64_t now);

  Clock clock_;
  QHash<QString, int64_t> not_allowed_at_;
  std::deque<int64_t> asked_at_;
};
