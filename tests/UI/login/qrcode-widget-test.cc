// QRCodeWidget offscreen: its faces, which URLs start a download, the downloaded image through
// the real web client from the stand-in web service, failures, and a widget that goes while its
// download is still running.
#include "UI/login/qrcode-widget.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QLabel>
#include <QMovie>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>
#include <filesystem>
#include <fstream>

#include "tests/UI/login/login-fixture.h"
#include "tests/support/same-address/same-address.h"

namespace {

using login_test::Settle;
using login_test::WaitFor;

// The stand-in service draws its pictures in this colour.
const QColor kStubPictureColour(0x27, 0x9F, 0xFD);

class QrCodeWidgetTest : public login_test::LoginFixture {
 protected:
  std::vector<std::string> StubArgs() override {
    // A real picture among the stub's files, served (slowly, when asked) by /download/.
    files_ = folder_.path() + "/files";
    std::filesystem::create_directories(files_);
    QImage picture(20, 20, QImage::Format_RGB32);
    picture.fill(QColor(0x10, 0x80, 0x20));
    picture.save(QString::fromStdString(files_ + "/qr.png"), "PNG");
    return {"--files", files_};
  }
  QString Url(const std::string& path) const {
    return QString::fromStdString(stub_->base_url() + path);
  }
  static QLabel* Gif(QRCodeWidget& w) { return w.findChild<QLabel*>(QStringLiteral("label_gif")); }
  static QLabel* Note(QRCodeWidget& w) {
    return w.findChild<QLabel*>(QStringLiteral("label_note"));
  }
  static QToolButton* Refresh(QRCodeWidget& w) {
    return w.findChild<QToolButton*>(QStringLiteral("toolButton_login_qrcodeRefresh"));
  }

  std::string files_;
};

TEST_F(QrCodeWidgetTest, DownloadsOnlyWebUrlsInAnyLetterCase) {
  struct Case {
    std::string url;  // "<base>" is replaced by the stub's address
    bool downloads;
  };
  const Case cases[] = {
      {"<base>/image/lower.png", true},
      {"HTTP://127.0.0.1:<port>/image/upper.png", true},
      {"Http://127.0.0.1:<port>/image/mixed.png", true},
      {"ftp://127.0.0.1:<port>/image/ftp.png", false},
      {"file:///etc/passwd", false},
      {"/image/relative.png", false},
      {"", false},
  };
  for (const Case& c : cases) {
    QString url = QString::fromStdString(c.url);
    url.replace(QLatin1String("<base>"), QString::fromStdString(stub_->base_url()));
    url.replace(QLatin1String("<port>"), QString::number(stub_->port()));
    SCOPED_TRACE(url.toStdString());
    const size_t before = Requests().size();
    QRCodeWidget widget;
    QSignalSpy states(&widget, &QRCodeWidget::sigState);
    widget.SetState(3, url);
    EXPECT_EQ(widget.GetState(), 1);  // loading until the image is there
    if (c.downloads) {
      ASSERT_TRUE(WaitFor([&] { return widget.GetState() == 3; }));
      ASSERT_EQ(states.count(), 1);
      EXPECT_EQ(states.at(0).at(0).toInt(), 0);
      ASSERT_FALSE(widget.QrImage().isNull());
      EXPECT_EQ(widget.QrImage().toImage().pixelColor(5, 5), kStubPictureColour);
    } else {
      Settle(150);
      QThreadPool::globalInstance()->waitForDone(login_test::kDeadlineMs);
      Settle(20);
      EXPECT_EQ(widget.GetState(), 1);
      EXPECT_EQ(states.count(), 0);
      EXPECT_EQ(static_cast<size_t>(Requests().size()), before);
    }
  }
}

TEST_F(QrCodeWidgetTest, FacesFollowTheState) {
  QRCodeWidget widget;
  widget.resize(170, 170);
  // A fresh widget has nothing requested: white all over.
  QImage face = widget.grab().toImage();
  EXPECT_EQ(face.pixelColor(0, 0), QColor(Qt::white));
  EXPECT_EQ(face.pixelColor(85, 150), QColor(Qt::white));

  widget.SetState(3, Url("/image/qrcode.png"));
  ASSERT_TRUE(WaitFor([&] { return widget.GetState() == 3; }));
  // Shown: the picture covers the whole square, with nothing over it.
  face = widget.grab().toImage();
  EXPECT_EQ(face.pixelColor(0, 0), kStubPictureColour);
  EXPECT_EQ(face.pixelColor(85, 150), kStubPictureColour);
  EXPECT_FALSE(Refresh(widget)->isVisibleTo(&widget));
  EXPECT_FALSE(Note(widget)->isVisibleTo(&widget));

  // After the picture, no other state shows it any more.
  struct Case {
    int state;
    bool outline;
    bool refresh_and_note;
  };
  const Case cases[] = {
      {1, true, false},   // loading
      {2, true, true},    // expired
      {7, false, false},  // only stored: painted white
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    widget.SetState(c.state, QString());
    face = widget.grab().toImage();
    EXPECT_EQ(face.pixelColor(0, 0), c.outline ? QColor(0xEE, 0xEE, 0xEE) : QColor(Qt::white));
    EXPECT_NE(face.pixelColor(85, 150), kStubPictureColour);
    EXPECT_EQ(Refresh(widget)->isVisibleTo(&widget), c.refresh_and_note);
    EXPECT_EQ(Note(widget)->isVisibleTo(&widget), c.refresh_and_note);
    EXPECT_EQ(Note(widget)->text(), QStringLiteral("点击刷新"));
  }
  // Expiry drops the code: shown again, the face stays empty until a new image arrives.
  EXPECT_TRUE(widget.QrImage().isNull());
}

TEST_F(QrCodeWidgetTest, LoadingRunsTheAnimationUntilTheImageIsShown) {
  QRCodeWidget widget;
  widget.show();
  widget.SetState(1, QString());
  ASSERT_NE(Gif(widget)->movie(), nullptr);
  EXPECT_EQ(Gif(widget)->movie()->state(), QMovie::Running);
  EXPECT_TRUE(Gif(widget)->isVisibleTo(&widget));
  // Expiry (also of a login that failed while loading) ends the animation.
  widget.SetState(2, QString());
  EXPECT_EQ(Gif(widget)->movie()->state(), QMovie::NotRunning);
  EXPECT_FALSE(Gif(widget)->isVisibleTo(&widget));
  widget.SetState(1, QString());
  EXPECT_EQ(Gif(widget)->movie()->state(), QMovie::Running);
  widget.SetState(3, Url("/image/qrcode.png"));
  ASSERT_TRUE(WaitFor([&] { return widget.GetState() == 3; }));
  EXPECT_EQ(Gif(widget)->movie()->state(), QMovie::NotRunning);
  EXPECT_FALSE(Gif(widget)->isVisibleTo(&widget));
}

// The main window keeps its login dialog hidden from the start, loading: the animation waits
// until it is seen, and waits again whenever it is hidden.
TEST_F(QrCodeWidgetTest, TheAnimationRunsOnlyWhileTheWidgetIsShown) {
  QRCodeWidget widget;
  widget.SetState(1, QString());
  ASSERT_NE(Gif(widget)->movie(), nullptr);
  EXPECT_EQ(Gif(widget)->movie()->state(), QMovie::Paused);
  widget.show();
  EXPECT_EQ(Gif(widget)->movie()->state(), QMovie::Running);
  widget.hide();
  EXPECT_EQ(Gif(widget)->movie()->state(), QMovie::Paused);
  // Expired while hidden: shown again, nothing animates.
  widget.SetState(2, QString());
  widget.show();
  EXPECT_EQ(Gif(widget)->movie()->state(), QMovie::NotRunning);
  widget.SetState(1, QString());
  EXPECT_EQ(Gif(widget)->movie()->state(), QMovie::Running);
}

TEST_F(QrCodeWidgetTest, FailedDownloadIsLoggedAndOffersARefresh) {
  ASSERT_TRUE(stub_->SetMode("/download/qr.png", "error500"));
  QRCodeWidget widget;
  QSignalSpy states(&widget, &QRCodeWidget::sigState);
  const QString url = Url("/download/qr.png");
  widget.SetState(3, url);
  const std::string expected = "qrcode-widget.cc";
  const std::string message = "\"图片下载失败：" + url.toStdString() + "\"";
  ASSERT_TRUE(WaitFor([&] {
    const std::string log = ReadFile(CD->logger->logFile());
    return log.find(message) != std::string::npos;
  }));
  const std::string log = ReadFile(CD->logger->logFile());
  const size_t at = log.find(message);
  const size_t line_start = log.rfind('\n', at) == std::string::npos ? 0 : log.rfind('\n', at) + 1;
  const std::string line = log.substr(line_start, at - line_start);
  EXPECT_NE(line.find("[E][kx] " + expected + " "), std::string::npos) << line;
  ASSERT_TRUE(WaitFor([&] { return widget.GetState() == 2; }));
  EXPECT_EQ(states.count(), 0);
}

TEST_F(QrCodeWidgetTest, UndecodableBodyShowsNothingAndReplacesAnOlderCode) {
  QRCodeWidget widget;
  widget.resize(170, 170);
  widget.SetState(3, Url("/download/qr.png"));
  ASSERT_TRUE(WaitFor([&] { return widget.GetState() == 3; }));
  ASSERT_FALSE(widget.QrImage().isNull());

  // The next code's body is no picture: the older code must not stay on show as if current.
  QSignalSpy states(&widget, &QRCodeWidget::sigState);
  widget.SetState(3, Url("/download/not-a-picture"));
  ASSERT_TRUE(WaitFor([&] { return states.count() == 1; }));
  EXPECT_EQ(widget.GetState(), 3);
  EXPECT_TRUE(widget.QrImage().isNull());
}

// The download of a widget that is gone reports to nobody: a successor made at the same address
// (where a stale pointer would lead) neither changes state nor gets the picture.
TEST_F(QrCodeWidgetTest, WidgetGoneBeforeItsDownloadEndsIsLeftAlone) {
  ASSERT_TRUE(stub_->Control(R"({"delay_ms": 300})"));
  ASSERT_TRUE(stub_->SetMode("/download/qr.png", "slow"));
  same_address::SameAddress<QRCodeWidget> slot;
  slot.Make()->SetState(3, Url("/download/qr.png"));
  ASSERT_TRUE(WaitFor([&] { return CountRequests(QStringLiteral("/download/qr.png")) == 1; }));
  QRCodeWidget* successor = slot.Make();
  QSignalSpy states(successor, &QRCodeWidget::sigState);
  ASSERT_TRUE(QThreadPool::globalInstance()->waitForDone(login_test::kDeadlineMs));
  Settle(50);
  EXPECT_EQ(states.count(), 0);
  EXPECT_TRUE(successor->QrImage().isNull());
}

TEST_F(QrCodeWidgetTest, RefreshButtonAsksForANewCode) {
  QRCodeWidget widget;
  QSignalSpy refresh(&widget, &QRCodeWidget::sigRefresh);
  widget.SetState(2, QString());
  widget.show();
  ASSERT_TRUE(WaitFor([&] { return Refresh(widget)->isVisible(); }));
  QTest::mouseClick(Refresh(widget), Qt::LeftButton);
  EXPECT_EQ(refresh.count(), 1);
}

}  // namespace
