// XESApp: the host program's Qt application object and the hub of the host engine.
//
// It owns the packet pool (made in the constructor, before the bridge library starts, and
// destroyed in the destructor, before the bridge library is released at process exit) and the
// main window, and it answers the "show" message of a second start. Initialize runs first in the
// event loop; a second instance never runs it.
//
// Threads: created, used and destroyed on the GUI thread. Members other parts of the program read
// (device_name_, local_ip_, broadcast_) are written only on the GUI thread.
#pragma once

#include <QAbstractNativeEventFilter>
#include <QByteArray>
#include <QString>

#include "UI/single-application-wrapper.h"

class QWidget;

namespace pp {
class Abstract_PacketPool;
}

class XESApp : public SingleApplicationWrapper, public QAbstractNativeEventFilter {
  Q_OBJECT

 public:
  XESApp(int& argc, char** argv);
  ~XESApp() override;
  XESApp(const XESApp&) = delete;
  XESApp& operator=(const XESApp&) = delete;

  bool nativeEventFilter(const QByteArray& event_type, void* message, long* result) override;

  // The pool lent to every stream server; owned.
  pp::Abstract_PacketPool* packet_pool() const { return packet_pool_; }

  // Read by the user interface on the GUI thread.
  QString device_name_;
  QString local_ip_;
  bool broadcast_ = true;

 private Q_SLOTS:
  // Queued by the constructor; the first thing the event loop runs.
  void Initialize();

 private:
  // The "show" handler: a second start asks to bring the main window to the front.
  void OnInstanceMessage(quint32 instance_id, const QByteArray& message);

  QWidget* main_window_ = nullptr;  // owned; made by Initialize
  pp::Abstract_PacketPool* packet_pool_ = nullptr;
  bool initialized_ = false;  // Initialize loaded the settings: only then are they saved
};
