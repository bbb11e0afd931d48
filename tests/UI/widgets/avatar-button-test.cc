// AvatarButton offscreen: the image format chosen from the path, loading real files of each
// kind, the painted avatar under its overlay, and the push-button behaviour that stays.
#include "UI/widgets/avatar-button.h"

#include <gtest/gtest.h>

#include <QColor>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <cstdio>

namespace {

const QColor kAvatarColour(0x20, 0x80, 0x40);

// A square picture of one colour, saved in `format` under `name`.
QString WritePicture(const QTemporaryDir& dir, const char* name, const char* format) {
  QImage image(48, 48, QImage::Format_RGB32);
  image.fill(kAvatarColour);
  const QString path = dir.filePath(QString::fromLatin1(name));
  EXPECT_TRUE(image.save(path, format)) << name;
  return path;
}

// What the button itself paints, on a transparent ground (grab() would add the window
// background).
QImage Paint(AvatarButton& button) {
  QImage image(button.size(), QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  button.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
  return image;
}

bool Near(const QColor& a, const QColor& b, int tolerance) {
  return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
         std::abs(a.blue() - b.blue()) <= tolerance;
}

}  // namespace

TEST(AvatarButtonTest, FormatFollowsTheExtension) {
  struct Case {
    const char* path;
    const char* format;
  };
  const Case cases[] = {
      {"/tmp/a.png", "png"},     {"/tmp/A.PNG", "png"},
      {"/tmp/x.Png", "png"},     {":/image/user_default_login_img.png", "png"},
      {"/tmp/a.jpg", "jpg"},     {"/tmp/a.jpeg", "jpg"},
      {"/tmp/a.bmp", "jpg"},     {"/tmp/png", "jpg"},
      {"/tmp/a.png.tmp", "jpg"}, {"", "jpg"},
  };
  for (const Case& c : cases) {
    EXPECT_STREQ(AvatarButton::FormatForPath(QString::fromUtf8(c.path)), c.format) << c.path;
  }
}

TEST(AvatarButtonTest, LoadsFilesOfEachKind) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  struct Case {
    const char* name;
    const char* saved_as;  // null: no file at all; "garbage": bytes that are no picture
    bool loads;
  };
  const Case cases[] = {
      {"avatar.png", "PNG", true},      {"AVATAR.PNG", "PNG", true},
      {"avatar.jpg", "JPG", true},      {"avatar.jpeg", "JPG", true},
      {"png-inside.jpg", "PNG", true},  // how downloaded avatars are stored
      {"jpg-inside.png", "JPG", true},  {"avatar.bmp", "BMP", false},  // neither of the two formats
      {"missing.jpg", nullptr, false},  {"broken.png", "garbage", false},
      {"broken.jpg", "garbage", false},
  };
  std::printf("%-12s | %-8s | %s\n", "file", "content", "loaded");
  for (const Case& c : cases) {
    QString path = dir.filePath(QString::fromLatin1(c.name));
    if (c.saved_as != nullptr && std::string(c.saved_as) == "garbage") {
      QFile file(path);
      ASSERT_TRUE(file.open(QIODevice::WriteOnly));
      file.write("this is not a picture");
    } else if (c.saved_as != nullptr) {
      path = WritePicture(dir, c.name, c.saved_as);
    }
    AvatarButton button;
    ASSERT_FALSE(button.AvatarImage().isNull());  // the default picture
    button.SetAvatar(path);
    std::printf("%-12s | %-8s | %s\n", c.name, c.saved_as ? c.saved_as : "none",
                button.AvatarImage().isNull() ? "no" : "yes");
    EXPECT_EQ(!button.AvatarImage().isNull(), c.loads) << c.name;
    if (c.loads) {
      EXPECT_TRUE(Near(button.AvatarImage().pixelColor(24, 24), kAvatarColour, 8)) << c.name;
    }
  }
}

TEST(AvatarButtonTest, StartsWithTheDefaultPictureAndTheOverlay) {
  AvatarButton button;
  const QImage expected(QString::fromLatin1(kDefaultAvatarPath));
  ASSERT_FALSE(expected.isNull());
  EXPECT_EQ(button.AvatarImage().convertToFormat(QImage::Format_ARGB32),
            expected.convertToFormat(QImage::Format_ARGB32));
  EXPECT_FALSE(button.OverlayImage().isNull());
  EXPECT_TRUE(button.text().isEmpty());
}

TEST(AvatarButtonTest, PaintsTheAvatarUnderTheOverlayAndNothingElse) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString path = WritePicture(dir, "avatar.png", "PNG");
  const QImage overlay(QString::fromLatin1(kAvatarOverlayPath));
  ASSERT_FALSE(overlay.isNull());

  QWidget holder;  // a child button paints no window background of its own
  AvatarButton button(&holder);
  button.setText(QStringLiteral("never drawn"));
  button.setGeometry(0, 0, 32, 32);
  holder.resize(64, 64);

  button.SetAvatar(path);
  QImage image = Paint(button);
  // The middle shows the avatar through the overlay's hole; a corner shows the overlay.
  EXPECT_TRUE(Near(image.pixelColor(16, 16), kAvatarColour, 2))
      << image.pixelColor(16, 16).name().toStdString();
  EXPECT_TRUE(Near(image.pixelColor(0, 0), overlay.pixelColor(0, 0), 4))
      << image.pixelColor(0, 0).name().toStdString();
  // No bevel, no text: every pixel of the middle row inside the hole is the avatar.
  for (int x = 8; x < 24; ++x) {
    EXPECT_TRUE(Near(image.pixelColor(x, 16), kAvatarColour, 2)) << x;
  }

  // A picture that does not load leaves only the overlay on a transparent ground.
  button.SetAvatar(dir.filePath(QStringLiteral("missing.jpg")));
  EXPECT_TRUE(button.AvatarImage().isNull());
  image = Paint(button);
  EXPECT_EQ(image.pixelColor(16, 16).alpha(), 0);
  EXPECT_TRUE(Near(image.pixelColor(0, 0), overlay.pixelColor(0, 0), 4));
}

TEST(AvatarButtonTest, ClicksStillWork) {
  AvatarButton button;
  button.resize(32, 32);
  button.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&button));
  QSignalSpy clicked(&button, &QPushButton::clicked);
  QTest::mouseClick(&button, Qt::LeftButton);
  EXPECT_EQ(clicked.size(), 1);
}
