// AvatarButton: a push button that shows the user's avatar picture stretched to the button, with
// an overlay picture (a round frame) drawn on top. The push button's own look (bevel, text, focus
// frame) is never drawn; clicks and the button signals work as for any push button.
//
// Owns its two images. GUI thread only.
#pragma once

#include <QImage>
#include <QPushButton>
#include <QString>

class QPaintEvent;

// The picture shown while nobody is logged in or an avatar could not be fetched.
inline constexpr char kDefaultAvatarPath[] = ":/image/user_default_login_img.png";
// The round frame drawn over every avatar.
inline constexpr char kAvatarOverlayPath[] = ":/image/user_avatar_mask.png";

class AvatarButton : public QPushButton {
 public:
  explicit AvatarButton(QWidget* parent = nullptr);
  ~AvatarButton() override;
  AvatarButton(const AvatarButton&) = delete;
  AvatarButton& operator=(const AvatarButton&) = delete;

  // Loads the avatar from a file or resource path, in the format the path names and, when that
  // fails, in the other of "png" and "jpg"; then repaints. A file that does not exist or does
  // not decode leaves the avatar empty: only the overlay is shown. Nothing is reported.
  void SetAvatar(const QString& path);

  // The image format named by a path: "png" for a path ending in ".png" (any case), "jpg" for
  // every other path.
  static const char* FormatForPath(const QString& path);

  const QImage& AvatarImage() const { return avatar_; }
  const QImage& OverlayImage() const { return overlay_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QImage avatar_;
  QImage overlay_;
};
