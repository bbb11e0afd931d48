// The mobile app's download links and their QR pictures, shared by the hover panel and the help
// dialog. GUI thread only (QPixmap).
#pragma once

#include <QString>

class QPixmap;

// Value-store keys under which the main window keeps the two download links.
inline constexpr char kAndroidDownloadUrlKey[] = "android_download_url";
inline constexpr char kIosDownloadUrlKey[] = "ios_download_url";

// Side of the QR picture, the margin around the code and the picture's ground, in pixels.
inline constexpr int kQRCodePictureSize = 100;
inline constexpr int kQRCodeMargin = 10;
inline constexpr int kQRCodeGroundGrey = 250;  // rgb(250, 250, 250)

// Draws text (as UTF-8) as a QR code into pixmap: a 100 x 100 picture on the light ground, the
// code's modules as black squares filling the 80-pixel square at a margin of 10 pixels. Draws
// only into a null pixmap; any other pixmap is left untouched. A text that no QR code can hold
// leaves the pixmap null.
void DrawDownloadQRCode(QPixmap& pixmap, const QString& text);

// The maker's web host (scheme and host, no trailing slash): the one registered in the bridge
// library's application information, or the fixed default host before that.
QString MakerWebHost();
// The maker's home page on that host; it stands in for a download link that is not known yet.
QString MakerHomePage();

// The download link stored under key in the bridge library's value store, as UTF-8 text; empty
// when it is missing, holds no text, or the bridge library is not initialised.
QString ReadDownloadLink(const char* key);

// link, or the maker's home page when link is empty.
QString DownloadLinkOrHomePage(const QString& link);
