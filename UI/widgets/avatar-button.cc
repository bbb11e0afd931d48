#include "UI/widgets/avatar-button.h"

#include <QPainter>
#include <cstring>

#include "UI/widgets/widgets-resources.h"

AvatarButton::AvatarButton(QWidget* parent) : QPushButton(parent) {
  // The pictures live in this library's resources; make sure they are registered even when the
  // program forgot to.
  InitWidgetsResources();
  SetAvatar(QString::fromLatin1(kDefaultAvatarPath));
  overlay_.load(QString::fromLatin1(kAvatarOverlayPath), "png");
}

AvatarButton::~AvatarButton() = default;

const char* AvatarButton::FormatForPath(const QString& path) {
  return path.toLower().endsWith(QLatin1String(".png")) ? "png" : "jpg";
}

void AvatarButton::SetAvatar(const QString& path) {
  const char* format = FormatForPath(path);
  // Downloaded avatars are always stored under a ".jpg" name, whatever the server sent; a PNG
  // picture would otherwise never show. Only the two formats the program knows are tried.
  if (!avatar_.load(path, format)) {
    avatar_.load(path, std::strcmp(format, "png") == 0 ? "jpg" : "png");
  }
  // A failed load leaves a null image, which draws nothing: the overlay alone remains.
  update();
}

void AvatarButton::paintEvent(QPaintEvent* /*event*/) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.fillRect(rect(), Qt::transparent);
  painter.drawImage(rect(), avatar_);
  if (!overlay_.isNull()) {
    painter.drawImage(
        rect(), overlay_.scaled(width(), height(), Qt::KeepAspectRatio, Qt::SmoothTransformation));
  }
}
