// The host's side of the driver link, for one client.
//
// A DeviceManager stores the client's mode as the virtual display's registry mode, connects to the
// driver's pipe, asks the driver for a monitor of that size, maps the frame section read-only and
// hands every encoded frame to its DeviceCallback, answering each with a consumed command. While
// the consumer is busy the link reads nothing, which holds the driver's encoder back. When the
// pipe closes (its driver host ended and is being restarted), the link connects again and asks for
// the same monitor, in the rotation last asked for, for a bounded time from the start or from the
// loss of a monitor that showed frames; past it, the consumer is told when its monitor had shown
// (OnMonitorLost). A monitor that never showed is the consumer's to give up on.
//
// Threads: construction, Start, SetRotation and destruction on one thread of the consumer's,
// which they may hold up while the driver host or the X server is slow to answer (never the GUI
// thread); the link's own pipe thread calls IsBusy and OnFrame; Probe on whatever thread calls
// it.
#pragma once

class DeviceCallback {
 public:
  virtual ~DeviceCallback() = default;
  // Pipe thread: true while the consumer cannot take another frame.
  virtual bool IsBusy() = 0;
  // Pipe thread: one encoded frame, valid only during the call.
  virtual void OnFrame(const void* data, int size) = 0;
  // Pipe thread, at most once per link: the link's monitor went away with its driver (a driver
  // host that crashed or was killed) and did not come back within the link's bound; the link
  // has stopped and no further frame will come.
  virtual void OnMonitorLost() {}
};

class DeviceManager {
 public:
  virtual ~DeviceManager() = default;
  // Starts (or restarts) the pipe thread. Returns true.
  virtual bool Start() = 0;
  // Whether the driver's pipe can be opened right now; sends nothing.
  virtual bool Probe() = 0;
  // Rotates the virtual display: 90, 180, 270, anything else upright.
  virtual void SetRotation(int degrees) = 0;
};

// The caller owns the result. `callback` may be null and must outlive the link.
DeviceManager* CreateDeviceManager(int width, int height, int fps, DeviceCallback* callback);
