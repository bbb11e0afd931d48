// The host's window: the PC's name and LAN address, the command port a client connects to, and
// whether a client is connected.
//
// This is the small window the application object talks to until the full main window arrives;
// it offers the same three calls: ClientConnected(QString), ClientDisconnected() and, by name,
// GetAppPublicList().
//
// Threads: GUI thread only.
#pragma once

#include <QString>
#include <QWidget>

class QLabel;

class MainWindow : public QWidget {
  Q_OBJECT

 public:
  explicit MainWindow(QWidget* parent = nullptr);
  ~MainWindow() override;
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  void ClientConnected(const QString& name);
  void ClientDisconnected();
  // Shows the address a client should connect to (port 0: no server listens).
  void SetEndpoint(const QString& device_name, const QString& local_ip, quint16 port);

  int client_count() const { return client_count_; }
  QString status_text() const;

 public Q_SLOTS:
  // The catalogue of the maker's other apps belongs to the full main window; here it only logs.
  void GetAppPublicList();

 private:
  QLabel* name_label_ = nullptr;
  QLabel* address_label_ = nullptr;
  QLabel* status_label_ = nullptr;
  int client_count_ = 0;
};
