// Swap chains: assigned to a monitor, unassigned, and replaced after the driver gave one back.
#include "platform/iddcx/host/d3d-shim.h"
#include "platform/iddcx/host/framework-objects.h"

namespace iddhost {

// The chain is moved out first, so monitor->swap_chain is already empty when the driver's unassign
// runs. A repeat call, or OnSwapChainDeleted's ownership check, then finds no current chain. With
// no chain, the driver is never called.
void Framework::Impl::UnassignCurrent(MonitorObject* monitor, const IDD_CX_CLIENT_CONFIG& idd) {
  std::shared_ptr<SwapChainObject> chain = std::move(monitor->swap_chain);
  if (!chain) return;
  Record("UnassignSwapChain");
  idd.EvtIddCxMonitorUnassignSwapChain(reinterpret_cast<IDDCX_MONITOR>(monitor));
  Record("UnassignSwapChain.return");
  DropSwapChain(chain);
}

// The chain is stopped and cleaned up before it leaves the handle table. The node's active chain
// is cleared only if it is this chain, so a newer one survives. The chain must have a monitor,
// because its node is reached through it.
void Framework::Impl::DropSwapChain(const std::shared_ptr<SwapChainObject>& chain) {
  chain->runtime->Stop();
  RunCleanup(chain.get(), "SwapChain");
  std::lock_guard<std::mutex> lock(mu);
  objects.erase(chain.get());
  DeviceNode* node = chain->monitor->adapter->device->node;
  if (node->active_swap_chain == chain) node->active_swap_chain.reset();
}

void Framework::Impl::AssignNew(MonitorObject* monitor, const IDD_CX_CLIENT_CONFIG& idd,
                                const IddCxDriverServices* services) {
  // A callback may have departed the monitor (or the device may be powered down) meanwhile.
  if (monitor->powered_down || !IsArrived(monitor)) return;
  auto chain = std::make_shared<SwapChainObject>();
  chain->monitor = monitor;
  SwapChainRuntime::Params params;
  params.width = monitor->mode.width;
  params.height = monitor->mode.height;
  params.refresh_hz = monitor->mode.hz;
  params.orientation = Degrees(monitor->mode.orientation);
  params.manual = manual_presents.load();
  params.source = monitor->source;
  chain->runtime = std::make_unique<SwapChainRuntime>(params, services);
  // When the runtime fails to start, the chain is dropped unregistered and uncounted, and the
  // driver never sees it.
  if (!chain->runtime->Start()) return;
  chain->assigned_at = std::chrono::steady_clock::now();
  {
    std::lock_guard<std::mutex> lock(mu);
    objects[chain.get()] = chain;
    DeviceNode* node = monitor->adapter->device->node;
    node->assignments++;
    // assignments counts every started chain, including those the driver then refuses.
    node->active_swap_chain = chain;
    monitor->swap_chains_assigned++;
  }
  // Set before the driver callback, so a refusal posted below still finds this chain current and
  // schedules a reassignment.
  monitor->swap_chain = chain;
  IDARG_IN_SETSWAPCHAIN in;
  in.hSwapChain = reinterpret_cast<IDDCX_SWAPCHAIN>(chain.get());
  in.hNextSurfaceAvailable = chain->runtime->new_surface_event();
  in.RenderAdapterLuid = kRenderAdapterLuid;
  Record("AssignSwapChain");
  NTSTATUS status =
      idd.EvtIddCxMonitorAssignSwapChain(reinterpret_cast<IDDCX_MONITOR>(monitor), &in);
  Record("AssignSwapChain.return");
  if (!NT_SUCCESS(status)) {
    // A refused assignment counts as given back: the next one is tried later.
    chain->runtime->Lose();
    // Only the first setter of deleted_by_driver posts the handling, so a chain is processed at
    // most once.
    if (!chain->deleted_by_driver.exchange(true)) {
      monitor->display->Post([this, monitor, chain] { OnSwapChainDeleted(monitor, chain); });
    }
  }
}

// The driver gave a swap chain back (or refused it): the OS assigns a new one, after a pause
// that grows while the replacements keep failing quickly.
void Framework::Impl::OnSwapChainDeleted(MonitorObject* monitor,
                                         std::shared_ptr<SwapChainObject> chain) {
  // A chain that is no longer current (already unassigned or replaced) is only freed, without any
  // reassignment.
  if (monitor->swap_chain != chain) {
    DropSwapChain(chain);
    return;
  }
  monitor->swap_chain.reset();
  const bool quick = std::chrono::steady_clock::now() - chain->assigned_at < kHealthySwapChainLife;
  DropSwapChain(chain);
  monitor->quick_failures = quick ? monitor->quick_failures + 1 : 0;
  // The shift is capped at 6. Zero quick failures waits kReassignMinDelay, three wait 8 times
  // that, and from six on 64 times, all limited to kReassignMaxDelay.
  auto delay = kReassignMinDelay * (1 << std::min(monitor->quick_failures, 6));
  if (delay > kReassignMaxDelay) delay = kReassignMaxDelay;
  monitor->reassign_pending = true;
  monitor->display->PostDelayed(std::chrono::duration_cast<std::chrono::milliseconds>(delay),
                                [this, monitor] {
                                  monitor->reassign_pending = false;
                                  {
                                    std::lock_guard<std::mutex> lock(mu);
                                    // Monitor state changes under mu, so it is read under mu.
                                    if (monitor->state != MonitorObject::State::kArrived) return;
                                  }
                                  // Skips when a chain was assigned meanwhile, for example by a
                                  // power cycle, or when no mode is committed.
                                  if (monitor->swap_chain || !monitor->has_mode) return;
                                  DeviceObject* device = monitor->adapter->device;
                                  Record("Reassign");
                                  AssignNew(monitor, device->idd, &device->driver->services);
                                });
}

}  // namespace iddhost
