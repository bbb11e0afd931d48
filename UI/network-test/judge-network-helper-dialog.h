// JudgeNetworkHelperDialog ("网络诊断"): explains how to check that the phone and the PC share a
// network and, on request, serves a test page on the first free port of 9701..9800, whose
// address the user opens in the phone's browser.
//
// Owns its form and the running test server (null while the test is off). GUI thread only: the
// dialog, its 10 ms poll timer, the server's poll and the page callback all run there.
#pragma once

#include <QDialog>
#include <QString>
#include <cstdint>
#include <memory>
#include <string>

#include "core/http-test-server/http-server.h"

class QTimerEvent;
class QWidget;

// The ports tried in order for the test server.
inline constexpr uint16_t kHttpTestPortFirst = 9701;
inline constexpr uint16_t kHttpTestPortLast = 9800;

class JudgeNetworkHelperDialog : public QDialog, public io::HttpServerCallback {
  Q_OBJECT

 public:
  explicit JudgeNetworkHelperDialog(QWidget* parent = nullptr);
  ~JudgeNetworkHelperDialog() override;
  JudgeNetworkHelperDialog(const JudgeNetworkHelperDialog&) = delete;
  JudgeNetworkHelperDialog& operator=(const JudgeNetworkHelperDialog&) = delete;

  // The test page, UTF-8; called by the server inside HttpServer::Poll.
  std::string GetRespondMsg() override;

  // The port the test server listens on; 0 while the test is off or no port could be opened.
  uint16_t test_port() const;

 protected:
  void timerEvent(QTimerEvent* event) override;

 private Q_SLOTS:
  void on_pushButton_close_clicked();
  void on_pushButton_start_test_server_clicked(bool checked);
  void on_pushButton_copy_url_clicked();
  void slot_OpenUrl(const QString& url);

 private:
  struct Form;
  std::unique_ptr<Form> ui_;
  std::unique_ptr<io::HttpServer> server_;  // null while the test is off
  int timer_id_ = 0;
};
