// The monitor-layout thumbnail: the geometry of the arrangements a user meets (side by side,
// left of the primary, portrait below, at two DPI factors), the picture's colours and labels, and
// the enumeration through the display registry that a running driver host publishes.
#include "UI/main-window-screen-image.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <QColor>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QTemporaryDir>
#include <string>
#include <vector>

#include "platform/display/display-registry.h"
#include "platform/display/x-desktop-names.h"
#include "tests/support/xorg/xorg-server.h"

namespace {

struct LayoutCase {
  const char* name;
  double scale;
  std::vector<MonitorRect> monitors;
  int thumb_width;
  int thumb_height;
  std::vector<QRect> rects;
  QSize shown;  // the drawn canvas shown in the label
};

TEST(ThumbnailLayoutTest, ArrangementsTable) {
  const MonitorRect primary{0, 0, 1920, 1080, true};
  const LayoutCase cases[] = {
      {"primary alone", 1.0, {primary}, 180, 101, {QRect(1, 1, 180, 101)}, QSize(180, 102)},
      {"virtual right of the primary",
       1.0,
       {primary, {1920, 0, 1280, 720, false}},
       180,
       60,
       {QRect(1, 1, 108, 60), QRect(109, 1, 72, 40)},
       QSize(180, 61)},
      {"virtual left of the primary",
       1.0,
       {primary, {-1280, 0, 1280, 720, false}},
       180,
       60,
       {QRect(73, 1, 108, 60), QRect(1, 1, 72, 40)},
       QSize(180, 61)},
      {"side by side at 120 dpi",
       1.25,
       {primary, {1920, 0, 1280, 720, false}},
       225,
       75,
       {QRect(1, 1, 135, 75), QRect(136, 1, 90, 50)},
       QSize(225, 76)},
      {"portrait virtual below the primary",
       1.0,
       {primary, {0, 1080, 1080, 1920, false}},
       115,
       180,
       {QRect(1, 1, 115, 64), QRect(1, 65, 64, 115)},
       QSize(116, 180)},
      // A display away from the origin: the box still holds the origin.
      {"only a display off the origin",
       1.0,
       {{100, 0, 100, 100, false}},
       180,
       90,
       {QRect(91, 1, 90, 90)},
       QSize(180, 91)},
  };
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(c.name);
    const ThumbnailLayout layout = ComputeThumbnailLayout(c.monitors, c.scale);
    ASSERT_TRUE(layout.valid);
    EXPECT_EQ(layout.thumb_width, c.thumb_width);
    EXPECT_EQ(layout.thumb_height, c.thumb_height);
    EXPECT_EQ(layout.rects, c.rects);
    EXPECT_EQ(layout.canvas_size(), QSize(c.thumb_width + 3, c.thumb_height + 3));
    EXPECT_EQ(ShownThumbnailSize(layout.canvas_size(), c.scale), c.shown);
  }
}

TEST(ThumbnailLayoutTest, NothingToScaleGivesNoPicture) {
  const std::vector<std::vector<MonitorRect>> empty_extents = {
      {}, {{0, 0, 0, 0, true}}, {{0, 0, 1920, 0, true}}};
  for (const auto& monitors : empty_extents) {
    EXPECT_FALSE(ComputeThumbnailLayout(monitors, 1.0).valid);
    EXPECT_TRUE(DrawThumbnail(monitors, 1.0).isNull());
  }
  EXPECT_TRUE(ShownThumbnailSize(QSize(), 1.0).isEmpty());
  EXPECT_EQ(ShownThumbnailSize(QSize(180, 120), 1.0), QSize(180, 120));
  EXPECT_EQ(ShownThumbnailSize(QSize(100, 100), 1.5), QSize(270, 270));
}

// True when some pixel inside r has exactly the colour.
bool HasColour(const QImage& image, const QRect& r, QColor colour) {
  for (int y = r.top(); y <= r.bottom(); ++y) {
    for (int x = r.left(); x <= r.right(); ++x) {
      if (image.pixelColor(x, y) == colour) return true;
    }
  }
  return false;
}

TEST(ThumbnailPictureTest, PrimaryBlueOthersGreyLabelledAndTransparentElsewhere) {
  const std::vector<MonitorRect> monitors = {{0, 0, 1920, 1080, true}, {1920, 0, 1280, 720, false}};
  const QImage image = DrawThumbnail(monitors, 1.0);
  ASSERT_FALSE(image.isNull());
  EXPECT_EQ(image.size(), QSize(183, 63));
  EXPECT_EQ(image.format(), QImage::Format_RGBA8888);
  const QRect primary(1, 1, 108, 60);
  const QRect other(109, 1, 72, 40);
  // Just inside the outline: the fill.
  EXPECT_EQ(image.pixelColor(primary.left() + 3, primary.top() + 3), QColor("#0078D7"));
  EXPECT_EQ(image.pixelColor(other.left() + 3, other.top() + 3), QColor("#DADADA"));
  // The outline.
  EXPECT_EQ(image.pixelColor(primary.left(), primary.center().y()), QColor("#000000"));
  // The labels are drawn in their colours inside each rectangle.
  EXPECT_TRUE(HasColour(image, primary.adjusted(2, 2, -2, -2), QColor("#FFFFFF")));
  EXPECT_TRUE(HasColour(image, other.adjusted(2, 2, -2, -2), QColor("#3D3D3D")));
  // Below the shorter virtual monitor nothing is painted.
  EXPECT_EQ(image.pixelColor(150, 55).alpha(), 0);
}

TEST(ThumbnailFileTest, SavedInTheUsersRuntimeFolderReplacingWhatWasThere) {
  QTemporaryDir runtime;
  QTemporaryDir elsewhere;
  ASSERT_TRUE(runtime.isValid() && elsewhere.isValid());
  const QByteArray saved_runtime = qgetenv("XDG_RUNTIME_DIR");
  setenv("XDG_RUNTIME_DIR", runtime.path().toUtf8().constData(), 1);
  const QString path = ThumbnailFilePath();
  EXPECT_EQ(path, runtime.path() + "/temp_screen_img.png");

  // Another user's link at the name: the picture replaces the link, the linked file is untouched.
  const QString planted = elsewhere.path() + "/planted";
  {
    QFile file(planted);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("planted");
  }
  ASSERT_TRUE(QFile::link(planted, path));
  const QImage image = DrawThumbnail({{0, 0, 1920, 1080, true}}, 1.0);
  ASSERT_FALSE(image.isNull());
  EXPECT_TRUE(SaveThumbnail(image, path));
  EXPECT_FALSE(QFileInfo(path).isSymLink());
  EXPECT_EQ(QImage(path).size(), image.size());
  QFile file(planted);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_EQ(file.readAll(), QByteArray("planted"));
  // Nothing but the picture is left in the folder.
  EXPECT_EQ(QDir(runtime.path()).entryList(QDir::Files | QDir::System | QDir::Hidden),
            QStringList{"temp_screen_img.png"});

  if (saved_runtime.isEmpty()) {
    unsetenv("XDG_RUNTIME_DIR");
  } else {
    setenv("XDG_RUNTIME_DIR", saved_runtime.constData(), 1);
  }
}

// A registry published as a running driver host publishes it: the host lock held, the file
// written.
class DisplayEnumerationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root_.isValid());
    setenv("XO_PLATFORM_ROOT", root_.path().toUtf8().constData(), 1);
    setenv("XO_PRIMARY_DISPLAY_SIZE", "1920x1080", 1);
    unsetenv("DISPLAY");
    const auto control = display::ControlDir();
    ASSERT_TRUE(control);
    lock_fd_ =
        open((*control + "/" + display::kHostLockFile).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0640);
    ASSERT_GE(lock_fd_, 0);
    ASSERT_EQ(flock(lock_fd_, LOCK_EX), 0);
  }
  void TearDown() override {
    if (lock_fd_ >= 0) close(lock_fd_);
  }

  static display::VirtualDisplay Virtual(const std::string& name, bool attached,
                                         display::Mode current) {
    display::VirtualDisplay d;
    d.name = name;
    d.instance_id = "ROOT\\DISPLAY\\0000";
    d.hardware_id = "Root\\XoVirtualMonitor";
    d.description = "Xo Virtual Monitor Device";
    d.attached = attached;
    if (attached) {
      d.current = current;
      d.modes = {current};
    }
    return d;
  }

  QTemporaryDir root_;
  int lock_fd_ = -1;
};

TEST_F(DisplayEnumerationTest, AttachedDisplaysWithTheVirtualMonitorMarked) {
  ASSERT_TRUE(display::WriteRegistry(
      {Virtual("DISPLAY2", false, {}), Virtual("DISPLAY3", true, {1280, 720, 60, 0})}));
  const std::vector<EnumeratedDisplay> displays = EnumerateAttachedDisplays();
  ASSERT_EQ(displays.size(), 2u);
  EXPECT_EQ(displays[0].rect.x, 0);
  EXPECT_EQ(displays[0].rect.width, 1920);
  EXPECT_EQ(displays[0].rect.height, 1080);
  EXPECT_TRUE(displays[0].rect.primary);
  EXPECT_FALSE(displays[0].virtual_monitor);
  EXPECT_EQ(displays[1].rect.x, 1920);
  EXPECT_EQ(displays[1].rect.y, 0);
  EXPECT_EQ(displays[1].rect.width, 1280);
  EXPECT_EQ(displays[1].rect.height, 720);
  EXPECT_FALSE(displays[1].rect.primary);
  EXPECT_TRUE(displays[1].virtual_monitor);

  // Once the driver host is gone, only the primary display is left.
  ASSERT_EQ(flock(lock_fd_, LOCK_UN), 0);
  ASSERT_EQ(EnumerateAttachedDisplays().size(), 1u);
}

// On an X desktop where the driver host has made the phone's monitor a real output (marked as the
// driver host marks its outputs) and the primary is not at the root's origin: every real monitor is in
// the picture, and the phone's monitor once, marked, right of the primary where X shows it.
TEST_F(DisplayEnumerationTest, TheVirtualMonitorOnTheXDesktopIsCountedOnceAtItsPlace) {
  xo_test::XorgServer xorg;
  if (!xorg.ok()) GTEST_SKIP() << "no private X server with movable outputs: " << xorg.why();
  ASSERT_TRUE(xorg.ShowOutput("DUMMY1", "test-1024x768", 1024, 768, 0, 0, false));
  ASSERT_TRUE(xorg.ShowOutput("DUMMY0", "test-1920x1080", 1920, 1080, 1024, 0, true));
  ASSERT_TRUE(xorg.ShowOutput("DUMMY2", "XoVM-1280x720@60", 1280, 720, 2944, 0, false));
  ASSERT_TRUE(xorg.SetOutputProperty("DUMMY2", display::kXOwnerProperty, display::XOwnerTag()));
  unsetenv("XO_PRIMARY_DISPLAY_SIZE");
  setenv("DISPLAY", xorg.name().c_str(), 1);
  ASSERT_TRUE(display::WriteRegistry({Virtual("DISPLAY2", true, {1280, 720, 60, 0})}));

  const std::vector<EnumeratedDisplay> displays = EnumerateAttachedDisplays();
  unsetenv("DISPLAY");
  std::vector<MonitorRect> rects;
  int virtual_monitors = 0;
  for (const EnumeratedDisplay& d : displays) {
    rects.push_back(d.rect);
    if (!d.virtual_monitor) continue;
    ++virtual_monitors;
    EXPECT_EQ(QRect(d.rect.x, d.rect.y, d.rect.width, d.rect.height), QRect(1920, 0, 1280, 720));
    EXPECT_FALSE(d.rect.primary);
  }
  EXPECT_EQ(virtual_monitors, 1);
  ASSERT_EQ(displays.size(), 3u);
  EXPECT_TRUE(displays[0].rect.primary);
  EXPECT_EQ(QRect(displays[2].rect.x, displays[2].rect.y, displays[2].rect.width,
                  displays[2].rect.height),
            QRect(-1024, 0, 1024, 768));
  // The picture spans the three side by side: 4224 x 1080 desktop pixels.
  const ThumbnailLayout layout = ComputeThumbnailLayout(rects, 1.0);
  ASSERT_TRUE(layout.valid);
  EXPECT_EQ(layout.canvas_size(), QSize(183, 49));
}

}  // namespace
