// Test helpers for drawn QR pictures: the module grid read back from a picture's pixels (its size
// found from the code's own finder and timing patterns), and the grid that libqrencode itself
// gives for the same bytes.
#pragma once

#include <qrencode.h>

#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QPixmap>
#include <memory>
#include <string>
#include <vector>

struct QrGrid {
  int n = 0;
  std::vector<bool> dark;  // row by row

  bool operator==(const QrGrid& other) const { return n == other.n && dark == other.dark; }
  bool operator!=(const QrGrid& other) const { return !(*this == other); }
};

// The grid that libqrencode makes of bytes (automatic version, level L, 8-bit hint, case
// sensitive); n is 0 when it cannot encode them.
inline QrGrid ExpectedGrid(const QByteArray& bytes) {
  QrGrid grid;
  std::unique_ptr<QRcode, void (*)(QRcode*)> code(
      QRcode_encodeString(bytes.constData(), 0, QR_ECLEVEL_L, QR_MODE_8, 1), QRcode_free);
  if (!code) return grid;
  grid.n = code->width;
  const auto cells = static_cast<std::size_t>(grid.n) * static_cast<std::size_t>(grid.n);
  grid.dark.resize(cells);
  for (std::size_t k = 0; k < cells; ++k) grid.dark[k] = (code->data[k] & 1U) != 0;
  return grid;
}

inline bool IsDarkPixel(const QImage& image, int x, int y) {
  return qGray(image.pixel(x, y)) < 128;
}

// Samples the centre of every module of an n x n code drawn in the square (margin, margin) to
// (margin + side, margin + side) of image.
inline QrGrid ReadGrid(const QImage& image, int n, double margin, double side) {
  QrGrid grid;
  grid.n = n;
  const double module = side / n;
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) {
      const int x = static_cast<int>(margin + (j + 0.5) * module);
      const int y = static_cast<int>(margin + (i + 0.5) * module);
      grid.dark.push_back(IsDarkPixel(image, x, y));
    }
  }
  return grid;
}

// Whether a grid has a QR code's fixed structure: the three 7 x 7 finder patterns and the two
// timing lines between them.
inline bool HasQrStructure(const QrGrid& grid) {
  const int n = grid.n;
  auto dark = [&grid, n](int row, int col) {
    return grid.dark[static_cast<std::size_t>(row) * static_cast<std::size_t>(n) +
                     static_cast<std::size_t>(col)];
  };
  const int corners[3][2] = {{0, 0}, {0, n - 7}, {n - 7, 0}};
  for (const auto& corner : corners) {
    for (int i = 0; i < 7; ++i) {
      for (int j = 0; j < 7; ++j) {
        const bool ring = i == 0 || i == 6 || j == 0 || j == 6;
        const bool core = i >= 2 && i <= 4 && j >= 2 && j <= 4;
        if (dark(corner[0] + i, corner[1] + j) != (ring || core)) return false;
      }
    }
  }
  for (int k = 8; k < n - 8; ++k) {
    if (dark(6, k) != (k % 2 == 0) || dark(k, 6) != (k % 2 == 0)) return false;
  }
  return true;
}

// The grid of a 100 x 100 download picture (code square 80 at margin 10): the module count is
// the first of the 40 QR sizes whose sampled grid shows a code's fixed structure; n is 0 when
// none does.
inline QrGrid ReadDownloadPicture(const QPixmap& pixmap) {
  const QImage image = pixmap.toImage().convertToFormat(QImage::Format_ARGB32);
  if (image.width() != 100 || image.height() != 100) return QrGrid();
  for (int n = 21; n <= 177; n += 4) {
    QrGrid grid = ReadGrid(image, n, 10, 80);
    if (HasQrStructure(grid)) return grid;
  }
  return QrGrid();
}
