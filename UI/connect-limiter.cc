#include "UI/connect-limiter.h"

#include <QElapsedTimer>
#include <iterator>

#include "platform/kx/log.h"

ConnectLimiter::ConnectLimiter()
    : clock_([] {
        QElapsedTimer clock;
        clock.start();
        return clock.msecsSinceReference();
      }) {}

void ConnectLimiter::Forget(int64_t now) {
  while (!asked_at_.empty() && now - asked_at_.front() >= kWindowMs) asked_at_.pop_front();
  for (auto it = not_allowed_at_.begin(); it != not_allowed_at_.end();) {
    it = now - it.value() >= kBackoffMs ? not_allowed_at_.erase(it) : std::next(it);
  }
}

ConnectLimiter::Verdict ConnectLimiter::TakeQuestion(const QString& address) {
  const int64_t now = clock_();
  Forget(now);
  if (not_allowed_at_.contains(address)) {
    XO_LOGW("device at %s was not allowed a moment ago: refused without asking",
            address.toUtf8().constData());
    return Verdict::kRefuse;
  }
  if (static_cast<int>(asked_at_.size()) >= kMaxQuestions) {
    XO_LOGI("device at %s: %d questions within a minute already: it waits for its question",
            address.toUtf8().constData(), kMaxQuestions);
    return Verdict::kWait;
  }
  asked_at_.push_back(now);
  return Verdict::kAsk;
}

int64_t ConnectLimiter::wait_ms() {
  const int64_t now = clock_();
  Forget(now);
  if (static_cast<int>(asked_at_.size()) < kMaxQuestions) return 0;
  return asked_at_.front() + kWindowMs - now;
}

void ConnectLimiter::NotAllowed(const QString& address) { not_allowed_at_[address] = clock_(); }

int ConnectLimiter::questions_in_window() {
  Forget(clock_());
  return static_cast<int>(asked_at_.size());
}
