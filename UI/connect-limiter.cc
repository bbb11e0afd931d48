/*
 * Records, per address, when a question ended without 允许. Refuses first drops entries at least
 * kBackoffMs old, then refuses any address still listed.
 */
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

bool ConnectLimiter::Refuses(const QString& address) {
  const int64_t now = clock_();
  for (auto it = not_allowed_at_.begin(); it != not_allowed_at_.end();) {
    // Example: noted at 1000, the entry is erased at 61000 and that address is asked again.
    it = now - it.value() >= kBackoffMs ? not_allowed_at_.erase(it) : std::next(it);
  }
  if (!not_allowed_at_.contains(address)) return false;
  XO_LOGW("device at %s was not allowed a moment ago: refused without asking",
          address.toUtf8().constData());
  return true;
}

void ConnectLimiter::NotAllowed(const QString& address) { not_allowed_at_[address] = clock_(); }
