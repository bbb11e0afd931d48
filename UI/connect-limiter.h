// ConnectLimiter: which devices are refused without a question. A device whose question ended
// without 允许 (拒绝, no answer in time, or the device left before an answer) is not asked again
// for kBackoffMs: its hellos meanwhile are refused as a refused client is, since the person at the
// PC has already answered for it.
//
// GUI thread only.
#pragma once

#include <QHash>
#include <QString>
#include <cstdint>
#include <functional>
#include <utility>

class ConnectLimiter final {
 public:
  static constexpr int64_t kBackoffMs = 60000;

  // Monotonic milliseconds.
  using Clock = std::function<int64_t()>;

  ConnectLimiter();
  // Another clock (tests).
  void set_clock(Clock clock) { clock_ = std::move(clock); }

  // Whether a hello from `address` is refused now, without a question.
  bool Refuses(const QString& address);
  // The question for `address` ended without 允许.
  void NotAllowed(const QString& address);

 private:
  Clock clock_;
  QHash<QString, int64_t> not_allowed_at_;
};
