// ConnectLimiter: when a hello may put the question before a session to the person at the PC.
// A device whose question ended without 允许 (拒绝, no answer in time, or the device left or said
// hello again before an answer) is not asked again for kBackoffMs: its hellos meanwhile are
// refused as a refused client is, since the person has already answered for it. At most
// kMaxQuestions open within kWindowMs in all: a further device is not refused for it but waits,
// connected, until the oldest of those questions leaves the window, so nobody can nag the user
// with questions and yet every device gets its question.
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

  enum class Verdict {
    kAsk,     // ask now: the question counts from now on
    kWait,    // the questions of the window are used up: ask after wait_ms()
    kRefuse,  // the address's last question ended without 允许 a moment ago
  };

  ConnectLimiter();
  // Another clock (tests).
  void set_clock(Clock clock) { clock_ = std::move(clock); }

  // What a hello from `address` gets now.
  Verdict TakeQuestion(const QString& address);
  // How long until the window allows another question; 0 when it does now.
  int64_t wait_ms();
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
