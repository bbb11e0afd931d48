/*
 * Keeps one virtual monitor at a time. The GUI thread records the session and a new request
 * number, arms the due timer and queues jobs for the worker thread. The worker replaces the link,
 * makes sure a driver host runs and starts the device. Each Link tags what it reports with its
 * session and request, and the GUI thread acts on a report only while both are still current. The
 * timer reports the session when no frame of the current request came.
 */
#include "UI/session-monitor.h"

#include <QMetaObject>
#include <optional>
#include <utility>

#include "core/device/device-manager.h"
#include "core/system/devcon.h"
#include "driver/link/driver-link.h"
#include "platform/display/display-registry.h"
#include "platform/kx/log.h"

// One session's driver link, and the callback that names the session in what the link reports.
class SessionMonitor::Link final : public DeviceCallback {
 public:
  Link(SessionMonitor* monitor, uint64_t session, uint64_t request)
      : monitor_(monitor), session_(session), request_(request) {}
  ~Link() override { device_.reset(); }  // its pipe thread uses this callback until it is joined
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // Worker thread.
  void Start(int width, int height, int fps) {
    device_.reset(CreateDeviceManager(width, height, fps, this));
    device_->Start();
  }
  void Rotate(int degrees) {
    if (device_ != nullptr) device_->SetRotation(degrees);
  }
  uint64_t session() const { return session_; }

  bool IsBusy() override { return monitor_->owner_->IsBusy(); }
  void OnFrame(const void* data, int size) override {
    // Marks this request as shown; OnDue compares it with the current request, so a frame from an
    // older link never satisfies a newer Open.
    monitor_->shown_request_ = request_;
    monitor_->owner_->OnFrame(session_, data, size);
  }
  void OnMonitorLost() override {
    SessionMonitor* monitor = monitor_;
    const uint64_t session = session_;
    const uint64_t request = request_;
    // The queued lambda takes copies rather than the link, since the worker may destroy the link
    // before the GUI thread runs it.
    QMetaObject::invokeMethod(
        monitor,
        [monitor, session, request] {
          if (session != 0 && session == monitor->session_ && request == monitor->request_) {
            monitor->owner_->OnMonitorFailed(session, "its monitor is lost");
          }
        },
        Qt::QueuedConnection);
  }

 private:
  SessionMonitor* const monitor_;
  const uint64_t session_;
  const uint64_t request_;
  std::unique_ptr<DeviceManager> device_;
};

SessionMonitor::SessionMonitor(Owner* owner) : owner_(owner) {
  due_.setSingleShot(true);
  // A coarse timer may fire 5 % early: the phone's 15 s hold also for a monitor that comes late.
  due_.setTimerType(Qt::PreciseTimer);
  connect(&due_, &QTimer::timeout, this, &SessionMonitor::OnDue);
  // The worker starts once the timer is wired; jobs posted before it first waits are still taken,
  // because the queue is checked under the lock.
  worker_ = std::thread([this] { RunWorker(); });
}

SessionMonitor::~SessionMonitor() {
  // Close queues the link's removal first, and the worker runs every queued job before it heeds
  // quit_, so the last link is removed on the worker.
  Close();
  {
    std::lock_guard<std::mutex> lock(mu_);
    quit_ = true;
  }
  wake_.notify_one();
  worker_.join();
}

bool SessionMonitor::Open(uint64_t session, int width, int height, int fps) {
  const std::optional<xo::MonitorSize> size = xo::MonitorSizeFor(width, height);
  if (!size) return false;
  session_ = session;
  asked_size_ = size;
  // For example, two Opens for session 5 give requests 1 and 2; a late frame of the first link
  // stores 1, which leaves the second still due.
  const uint64_t request = ++request_;
  due_.start(kMonitorDueMs);
  Post([this, session, request, size = *size, fps] {
    // The old link goes first: the driver has one pipe instance, and its monitor leaves the desktop
    // before the new one is placed.
    link_.reset();
    EnsureDriverHost();
    link_ = std::make_unique<Link>(this, session, request);
    link_->Start(static_cast<int>(size.width), static_cast<int>(size.height), fps);
  });
  return true;
}

void SessionMonitor::Rotate(uint64_t session, int degrees) {
  if (session == 0 || session != session_) return;
  Post([this, session, degrees] {
    if (link_ != nullptr && link_->session() == session) link_->Rotate(degrees);
  });
}

void SessionMonitor::Close() {
  if (session_ == 0) return;
  session_ = 0;
  asked_size_.reset();
  due_.stop();
  Post([this] { link_.reset(); });
}

void SessionMonitor::OnDue() {
  const uint64_t session = session_;
  // Nothing to report after Close (session 0), or once a frame of the current request has arrived.
  if (session == 0 || shown_request_.load() == request_) return;
  XO_LOGW("session %llu: no monitor within %d ms of the request",
          static_cast<unsigned long long>(session), kMonitorDueMs);
  owner_->OnMonitorFailed(session, "no monitor came");
}

void SessionMonitor::Post(std::function<void()> job) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
}

void SessionMonitor::RunWorker() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock<std::mutex> lock(mu_);
      wake_.wait(lock, [this] { return quit_ || !jobs_.empty(); });
      // Leaves only when quit_ is set and the queue is already empty.
      if (jobs_.empty()) break;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
  link_.reset();
}

void SessionMonitor::EnsureDriverHost() {
  // A running host is left alone, and so is one whose supervisor gave up.
  if (display::IsDriverHostRunning() || display::DriverHostFailed()) return;
  XO_LOGI("no driver host runs; devcon starts one");
  if (!DevconFindDevice()) XO_LOGW("devcon found no virtual display to start a driver host for");
}
