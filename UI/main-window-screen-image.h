// The monitor-layout thumbnail of the main window: which displays are attached to the desktop,
// where they lie, and the small picture of their arrangement ("主" on the primary display, "副"
// on every other one).
//
// The enumeration goes through the display configuration layer (platform/display); the geometry
// and the drawing are plain functions of the display list, so every arrangement can be checked
// without the displays themselves.
//
// Threads: GUI thread (the picture is a QImage painted with fonts).
#pragma once

#include <QImage>
#include <QRect>
#include <QSize>
#include <QString>
#include <vector>

// One display attached to the desktop, in virtual-screen coordinates, from its current mode.
struct MonitorRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool primary = false;  // exactly when the display lies at (0, 0)
};

inline bool operator==(const MonitorRect& a, const MonitorRect& b) {
  return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height &&
         a.primary == b.primary;
}

// One enumerated display and whether it is the phone's virtual monitor (its adapter's device id
// carries the virtual display's tag).
struct EnumeratedDisplay {
  MonitorRect rect;
  bool virtual_monitor = false;
};

// The attached displays in enumeration order. A display whose current mode cannot be read is
// left out, with the debug line "[info failed]:" and its index.
std::vector<EnumeratedDisplay> EnumerateAttachedDisplays();

// Where each display lands on the thumbnail: the canvas is (thumb_width + 3) x (thumb_height + 3)
// and rects[i] belongs to monitors[i]. valid is false when the displays have no extent (nothing
// to scale by); the other fields are then empty.
struct ThumbnailLayout {
  bool valid = false;
  int thumb_width = 0;
  int thumb_height = 0;
  std::vector<QRect> rects;
  QSize canvas_size() const { return QSize(thumb_width + 3, thumb_height + 3); }
};

// The longer side of the thumbnail: 180 pixels at 96 dpi, times the DPI factor (truncated).
int ThumbnailLongSide(double scale);

// The bounding box of the displays (always holding the origin) scaled so that its longer side is
// ThumbnailLongSide(scale); integer arithmetic truncating toward zero throughout.
ThumbnailLayout ComputeThumbnailLayout(const std::vector<MonitorRect>& monitors, double scale);

// The thumbnail picture: transparent ground, each display a filled rectangle with a black
// 2-pixel outline, blue with "主" for the primary, light grey with "副" for the others, later
// displays painted over earlier ones. A null image when the layout is not valid.
QImage DrawThumbnail(const std::vector<MonitorRect>& monitors, double scale);

// The size at which a picture of image_size is shown: its longer side reduced (or enlarged) to
// ThumbnailLongSide(scale), the other side from the aspect ratio, truncated. An empty size for a
// picture without extent.
QSize ShownThumbnailSize(const QSize& image_size, double scale);

// The file the thumbnail is saved to on each pass: temp_screen_img.png in the user's runtime
// folder (private to the user, unlike the shared temporary folder), or in a private folder made
// for this process when there is no usable runtime folder.
QString ThumbnailFilePath();

// Writes image as PNG to a new file beside path and renames it into place, so that whatever was
// at path (also a link planted there) is replaced, never written through. False when that fails;
// the previous file then stays.
bool SaveThumbnail(const QImage& image, const QString& path);

// The picture shown while no client is connected.
inline constexpr char kDefaultThumbnailPath[] = ":/image/compute.png";
