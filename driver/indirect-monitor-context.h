#pragma once

#include <memory>
#include <mutex>

#include "platform/iddcx/iddcx.h"

namespace xo {

class FrameSink;
class SwapChainWorker;

// The state of one virtual monitor: the worker of its assigned swap chain.
//
// Threads: AssignSwapChain and UnassignSwapChain run on the monitor's display thread (framework);
// StopWorker runs on the IO thread (monitor removal) or on the device's PnP thread (device
// cleanup). worker_lock_ guards worker_ and closed_ only: an old worker is always stopped and
// joined after the lock is released, so a worker that gives its swap chain back while it ends
// never waits for a thread that waits for the lock.
class IndirectMonitorContext final {
 public:
  // `sink` (the device context) must outlive every worker; StopWorker(true) ends that need.
  IndirectMonitorContext(IDDCX_MONITOR monitor, FrameSink* sink);
  ~IndirectMonitorContext();
  IndirectMonitorContext(const IndirectMonitorContext&) = delete;
  IndirectMonitorContext& operator=(const IndirectMonitorContext&) = delete;

  void AssignSwapChain(IDDCX_SWAPCHAIN swap_chain, LUID render_adapter,
                       win32::HANDLE new_frame_event);
  void UnassignSwapChain();
  // Stops the current worker; with `final` no later assignment gets one (the sink is going).
  void StopWorker(bool final);

  IDDCX_MONITOR monitor() const { return monitor_; }

 private:
  IDDCX_MONITOR monitor_;
  FrameSink* sink_;
  std::mutex worker_lock_;
  std::unique_ptr<SwapChainWorker> worker_;
  bool closed_ = false;
};

// Object context of each IDDCX_MONITOR: its share of the monitor's context (the device context
// holds the other share while the monitor is current). The framework zero-fills it, so the share
// lives on the heap. Read and changed only through the functions below, which serialise the
// display threads, the IO thread and the cleanup thread.
struct IndirectMonitorContextWrapper {
  std::shared_ptr<IndirectMonitorContext>* context_;
};
WDF_DECLARE_OBJECT_CONTEXT_TYPE(IndirectMonitorContextWrapper)

void AttachMonitorContext(IDDCX_MONITOR monitor, std::shared_ptr<IndirectMonitorContext> context);
// Null when the monitor has no context (any more).
std::shared_ptr<IndirectMonitorContext> GetMonitorContext(IDDCX_MONITOR monitor);
// Takes the context off the monitor; null when it had none.
std::shared_ptr<IndirectMonitorContext> DetachMonitorContext(IDDCX_MONITOR monitor);

// EVT_WDF_OBJECT_CONTEXT_CLEANUP of a monitor: stops its worker and drops the context.
void CleanupMonitorContext(WDFOBJECT object);

}  // namespace xo
