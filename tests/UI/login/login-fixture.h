// The bridge over a private folder, the service module loaded from the program folder, the
// stand-in web service as the module's web service and the maker's web host, and the shell's
// opener replaced by a recorder. Helpers to wait on the GUI thread and to read the stub's log.
#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>
#include <QThreadPool>
#include <QUrl>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/kx/kx.h"
#include "platform/kxportal/portal-commands.h"
#include "platform/shell/shell.h"
#include "tests/platform/kx/bridge-fixture.h"
#include "tests/support/qt-pump/qt-pump.h"
#include "tests/support/webstub/web-stub.h"

namespace login_test {

constexpr int kDeadlineMs = 10000;

// Runs the GUI thread's events until done() or the deadline.
inline bool WaitFor(const std::function<bool()>& done, int timeout_ms = kDeadlineMs) {
  return qt_pump::PumpUntil(done, timeout_ms);
}

// Runs the GUI thread's events for a while: for checks that something does NOT happen.
inline void Settle(int ms) {
  qt_pump::PumpFor(ms);
}

class LoginFixture : public BridgeFixture {
 protected:
  void SetUp() override {
    BridgeFixture::SetUp();
    if (HasFailure()) return;
    const char* dir = getenv("XO_APP_DIR");
    const char* names[] = {kxportal::kPortalModuleName};
    ASSERT_TRUE(kx::LoadModulesFrom(dir != nullptr ? dir : "", names, 1, true));
    stub_ = std::make_unique<webstub::WebStub>(StubArgs());
    ASSERT_TRUE(stub_->running());
    CD->appInfo->set("host", kx::Value(stub_->api_base()), 0);
    CD->appInfo->setWebHost(stub_->base_url());
    shell::SetOpenerForTesting([this](const shell::ShellRequest& request) {
      opened_.push_back(request.url);
      return true;
    });
  }

  void TearDown() override {
    // Downloads still running end before the bridge goes; their queued results are dropped.
    QThreadPool::globalInstance()->waitForDone(kDeadlineMs);
    QCoreApplication::processEvents();
    shell::SetOpenerForTesting(nullptr);
    BridgeFixture::TearDown();
  }

  virtual std::vector<std::string> StubArgs() { return {}; }

  // The stub's request log, without the test's own control requests.
  QJsonArray Requests() {
    QJsonArray requests;
    for (const QJsonValue& request :
         QJsonDocument::fromJson(QByteArray::fromStdString(stub_->Requests())).array()) {
      if (!request.toObject().value(QLatin1String("path")).toString().startsWith(
              QLatin1String("/_control"))) {
        requests.append(request);
      }
    }
    return requests;
  }
  std::vector<QJsonObject> RequestsTo(const QString& path) {
    std::vector<QJsonObject> found;
    for (const QJsonValue& request : Requests()) {
      if (request.toObject().value(QLatin1String("path")).toString() == path) {
        found.push_back(request.toObject());
      }
    }
    return found;
  }
  size_t CountRequests(const QString& path) { return RequestsTo(path).size(); }

  std::unique_ptr<webstub::WebStub> stub_;
  std::vector<QUrl> opened_;
};

}  // namespace login_test
