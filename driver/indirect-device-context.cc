#include "driver/indirect-device-context.h"

#include <cstring>
#include <utility>

#include "driver/host-command.h"
#include "driver/indirect-monitor-context.h"
#include "driver/link/driver-link.h"
#include "driver/monitor-edid.h"
#include "driver/monitor-modes.h"
#include "driver/named-pipe-server.h"
#include "platform/win32/file-mapping.h"
#include "platform/win32/guid.h"
#include "platform/win32/mmcss.h"
#include "platform/win32/sync.h"

namespace xo {
namespace {

constexpr wchar_t kEndpointFriendlyName[] = L"Xo Virtual Monitor Device";
constexpr wchar_t kEndpointModelName[] = L"Xo Virtual Monitor Model";
constexpr wchar_t kEndpointManufacturerName[] = L"Xo Virtual Display";

}  // namespace

IndirectDeviceContext::IndirectDeviceContext(WDFDEVICE device) : device_(device) {}

IndirectDeviceContext::~IndirectDeviceContext() {
  if (io_thread_) {
    if (stop_event_) win32::SetEvent(stop_event_.get());
    win32::WaitForSingleObject(io_thread_.get(), win32::INFINITE);
  }
  // The current monitor's worker publishes into this context: it must end before the lock and
  // the section go. The monitor itself stays (the framework removes it with the device).
  if (monitor_context_) {
    monitor_context_->StopWorker(/*final=*/true);
    monitor_context_.reset();
  }
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (view_ != nullptr) win32::UnmapViewOfFile(view_);
    view_ = nullptr;
    section_.reset();
    section_size_ = 0;
  }
  pipe_server_.reset();  // its thread has ended, so no completion can be queued for it
  stop_event_.reset();
  io_thread_.reset();
}

NTSTATUS IndirectDeviceContext::InitAdapter() {
  IDDCX_ADAPTER_CAPS caps;
  caps.Size = sizeof(caps);
  caps.Flags = IDDCX_ADAPTER_FLAGS_NONE;
  caps.MaxDisplayPipelineRate = 0;
  caps.MaxMonitorsSupported = 1;
  caps.StaticDesktopReencodeFrameCount = 0;

  IDDCX_ENDPOINT_VERSION version;
  version.Size = sizeof(version);
  version.MajorVer = 1;
  version.MinorVer = 0;
  version.Build = 0;
  version.SKU = 0;

  caps.EndPointDiagnostics.Size = sizeof(caps.EndPointDiagnostics);
  caps.EndPointDiagnostics.TransmissionType = IDDCX_TRANSMISSION_TYPE_WIRED_OTHER;
  caps.EndPointDiagnostics.pEndPointFriendlyName = kEndpointFriendlyName;
  caps.EndPointDiagnostics.pEndPointModelName = kEndpointModelName;
  caps.EndPointDiagnostics.pEndPointManufacturerName = kEndpointManufacturerName;
  caps.EndPointDiagnostics.pHardwareVersion = &version;
  caps.EndPointDiagnostics.pFirmwareVersion = &version;
  caps.EndPointDiagnostics.GammaSupport = IDDCX_FEATURE_IMPLEMENTATION_NONE;

  WDF_OBJECT_ATTRIBUTES attributes;
  WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, IndirectDeviceContextWrapper);

  IDARG_IN_ADAPTER_INIT in;
  in.WdfDevice = device_;
  in.pCaps = &caps;
  in.ObjectAttributes = &attributes;
  IDARG_OUT_ADAPTER_INIT out;
  const NTSTATUS status = IddCxAdapterInitAsync(&in, &out);
  if (!NT_SUCCESS(status)) return status;

  adapter_ = out.AdapterObject;
  IndirectDeviceContextWrapper* wrapper = WdfObjectGet_IndirectDeviceContextWrapper(adapter_);
  if (wrapper != nullptr) wrapper->context_ = this;
  return STATUS_SUCCESS;
}

void IndirectDeviceContext::StartIOThread() {
  if (io_thread_) return;
  stop_event_.reset(win32::CreateEvent(/*manual_reset=*/true, /*initial_state=*/false));
  if (!stop_event_) return;
  io_thread_.reset(win32::CreateThread([this]() -> win32::DWORD {
    win32::DWORD task_index = 0;
    win32::HANDLE task = win32::AvSetMmThreadCharacteristics("Distribution", &task_index);
    IOThreadLoop();
    if (task != nullptr) win32::AvRevertMmThreadCharacteristics(task);
    return 0;
  }));
  if (!io_thread_) stop_event_.reset();
}

void IndirectDeviceContext::IOThreadLoop() {
  win32::DWORD wait_ms = 0;
  for (;;) {
    // Completion routines of the pipe run inside this wait.
    const win32::DWORD wait =
        win32::WaitForSingleObjectEx(stop_event_.get(), wait_ms, /*alertable=*/true);
    if (wait == win32::WAIT_OBJECT_0 || wait == win32::WAIT_FAILED) return;

    if (!pipe_server_) {
      auto server = std::make_unique<NamedPipeServer>(kPipeName, this);
      if (server->Listen()) {
        pipe_server_ = std::move(server);
        wait_ms = 0;
      } else {
        wait_ms = kListenRetryMs;
      }
      continue;
    }

    const int result =
        pipe_server_->Poll(pipe_server_->connected() ? kConnectedPollMs : kListeningPollMs);
    if (result != 0) {
      OnConnectionLost();
      pipe_server_.reset();  // the next pass makes a fresh instance
      continue;
    }
    if (pipe_server_->connected() && pipe_server_->queued_write_size() == 0) {
      std::lock_guard<std::mutex> lock(lock_);
      if (pending_frame_size_ != 0) {
        const auto notice = EncodeFrameReadyNotice(FrameReadyNotice{pending_frame_size_});
        pipe_server_->Write(notice.data(), static_cast<uint32_t>(notice.size()));
        pending_frame_size_ = 0;
      }
    }
  }
}

void IndirectDeviceContext::OnConnectionLost() {
  CloseMonitor();
  // A frame of the old session must never be announced to the next host, and the worker must
  // not write into the section before the next host has asked for a monitor.
  std::lock_guard<std::mutex> lock(lock_);
  pending_frame_size_ = 0;
  host_ready_ = false;
}

void IndirectDeviceContext::OnMessage(const void* data, int len) {
  // Commands that arrived in the same read as a refused one are still delivered after the pipe
  // was closed: a closed connection takes nothing more.
  if (pipe_server_ && !pipe_server_->IsOpen()) return;
  const HostCommand command = ParseHostCommand(data, len);
  switch (command.kind) {
    case HostCommandKind::kInvalid:
      if (pipe_server_) pipe_server_->Disconnect();
      return;
    case HostCommandKind::kCreate: {
      bool have_section;
      {
        std::lock_guard<std::mutex> lock(lock_);
        have_section = static_cast<bool>(section_);
      }
      if (!have_section && !CreateFrameSection(kFrameSectionSize)) {
        if (pipe_server_) pipe_server_->Disconnect();
        return;
      }
      CloseMonitor();
      {
        std::lock_guard<std::mutex> lock(lock_);
        host_ready_ = true;
        pending_frame_size_ = 0;
      }
      CreateNewMonitor(command.monitor.width, command.monitor.height, command.monitor.refresh);
      return;
    }
    case HostCommandKind::kConsumed: {
      std::lock_guard<std::mutex> lock(lock_);
      host_ready_ = true;
      return;
    }
  }
}

bool IndirectDeviceContext::CreateFrameSection(uint32_t size) {
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (section_) return true;
  }
  // Created exclusively: when any live object holds the name (a foreign one, or another
  // driver's), this fails at once, with no window between a check and the creation.
  win32::UniqueHandle section(
      win32::CreateFileMapping(kFrameSectionName, win32::PAGE_READWRITE, size));
  if (!section) return false;
  void* view = win32::MapViewOfFile(section.get(), win32::FILE_MAP_ALL_ACCESS, 0, size);
  if (view == nullptr) return false;

  std::lock_guard<std::mutex> lock(lock_);
  section_ = std::move(section);
  view_ = static_cast<uint8_t*>(view);
  section_size_ = size;
  pending_frame_size_ = 0;
  host_ready_ = true;
  return true;
}

void IndirectDeviceContext::CloseMonitor() {
  if (monitor_ != nullptr) {
    IddCxMonitorDeparture(monitor_);  // returns after the swap chain was unassigned
    std::shared_ptr<IndirectMonitorContext> context = DetachMonitorContext(monitor_);
    if (context) context->StopWorker(/*final=*/true);
  }
  if (monitor_context_) {
    monitor_context_->StopWorker(/*final=*/true);
    monitor_context_.reset();
  }
  monitor_ = nullptr;
}

bool IndirectDeviceContext::CreateNewMonitor(uint32_t width, uint32_t height, uint32_t refresh) {
  // Held across creation and arrival: the parse callback (run inside arrival, on this thread)
  // and the mode callbacks see the new request whole.
  std::lock_guard<std::recursive_mutex> mode_lock(ModeLock());
  SetRequestedModeLocked({width, height, refresh});

  win32::GUID container;
  if (!win32::CoCreateGuid(&container)) return false;

  IDDCX_MONITOR_INFO info;
  info.Size = sizeof(info);
  info.MonitorType = DISPLAYCONFIG_OUTPUT_TECHNOLOGY_HDMI;
  info.ConnectorIndex = 0;
  info.MonitorDescription.Size = sizeof(info.MonitorDescription);
  info.MonitorDescription.Type = IDDCX_MONITOR_DESCRIPTION_TYPE_EDID;
  info.MonitorDescription.DataSize = static_cast<ULONG>(kMonitorEdid.size());
  info.MonitorDescription.pData = kMonitorEdid.data();
  info.MonitorContainerId.Data1 = container.Data1;
  info.MonitorContainerId.Data2 = container.Data2;
  info.MonitorContainerId.Data3 = container.Data3;
  std::memcpy(info.MonitorContainerId.Data4, container.Data4, sizeof container.Data4);

  WDF_OBJECT_ATTRIBUTES attributes;
  WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, IndirectMonitorContextWrapper);
  attributes.EvtCleanupCallback = CleanupMonitorContext;

  IDARG_IN_MONITORCREATE in;
  in.ObjectAttributes = &attributes;
  in.pMonitorInfo = &info;
  IDARG_OUT_MONITORCREATE out;
  if (!NT_SUCCESS(IddCxMonitorCreate(adapter_, &in, &out))) return false;

  auto context = std::make_shared<IndirectMonitorContext>(out.MonitorObject, this);
  AttachMonitorContext(out.MonitorObject, context);

  IDARG_OUT_MONITORARRIVAL arrival;
  if (!NT_SUCCESS(IddCxMonitorArrival(out.MonitorObject, &arrival))) return false;
  monitor_ = out.MonitorObject;
  monitor_context_ = std::move(context);
  return true;
}

bool IndirectDeviceContext::IsReady() {
  std::lock_guard<std::mutex> lock(lock_);
  return host_ready_;
}

bool IndirectDeviceContext::WriteFrame(const uint8_t* data, uint32_t size) {
  std::lock_guard<std::mutex> lock(lock_);
  // A frame that does not fit the section is never published, not even in part.
  if (view_ == nullptr || data == nullptr || size == 0 || size > section_size_ || !host_ready_) {
    return false;
  }
  std::memcpy(view_, data, size);
  host_ready_ = false;
  pending_frame_size_ = size;
  return true;
}

}  // namespace xo
