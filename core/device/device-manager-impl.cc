#include "core/device/device-manager-impl.h"

#include <chrono>
#include <cstdio>
#include <cwchar>
#include <optional>
#include <string>

#include "driver/link/driver-link.h"
#include "platform/display/display-config.h"
#include "platform/kx/log.h"
#include "platform/win32/sync.h"

namespace {

bool HasDisplayTag(const wchar_t* device_id) {
  return std::wcsstr(device_id, L"XoVirtualMonitor") != nullptr;
}

// Calls `visit` for every display adapter of the virtual display driver.
template <typename Visit>
void ForEachVirtualDisplay(bool attached_only, Visit visit) {
  for (win32::DWORD index = 0;; ++index) {
    win32::DISPLAY_DEVICEW device{};
    device.cb = sizeof(device);
    if (!win32::EnumDisplayDevicesW(nullptr, index, &device, 0)) break;
    if (!HasDisplayTag(device.DeviceID)) continue;
    if (attached_only && (device.StateFlags & win32::DISPLAY_DEVICE_ATTACHED_TO_DESKTOP) == 0) {
      continue;
    }
    visit(device);
  }
}

win32::DEVMODEW EmptyMode() {
  win32::DEVMODEW mode{};
  mode.dmSize = sizeof(mode);
  return mode;
}

}  // namespace

static_assert(sizeof(L"XoVirtualMonitor") / sizeof(wchar_t) - 1 ==
                  sizeof(xo::kDisplayDeviceTag) - 1,
              "the wide tag must match the shared one");

RotatedMode RotationMode(int degrees, int32_t width, int32_t height) {
  const auto w = static_cast<uint32_t>(width);
  const auto h = static_cast<uint32_t>(height);
  switch (degrees) {
    case 90:
      return {win32::DMDO_90, h, w};
    case 180:
      return {win32::DMDO_180, w, h};
    case 270:
      return {win32::DMDO_270, h, w};
    default:
      return {win32::DMDO_DEFAULT, w, h};
  }
}

DeviceManager* CreateDeviceManager(int width, int height, int fps, DeviceCallback* callback) {
  return new DeviceManagerImpl(width, height, fps, callback);
}

DeviceManagerImpl::DeviceManagerImpl(int width, int height, int fps, DeviceCallback* callback)
    : width_(width),
      height_(height),
      fps_(fps),
      callback_(callback),
      stop_event_(win32::CreateEvent(true, false)) {
  ApplyDisplayMode();
}

DeviceManagerImpl::~DeviceManagerImpl() {
  Stop();
  pipe_.reset();  // closing the pipe makes the driver remove the monitor
  view_.reset();
  mapping_.reset();
}

void DeviceManagerImpl::ApplyDisplayMode() {
  ForEachVirtualDisplay(false, [&](const win32::DISPLAY_DEVICEW& device) {
    win32::DEVMODEW mode = EmptyMode();
    const bool read =
        win32::EnumDisplaySettingsW(device.DeviceName, win32::ENUM_REGISTRY_SETTINGS, &mode);
    XO_LOGD("EnumDisplaySettingsW ENUM_REGISTRY_SETTINGS result %d, %ld, %ld, %ld", read ? 1 : 0,
            static_cast<long>(mode.dmDisplayOrientation), static_cast<long>(mode.dmPelsWidth),
            static_cast<long>(mode.dmPelsHeight));
    // In the rotation last asked for: a monitor asked for again after its driver host ended comes
    // back turned, instead of upright for a moment.
    const RotatedMode rotated = RotationMode(requested_rotation_, width_, height_);
    mode.dmDisplayOrientation = rotated.orientation;
    mode.dmPelsWidth = rotated.width;
    mode.dmPelsHeight = rotated.height;
    const win32::LONG result = win32::ChangeDisplaySettingsExW(device.DeviceName, &mode, nullptr,
                                                               win32::CDS_UPDATEREGISTRY, nullptr);
    XO_LOGD("ChangeDisplaySettingsEx CDS_UPDATEREGISTRY result %ld, %ld, %ld, %ld",
            static_cast<long>(result), static_cast<long>(mode.dmDisplayOrientation),
            static_cast<long>(mode.dmPelsWidth), static_cast<long>(mode.dmPelsHeight));
  });
}

void DeviceManagerImpl::SetRotation(int degrees) {
  requested_rotation_ = degrees;
  ApplyRotation(degrees);
}

void DeviceManagerImpl::ApplyRotation(int degrees) {
  ForEachVirtualDisplay(true, [&](const win32::DISPLAY_DEVICEW& device) {
    win32::DEVMODEW registry = EmptyMode();
    const bool read_registry =
        win32::EnumDisplaySettingsW(device.DeviceName, win32::ENUM_REGISTRY_SETTINGS, &registry);
    XO_LOGD("EnumDisplaySettingsW ENUM_REGISTRY_SETTINGS result %d, %ld, %ld, %ld",
            read_registry ? 1 : 0, static_cast<long>(registry.dmDisplayOrientation),
            static_cast<long>(registry.dmPelsWidth), static_cast<long>(registry.dmPelsHeight));
    win32::DEVMODEW current = EmptyMode();
    const bool read_current =
        win32::EnumDisplaySettingsW(device.DeviceName, win32::ENUM_CURRENT_SETTINGS, &current);
    XO_LOGD("EnumDisplaySettingsW ENUM_CURRENT_SETTINGS result %d, %ld, %ld, %ld",
            read_current ? 1 : 0, static_cast<long>(current.dmDisplayOrientation),
            static_cast<long>(current.dmPelsWidth), static_cast<long>(current.dmPelsHeight));
    const RotatedMode rotated = RotationMode(degrees, width_, height_);
    current.dmDisplayOrientation = rotated.orientation;
    current.dmPelsWidth = rotated.width;
    current.dmPelsHeight = rotated.height;
    win32::ChangeDisplaySettingsExW(device.DeviceName, &current, nullptr,
                                    win32::CDS_UPDATEREGISTRY | win32::CDS_RESET, nullptr);
  });
}

bool DeviceManagerImpl::Start() {
  Stop();
  win32::ResetEvent(stop_event_.get());
  thread_.reset(win32::CreateThread([this] { return PipeThreadLoop(); }));
  return true;
}

void DeviceManagerImpl::Stop() {
  if (!thread_) return;
  win32::SetEvent(stop_event_.get());
  win32::WaitForSingleObject(thread_.get(), win32::INFINITE);
  thread_.reset();
}

bool DeviceManagerImpl::StopAsked() const {
  return win32::WaitForSingleObject(stop_event_.get(), 0) == win32::WAIT_OBJECT_0;
}

bool DeviceManagerImpl::Probe() {
  NamedPipeClient client(nullptr);
  return client.Connect(xo::kPipeName, xo::kPipeConnectTimeoutMs);
}

DeviceManagerImpl::Outcome DeviceManagerImpl::ConnectUntil(
    std::chrono::steady_clock::time_point deadline, bool quiet) {
  for (;;) {
    // A pipe that closed as the stop came may have woken this thread before the stop did.
    if (StopAsked()) return Outcome::kStopped;
    if (pipe_->Connect(xo::kPipeName, xo::kPipeConnectTimeoutMs, quiet)) return Outcome::kDone;
    quiet = true;
    if (std::chrono::steady_clock::now() >= deadline) return Outcome::kFailed;
    if (win32::WaitForSingleObject(stop_event_.get(), kConnectRetryIntervalMs) !=
        win32::WAIT_TIMEOUT) {
      return Outcome::kStopped;
    }
  }
}

DeviceManagerImpl::Outcome DeviceManagerImpl::Serve() {
  for (;;) {
    if (callback_ != nullptr && callback_->IsBusy()) {
      // Not alertable: no notice is read and no consumed command leaves while the consumer is
      // busy, which holds the driver's encoder back.
      if (win32::WaitForSingleObjectEx(stop_event_.get(), 10, false) != win32::WAIT_TIMEOUT) {
        return Outcome::kStopped;
      }
      continue;
    }
    if (!pipe_->IsOpen()) return Outcome::kFailed;
    // Alertable and without a time limit: the pipe's completions (a notice, a finished write, the
    // driver closing) and the stop request are all that can change anything here, so a still
    // desktop, which sends no notices, costs this thread no wake-ups.
    const win32::DWORD result =
        win32::WaitForSingleObjectEx(stop_event_.get(), win32::INFINITE, true);
    if (result == win32::WAIT_OBJECT_0) return Outcome::kStopped;
    if (result != win32::WAIT_IO_COMPLETION) return Outcome::kFailed;
  }
}

win32::DWORD DeviceManagerImpl::PipeThreadLoop() {
  using Clock = std::chrono::steady_clock;
  // Until then a monitor that shows no frames is asked for again: from the start (a driver host
  // that is being started or replaced may come meanwhile), and from the loss of one that showed.
  Clock::time_point due = Clock::now() + std::chrono::milliseconds(kMonitorReturnMs);
  // Whether this link's monitor showed frames once: only its loss is the link's to report (a
  // monitor that never came is its consumer's).
  bool showed = false;
  for (bool first = true;; first = false) {
    pipe_ = std::make_unique<NamedPipeClient>(this);
    first_frame_seen_ = false;
    const Outcome connected = ConnectUntil(due, !first);
    if (connected == Outcome::kStopped) return 0;
    if (connected == Outcome::kFailed) {
      if (showed) ReportMonitorLost();
      return 0;
    }
    // A restarted driver host may not know the stored mode yet: it is written again, as a new
    // link writes it, before the monitor is asked for.
    if (!first) ApplyDisplayMode();

    // Asked while the pipe opened: the driver host that answered gets no monitor to make.
    if (StopAsked()) return 0;
    const auto command = xo::EncodeCreateMonitorCommand(
        xo::MakeCreateMonitorCommand(static_cast<uint32_t>(width_), static_cast<uint32_t>(height_),
                                     static_cast<uint32_t>(fps_)));
    pipe_->Write(command.data(), static_cast<uint32_t>(command.size()));
    if (Serve() == Outcome::kStopped) return 0;

    if (first_frame_seen_) {
      // The driver went away under a monitor that worked (its host crashed, or was killed for
      // hanging, and its supervisor starts it again): ask the next one for the same monitor.
      showed = true;
      due = Clock::now() + std::chrono::milliseconds(kMonitorReturnMs);
      XO_LOGI("driver link: the driver closed the pipe; asking for the monitor again");
    } else if (Clock::now() >= due) {
      // A driver that answers but never shows the monitor counts as one that never came.
      if (showed) ReportMonitorLost();
      return 0;
    } else if (win32::WaitForSingleObject(stop_event_.get(), kConnectRetryIntervalMs) !=
               win32::WAIT_TIMEOUT) {
      // A driver that is not ready yet and closes at once is not asked again in a tight loop.
      return 0;
    }
    // The section of the driver that went away is let go, so a new driver can create its own.
    view_.reset();
    mapping_.reset();
    view_size_ = 0;
  }
}

void DeviceManagerImpl::ReportMonitorLost() {
  XO_LOGW("driver link: the monitor did not come back within %d ms", kMonitorReturnMs);
  if (callback_ != nullptr) callback_->OnMonitorLost();
}

void DeviceManagerImpl::OnMessage(const void* data, int len) {
  // The framing still hands over frames that were buffered behind one that made this link close
  // the pipe: nothing that follows a bad notice is believed.
  if (!pipe_->IsOpen()) return;
  const std::optional<xo::FrameReadyNotice> notice =
      xo::DecodeFrameReadyNotice(data, static_cast<size_t>(len));
  if (!notice) {
    pipe_->Close();
    return;
  }
  if (!first_frame_seen_) {
    // The monitor of this connection exists now: bring the stored mode into effect, in the
    // rotation last asked for.
    ApplyRotation(requested_rotation_);
    first_frame_seen_ = true;
  }
  if (!view_) {
    mapping_.reset(win32::OpenFileMapping(win32::FILE_MAP_READ, xo::kFrameSectionName));
    if (mapping_) view_.reset(win32::MapViewOfFile(mapping_.get(), win32::FILE_MAP_READ, 0, 0));
    if (!view_ || !win32::GetFileMappingSize(mapping_.get(), &view_size_)) {
      view_.reset();
      mapping_.reset();
      pipe_->Close();
      return;
    }
  }
  // The notice names a length inside the section the driver promised; the section actually
  // mapped is the limit of what may be read.
  if (notice->frame_size > view_size_) {
    pipe_->Close();
    return;
  }
  if (callback_ != nullptr) {
    callback_->OnFrame(view_.get(), static_cast<int>(notice->frame_size));
  }
  const auto consumed = xo::EncodeFrameConsumedCommand();
  pipe_->Write(consumed.data(), static_cast<uint32_t>(consumed.size()));
}
