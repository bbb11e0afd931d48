#include "UI/main-window.h"

#include <QDebug>
#include <QLabel>
#include <QVBoxLayout>

MainWindow::MainWindow(QWidget* parent) : QWidget(parent) {
  setObjectName("MainWindow");
  setWindowTitle(tr("Xo扩展屏"));
  auto* layout = new QVBoxLayout(this);
  name_label_ = new QLabel(this);
  name_label_->setObjectName("label_device_name");
  address_label_ = new QLabel(this);
  address_label_->setObjectName("label_ip");
  status_label_ = new QLabel(tr("未连接"), this);
  status_label_->setObjectName("label_status");
  layout->addWidget(name_label_);
  layout->addWidget(address_label_);
  layout->addWidget(status_label_);
  resize(360, 160);
}

MainWindow::~MainWindow() = default;

void MainWindow::SetEndpoint(const QString& device_name, const QString& local_ip, quint16 port) {
  name_label_->setText(device_name);
  const QString ip = local_ip.isEmpty() ? QStringLiteral("-") : local_ip;
  address_label_->setText(port != 0 ? QStringLiteral("%1:%2").arg(ip).arg(port) : ip);
}

void MainWindow::ClientConnected(const QString& name) {
  ++client_count_;
  status_label_->setText(tr("已连接: %1").arg(name));
}

void MainWindow::ClientDisconnected() { status_label_->setText(tr("未连接")); }

QString MainWindow::status_text() const { return status_label_->text(); }

void MainWindow::GetAppPublicList() { qDebug() << "GetAppPublicList"; }
