// DrawDownloadQRCode checked against libqrencode's own encoding of the same bytes: the picture is
// read back module by module (its size found from the finder and timing patterns), and its ground,
// margin and edges are checked pixel by pixel.
#include "UI/qrcode/download-qrcode.h"

#include <gtest/gtest.h>

#include <QColor>
#include <QImage>
#include <QPixmap>
#include <QString>
#include <string>

#include "UI/app-info.h"
#include "platform/kx/interface.h"
#include "tests/UI/qrcode/qr-grid.h"

namespace {

const QRgb kGround = qRgba(250, 250, 250, 255);
const QRgb kBlack = qRgba(0, 0, 0, 255);

struct CodeCase {
  QString text;
  int modules;  // expected modules per side; 0: whatever libqrencode chooses
};

TEST(DownloadQRCodeTest, PictureHoldsLibqrencodesCodeOfTheUtf8Bytes) {
  const CodeCase cases[] = {
      {QStringLiteral("https://a.ex/x"), 21},  // version 1
      // 40 and 53 bytes, byte mode at level L: version 3.
      {QString::fromLatin1(std::string(40 - 19, 'a').insert(0, "https://dl.example/").c_str()),
       29},
      {QString::fromLatin1(std::string(53 - 19, 'b').insert(0, "https://dl.example/").c_str()),
       29},
      {QStringLiteral("https://www.xoextendscreen.example/"), 0},
      {QStringLiteral("https://dl.example/下载/扩展屏.apk?ver=1.1.0"), 0},
      {QStringLiteral("https://dl.example/café"), 0},
      {QString(300, QLatin1Char('z')).prepend(QStringLiteral("https://dl.example/")), 0},
  };
  for (const CodeCase& c : cases) {
    SCOPED_TRACE(c.text.toStdString());
    const QByteArray utf8 = c.text.toUtf8();
    const QrGrid expected = ExpectedGrid(utf8);
    ASSERT_GT(expected.n, 0);
    if (c.modules != 0) {
      EXPECT_EQ(expected.n, c.modules);
    }

    QPixmap pixmap;
    DrawDownloadQRCode(pixmap, c.text);
    ASSERT_FALSE(pixmap.isNull());
    EXPECT_EQ(pixmap.size(), QSize(100, 100));
    EXPECT_EQ(ReadDownloadPicture(pixmap), expected);
    // The UTF-8 bytes, not another encoding of the same characters.
    const QByteArray latin1 = c.text.toLatin1();
    if (latin1 != utf8) {
      EXPECT_NE(ReadDownloadPicture(pixmap), ExpectedGrid(latin1));
    }
  }
}

TEST(DownloadQRCodeTest, CodeFillsTheSquareInsideAnOpaqueGroundWithoutBlending) {
  const QString texts[] = {QStringLiteral("https://a.example/x"),
                           QStringLiteral("https://dl.example/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa")};
  for (const QString& text : texts) {
    SCOPED_TRACE(text.toStdString());
    QPixmap pixmap;
    DrawDownloadQRCode(pixmap, text);
    const QImage image = pixmap.toImage().convertToFormat(QImage::Format_ARGB32);
    int dark_inside = 0;
    for (int y = 0; y < 100; ++y) {
      for (int x = 0; x < 100; ++x) {
        const QRgb p = image.pixel(x, y);
        const bool inside = x >= 10 && x < 90 && y >= 10 && y < 90;
        if (!inside) {
          ASSERT_EQ(p, kGround) << x << "," << y;
        } else {
          // Squares are not antialiased: every pixel is ground or black.
          ASSERT_TRUE(p == kGround || p == kBlack) << x << "," << y;
          if (p == kBlack) ++dark_inside;
        }
      }
    }
    EXPECT_GT(dark_inside, 0);
    // The three finder patterns reach the corners of the 80-pixel square.
    EXPECT_EQ(image.pixel(10, 10), kBlack);
    EXPECT_EQ(image.pixel(89, 10), kBlack);
    EXPECT_EQ(image.pixel(10, 89), kBlack);
  }
}

TEST(DownloadQRCodeTest, DrawsOnlyIntoANullPixmap) {
  QPixmap red(50, 50);
  red.fill(Qt::red);
  QPixmap drawn;
  DrawDownloadQRCode(drawn, QStringLiteral("https://first.example/"));
  QPixmap* pixmaps[] = {&red, &drawn};
  for (QPixmap* pixmap : pixmaps) {
    const QImage before = pixmap->toImage();
    DrawDownloadQRCode(*pixmap, QStringLiteral("https://second.example/"));
    EXPECT_EQ(pixmap->toImage(), before);
  }
  EXPECT_EQ(ReadDownloadPicture(drawn), ExpectedGrid("https://first.example/"));
}

TEST(DownloadQRCodeTest, TextNoCodeCanHoldLeavesThePixmapNull) {
  // Version 40 at level L holds 2953 bytes.
  const QString texts[] = {QString(), QString(2954, QLatin1Char('a'))};
  for (const QString& text : texts) {
    QPixmap pixmap;
    DrawDownloadQRCode(pixmap, text);
    EXPECT_TRUE(pixmap.isNull()) << text.size();
  }
  QPixmap largest;
  DrawDownloadQRCode(largest, QString(2953, QLatin1Char('a')));
  EXPECT_FALSE(largest.isNull());
}

TEST(DownloadQRCodeTest, EmptyLinkBecomesTheHomePageWithoutTheBridge) {
  ASSERT_EQ(CD, nullptr);
  EXPECT_EQ(MakerHomePage(), QString::fromLatin1(kDefaultWebHost) + QLatin1Char('/'));
  EXPECT_EQ(DownloadLinkOrHomePage(QString()), MakerHomePage());
  EXPECT_EQ(DownloadLinkOrHomePage(QStringLiteral("https://x.example/a")),
            QStringLiteral("https://x.example/a"));
  EXPECT_TRUE(ReadDownloadLink(kAndroidDownloadUrlKey).isEmpty());
}

}  // namespace

