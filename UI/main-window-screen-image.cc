/*
 * Lists the displays attached to the desktop through the Win32 display calls, turns their
 * virtual-screen rectangles into a scaled layout, paints that layout into a transparent image and
 * saves it as a PNG. ComputeThumbnailLayout holds the geometry: DrawThumbnail paints its rects in
 * monitor order, and ShownThumbnailSize applies the same long-side rule to whatever picture is
 * loaded later. ThumbnailFilePath picks the runtime folder, or a private temporary folder kept for
 * the life of the process. SaveThumbnail writes a sibling file and renames it into place, so the
 * previous file stays whole if any step fails.
 */
#include "UI/main-window-screen-image.h"

#include <stdio.h>

#include <QColor>
#include <QDebug>
#include <QDir>
#include <QFont>
#include <QPainter>
#include <QPen>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <algorithm>
#include <cstdint>

#include "driver/link/driver-link.h"
#include "platform/display/display-config.h"

namespace {

// The long side at a DPI factor of 1; ThumbnailLongSide multiplies it, so a factor of 1.5 gives
// 270 pixels.
constexpr int kThumbnailDesignSide = 180;
constexpr char kPrimaryColor[] = "#0078D7";
constexpr char kSecondaryColor[] = "#DADADA";
constexpr char kPrimaryTextColor[] = "#FFFFFF";
constexpr char kSecondaryTextColor[] = "#3D3D3D";
constexpr char kOutlineColor[] = "#000000";
// A 2-pixel pen straddles each rectangle's edge, so one pixel falls outside it; the +1 offset of
// every rect and the +3 canvas margin keep that pixel on the image.
constexpr int kOutlineWidth = 2;
constexpr char kLabelFontFamily[] = "Microsoft Yahei";
constexpr int kLabelFontPoints = 26;

// value * numerator / denominator in 64 bits, truncated toward zero; display coordinates times a
// thumbnail side stay far inside 32 bits, but nothing here relies on it.
int ScaleInt(int64_t value, int64_t numerator, int64_t denominator) {
  // Multiplying before dividing keeps the fraction: ScaleInt(1080, 180, 3840) is 194400 / 3840,
  // which truncates to 50.
  return static_cast<int>(value * numerator / denominator);
}

}  // namespace

// Adapter indices run from 0 until EnumDisplayDevicesW fails. Detached adapters are skipped but
// still use up their index, so the logged index is the adapter's, not its position in the result.
std::vector<EnumeratedDisplay> EnumerateAttachedDisplays() {
  std::vector<EnumeratedDisplay> displays;
  for (win32::DWORD i = 0;; ++i) {
    win32::DISPLAY_DEVICEW device;
    // cb and dmSize must hold the structure sizes before each call, as the Win32 API requires.
    device.cb = sizeof(device);
    if (!win32::EnumDisplayDevicesW(nullptr, i, &device, 0)) break;
    if ((device.StateFlags & win32::DISPLAY_DEVICE_ATTACHED_TO_DESKTOP) == 0) continue;
    const QString device_id = QString::fromWCharArray(device.DeviceID);

    win32::DEVMODEW mode;
    mode.dmSize = sizeof(mode);
    if (!win32::EnumDisplaySettingsW(device.DeviceName, win32::ENUM_CURRENT_SETTINGS, &mode)) {
      qDebug() << "[info failed]:" << i;
      continue;
    }
    EnumeratedDisplay display;
    display.rect.x = mode.dmPosition.x;
    display.rect.y = mode.dmPosition.y;
    display.rect.width = static_cast<int>(mode.dmPelsWidth);
    display.rect.height = static_cast<int>(mode.dmPelsHeight);
    // Primary is derived from position alone: the display whose top-left corner is the
    // virtual-screen origin.
    display.rect.primary = display.rect.x == 0 && display.rect.y == 0;
    display.virtual_monitor =
        device_id.contains(QLatin1String(xo::kDisplayDeviceTag), Qt::CaseSensitive);
    displays.push_back(display);
  }
  return displays;
}

// Truncates: a factor of 1.33 gives 239.4, so 239.
int ThumbnailLongSide(double scale) { return static_cast<int>(scale * kThumbnailDesignSide); }

ThumbnailLayout ComputeThumbnailLayout(const std::vector<MonitorRect>& monitors, double scale) {
  // The origin is always inside the box.
  int64_t min_x = 0;
  int64_t min_y = 0;
  int64_t max_x = 0;
  int64_t max_y = 0;
  for (const MonitorRect& m : monitors) {
    min_x = std::min<int64_t>(min_x, m.x);
    min_y = std::min<int64_t>(min_y, m.y);
    max_x = std::max<int64_t>(max_x, int64_t{m.x} + m.width);
    max_y = std::max<int64_t>(max_y, int64_t{m.y} + m.height);
  }
  const int64_t width = max_x - min_x;
  const int64_t height = max_y - min_y;
  ThumbnailLayout layout;
  // An empty list, or displays of zero size, gives an invalid layout; returning here also keeps
  // the divisions below from dividing by zero.
  if (width <= 0 || height <= 0) return layout;

  const int side = ThumbnailLongSide(scale);
  // Two 1920x1080 displays side by side make a 3840x1080 box: at factor 1 the thumbnail is 180
  // wide and 50 high. A square box takes the else branch.
  if (width > height) {
    layout.thumb_width = side;
    layout.thumb_height = ScaleInt(side, height, width);
  } else {
    layout.thumb_height = side;
    layout.thumb_width = ScaleInt(side, width, height);
  }
  for (const MonitorRect& m : monitors) {
    // In that example the displays land at x 1 and 91, each 90 wide.
    layout.rects.emplace_back(ScaleInt(m.x - min_x, layout.thumb_width, width) + 1,
                              ScaleInt(m.y - min_y, layout.thumb_height, height) + 1,
                              ScaleInt(m.width, layout.thumb_width, width),
                              ScaleInt(m.height, layout.thumb_height, height));
  }
  layout.valid = true;
  return layout;
}

QImage DrawThumbnail(const std::vector<MonitorRect>& monitors, double scale) {
  const ThumbnailLayout layout = ComputeThumbnailLayout(monitors, scale);
  if (!layout.valid) return QImage();
  QImage image(layout.canvas_size(), QImage::Format_RGBA8888);
  // A new QImage holds uninitialised memory; the transparent fill makes the space between displays
  // empty.
  image.fill(QColor(0, 0, 0, 0));
  QPainter painter(&image);
  QFont font(QString::fromLatin1(kLabelFontFamily));
  font.setPointSize(kLabelFontPoints);
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    const bool primary = monitors[i].primary;
    const QRect& r = layout.rects[i];
    painter.setPen(QPen(QColor(QLatin1String(kOutlineColor)), kOutlineWidth));
    painter.setBrush(
        QBrush(QColor(QLatin1String(primary ? kPrimaryColor : kSecondaryColor)), Qt::SolidPattern));
    painter.drawRect(r);
    painter.setFont(font);
    painter.setPen(QColor(QLatin1String(primary ? kPrimaryTextColor : kSecondaryTextColor)));
    painter.drawText(r, Qt::AlignCenter, primary ? QStringLiteral("主") : QStringLiteral("副"));
  }
  painter.end();
  return image;
}

QSize ShownThumbnailSize(const QSize& image_size, double scale) {
  // A picture that failed to load has size 0x0, which yields the empty size the caller treats as
  // no picture.
  if (image_size.width() <= 0 || image_size.height() <= 0) return QSize();
  const double ratio = static_cast<double>(image_size.width()) / image_size.height();
  const int side = ThumbnailLongSide(scale);
  // A 183x53 canvas at factor 1 has ratio 3.45, so it is shown 180 by 52.
  if (ratio > 1) return QSize(side, static_cast<int>(side / ratio));
  return QSize(static_cast<int>(side * ratio), side);
}

QString ThumbnailFilePath() {
  QString folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
  if (folder.isEmpty()) {
    // Made with mode 0700 under a new name; removed when the program ends.
    static const QTemporaryDir private_folder;
    // The folder is made once, on first use; if that failed, every later call returns "" and
    // SaveThumbnail refuses it.
    if (!private_folder.isValid()) return QString();
    folder = private_folder.path();
  }
  return folder + QStringLiteral("/temp_screen_img.png");
}

bool SaveThumbnail(const QImage& image, const QString& path) {
  if (path.isEmpty()) return false;
  QTemporaryFile file(path + QStringLiteral(".XXXXXX"));
  if (!file.open() || !image.save(&file, "PNG") || !file.flush()) return false;
  // rename(2) replaces the name itself; it never follows a link standing there.
  if (::rename(QFile::encodeName(file.fileName()).constData(),
               QFile::encodeName(path).constData()) != 0) {
    qDebug() << "[screen image]: not saved:" << path;
    return false;
  }
  // Auto-removal is turned off only after the rename; on any earlier return the QTemporaryFile
  // destructor deletes the partial file.
  file.setAutoRemove(false);
  return true;
}
