#include "UI/xes-app.h"

#include <QDebug>
#include <QMetaObject>
#include <QWidget>

#include "platform/kx/config-qt.h"
#include "platform/kx/kx.h"

XESApp::XESApp(int& argc, char** argv) : SingleApplicationWrapper(argc, argv) {
  // The bridge library is not initialised yet: nothing here may use it.
  packet_pool_ = pp::create_pktpool();
  QMetaObject::invokeMethod(this, "Initialize", Qt::QueuedConnection);
  connect(this, &SingleApplication::receivedMessage, this, &XESApp::OnInstanceMessage);
  QCoreApplication::instance()->installNativeEventFilter(this);
}

XESApp::~XESApp() {
  QCoreApplication::instance()->removeNativeEventFilter(this);
  // What feeds the stream server goes before it, and every server before the packet pool.
  delete main_window_;
  main_window_ = nullptr;
  if (initialized_ && CD != nullptr) {
    CD->config->setBool("broadcast_servre", broadcast_);
    CD->config->setString("device_name", device_name_);
  }
  pp::destroy_pktpool(&packet_pool_);
}

void XESApp::Initialize() {}

bool XESApp::nativeEventFilter(const QByteArray& /*event_type*/, void* /*message*/,
                               long* /*result*/) {
  return false;
}

void XESApp::OnInstanceMessage(quint32 /*instance_id*/, const QByteArray& message) {
  qDebug() << message;
  if (!message.contains("show") || main_window_ == nullptr) return;
  if (main_window_->isMinimized()) main_window_->showNormal();
  main_window_->show();
  main_window_->activateWindow();
}
