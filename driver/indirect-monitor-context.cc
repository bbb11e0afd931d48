/*
 * Keeps each monitor's context as a heap-held shared_ptr inside the framework's object context,
 * and runs that monitor's swap-chain worker. Attach, Get and Detach swap or copy that pointer
 * under one process-wide lock, and any share they replace is freed only after the lock is
 * released. AssignSwapChain builds a Direct3D device first, then swaps in a new worker under
 * worker_lock_. StopWorker takes the worker out under the lock and destroys it outside. Once
 * StopWorker(true) has set closed_, a later assignment deletes its swap chain instead of starting
 * a worker.
 */
#include "driver/indirect-monitor-context.h"

#include <utility>

#include "driver/direct3d-device.h"
#include "driver/swap-chain-worker.h"

namespace xo {
namespace {

// A function-local static is built on first use. This one lock serialises every monitor's wrapper,
// not one lock per monitor.
std::mutex& WrapperLock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

void AttachMonitorContext(IDDCX_MONITOR monitor, std::shared_ptr<IndirectMonitorContext> context) {
  IndirectMonitorContextWrapper* wrapper = WdfObjectGet_IndirectMonitorContextWrapper(monitor);
  if (wrapper == nullptr) return;
  // The share is allocated before the lock is taken, so the locked section only swaps pointers.
  auto share = std::make_unique<std::shared_ptr<IndirectMonitorContext>>(std::move(context));
  std::unique_ptr<std::shared_ptr<IndirectMonitorContext>> old;
  {
    std::lock_guard<std::mutex> lock(WrapperLock());
    // `old` outlives the lock scope. If it held the last reference, the context's destructor stops
    // and joins a worker only after the lock is released.
    old.reset(wrapper->context_);
    wrapper->context_ = share.release();
  }
}

std::shared_ptr<IndirectMonitorContext> GetMonitorContext(IDDCX_MONITOR monitor) {
  IndirectMonitorContextWrapper* wrapper = WdfObjectGet_IndirectMonitorContextWrapper(monitor);
  if (wrapper == nullptr) return nullptr;
  std::lock_guard<std::mutex> lock(WrapperLock());
  // This copies the share under the lock. The caller's copy keeps the context alive even if the
  // context is detached right after.
  return wrapper->context_ != nullptr ? *wrapper->context_ : nullptr;
}

std::shared_ptr<IndirectMonitorContext> DetachMonitorContext(IDDCX_MONITOR monitor) {
  IndirectMonitorContextWrapper* wrapper = WdfObjectGet_IndirectMonitorContextWrapper(monitor);
  if (wrapper == nullptr) return nullptr;
  std::unique_ptr<std::shared_ptr<IndirectMonitorContext>> share;
  {
    std::lock_guard<std::mutex> lock(WrapperLock());
    share.reset(wrapper->context_);
    wrapper->context_ = nullptr;
  }
  // Returns null when nothing was attached, or when a second detach follows cleanup.
  return share ? std::move(*share) : nullptr;
}

void CleanupMonitorContext(WDFOBJECT object) {
  std::shared_ptr<IndirectMonitorContext> context =
      DetachMonitorContext(static_cast<IDDCX_MONITOR>(object));
  // `final` sets closed_, so an assignment that comes after cleanup cannot start a worker that
  // publishes into the departing sink.
  if (context) context->StopWorker(true);
}

IndirectMonitorContext::IndirectMonitorContext(IDDCX_MONITOR monitor, FrameSink* sink)
    : monitor_(monitor), sink_(sink) {}

IndirectMonitorContext::~IndirectMonitorContext() { StopWorker(true); }

void IndirectMonitorContext::AssignSwapChain(IDDCX_SWAPCHAIN swap_chain, LUID render_adapter,
                                             win32::HANDLE new_frame_event) {
  // The old worker is stopped before the new device is made. If Init fails, the swap chain is
  // deleted and the monitor is left with no worker.
  StopWorker(false);
  auto device = std::make_shared<Direct3DDevice>(render_adapter);
  if (FAILED(device->Init())) {
    WdfObjectDelete(swap_chain);
    return;
  }
  std::unique_ptr<SwapChainWorker> replaced;
  bool refused = false;
  {
    std::lock_guard<std::mutex> lock(worker_lock_);
    if (closed_) {
      refused = true;  // the device context is going: no worker may publish into it any more
    } else {
      replaced = std::move(worker_);
      worker_ = std::make_unique<SwapChainWorker>(swap_chain, std::move(device),
                                                  new_frame_event, sink_);
    }
  }
  // The displaced worker is joined here, outside worker_lock_. It is usually null, since
  // StopWorker above already took worker_, unless another assignment got in between.
  replaced.reset();
  if (refused) WdfObjectDelete(swap_chain);
}

void IndirectMonitorContext::UnassignSwapChain() { StopWorker(false); }

void IndirectMonitorContext::StopWorker(bool final) {
  std::unique_ptr<SwapChainWorker> worker;
  {
    std::lock_guard<std::mutex> lock(worker_lock_);
    // closed_ is set in the same locked step that takes the worker. An AssignSwapChain that locks
    // later therefore sees it and refuses.
    if (final) closed_ = true;
    worker = std::move(worker_);
  }
  worker.reset();  // signals and joins the worker thread
}

}  // namespace xo
