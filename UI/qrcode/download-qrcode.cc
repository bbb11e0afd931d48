/*
 * Encodes text as a QR picture and resolves the download links and maker host the pictures point
 * to. DrawDownloadQRCode gets the module matrix from libqrencode, keeps it in a unique_ptr freed
 * by QRcode_free, and paints its dark modules as black squares. The link helpers read the bridge
 * library's shared CD data and fall back to the default host.
 */
#include "UI/qrcode/download-qrcode.h"

#include <qrencode.h>

#include <QByteArray>
#include <QColor>
#include <QPainter>
#include <QPixmap>
#include <QRectF>
#include <memory>
#include <string>

#include "UI/app-info.h"
#include "platform/kx/interface.h"

namespace {

struct QRcodeFree {
  void operator()(QRcode* code) const { QRcode_free(code); }
};

}  // namespace

void DrawDownloadQRCode(QPixmap& pixmap, const QString& text) {
  // Drawing happens only once per pixmap; callers pass a fresh, null one.
  if (!pixmap.isNull()) return;
  const QByteArray bytes = text.toUtf8();
  // Smallest version from 1 up that holds the bytes, level L, no Kanji mode, case sensitive.
  std::unique_ptr<QRcode, QRcodeFree> code(
      QRcode_encodeString(bytes.constData(), 1, QR_ECLEVEL_L, QR_MODE_8, 1));
  // A null code means the text could not be encoded, e.g. it is too long for any version; the
  // pixmap then stays null.
  if (!code || code->width <= 0) return;
  const int n = code->width;

  pixmap = QPixmap(kQRCodePictureSize, kQRCodePictureSize);
  pixmap.fill(QColor(kQRCodeGroundGrey, kQRCodeGroundGrey, kQRCodeGroundGrey, 255));
  QPainter painter(&pixmap);
  painter.setPen(Qt::NoPen);
  painter.setBrush(QBrush(Qt::black, Qt::SolidPattern));
  // Modules keep their exact (fractional) size so the code fills the square to the pixel.
  const double side = static_cast<double>(kQRCodePictureSize - 2 * kQRCodeMargin) / n;
  const unsigned char* data = code->data;
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) {
      // The matrix is row-major, n bytes per row, and bit 0 of each byte marks a dark module.
      if ((data[static_cast<std::size_t>(i) * static_cast<std::size_t>(n) +
                static_cast<std::size_t>(j)] &
           1U) != 0) {
        painter.drawRect(QRectF(kQRCodeMargin + j * side, kQRCodeMargin + i * side, side, side));
      }
    }
  }
  painter.end();
}

QString MakerWebHost() {
  std::string host;
  if (CD != nullptr) host = CD->appInfo->webHost();
  if (host.empty()) host = kDefaultWebHost;
  while (!host.empty() && host.back() == '/') host.pop_back();
  return QString::fromStdString(host);
}

QString MakerHomePage() { return MakerWebHost() + QStringLiteral("/"); }

QString ReadDownloadLink(const char* key) {
  if (CD == nullptr) return QString();
  const kx::Value value = CD->valueStore->get(key, kx::Value(""));
  if (!value.hasText()) return QString();
  return QString::fromStdString(value.toStdString());
}

QString DownloadLinkOrHomePage(const QString& link) {
  return link.isEmpty() ? MakerHomePage() : link;
}
