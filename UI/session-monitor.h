// SessionMonitor: the virtual monitor of the open session, from the request to its removal.
//
// The driver link is made, turned and removed on a worker thread of this object's own: each of
// those steps may wait on the driver host (its control socket answers within 15 s, or not at all
// while it hangs) or on the X server, and the GUI thread must not. When no driver host runs (it
// was killed with its supervisor, or never started) the worker has devcon start one, as the
// program's start does, unless its supervisor gave up (the mark in the display registry).
//
// Every session asked for gets its monitor or a report: a size the driver does not make is
// refused at once (Open returns false); a monitor that shows no frame within kMonitorDueMs of the
// request, whatever held it up (no driver host, a hung one, a link whose pipe closed before its
// first frame, a size refused by the driver), and a monitor that showed, went with its driver host
// and did not come back (the link's own bound), are reported to the owner.
//
// Threads: created, used and destroyed on the GUI thread (the destructor waits for the worker,
// which removes the last link). Owner::OnMonitorFailed is called on the GUI thread; IsBusy and
// OnFrame on a link's pipe thread. A link's frames carry the session it was made for, so nothing a
// link of an ended session still sends can reach the next session; what it showed or lost counts
// only for the request it was made for.
#pragma once

#include <QObject>
#include <QTimer>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "driver/link/driver-link.h"

class DeviceManager;

class SessionMonitor final : public QObject {
  Q_OBJECT

 public:
  class Owner {
   public:
    // Pipe thread: true while the consumer cannot take another frame.
    virtual bool IsBusy() = 0;
    // Pipe thread: one encoded frame of `session`'s monitor, valid only during the call.
    virtual void OnFrame(uint64_t session, const void* data, int size) = 0;
    // GUI thread: `session`'s monitor will not show (`why` for the log).
    virtual void OnMonitorFailed(uint64_t session, const char* why) = 0;

   protected:
    ~Owner() = default;
  };

  // From the request to the first frame: room for a driver host that is started or replaced
  // meanwhile, as for a monitor that comes back after its host ended, and short enough that the
  // phone hears of a monitor that does not come within 15 s of its hello on a loaded machine.
  static constexpr int kMonitorDueMs = 14000;

  // `owner` outlives this object.
  explicit SessionMonitor(Owner* owner);
  ~SessionMonitor() override;
  SessionMonitor(const SessionMonitor&) = delete;
  SessionMonitor& operator=(const SessionMonitor&) = delete;

  // Asks for `session`'s monitor in place of any other; false (and nothing asked) when the driver
  // does not make a monitor of that size.
  bool Open(uint64_t session, int width, int height, int fps);
  // Turns `session`'s monitor, now or once it is made; ignored for any other session.
  void Rotate(uint64_t session, int degrees);
  // Removes the monitor.
  void Close();
  // The session whose monitor is asked for or shown; 0 without one.
  uint64_t session() const { return session_; }
  // The size its monitor was asked for (upright): the driver's first target mode of that monitor,
  // which tells it from a monitor of another session still listed. Nothing without a session.
  std::optional<xo::MonitorSize> asked_size() const { return asked_size_; }

 private:
  class Link;

  // Runs `job` on the worker, after the jobs queued before it.
  void Post(std::function<void()> job);
  void RunWorker();
  // Worker: makes sure that a driver host runs, unless its supervisor gave up.
  static void EnsureDriverHost();
  void OnDue();

  Owner* const owner_;
  uint64_t session_ = 0;
  std::optional<xo::MonitorSize> asked_size_;
  // Each Open is a request of its own: a session number may come again (each server counts its
  // own), and nothing a link of an earlier request did may count for the current one.
  uint64_t request_ = 0;
  // The request whose link delivered a frame (pipe threads write it, the GUI thread reads it).
  std::atomic<uint64_t> shown_request_{0};
  QTimer due_;

  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;  // guarded by mu_
  bool quit_ = false;                       // guarded by mu_
  // Worker only.
  std::unique_ptr<Link> link_;
  std::thread worker_;  // last: starts once everything above exists
};
