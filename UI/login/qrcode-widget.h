// QRCodeWidget: the square of the login dialog's QR page that shows the WeChat scan-login code:
// a loading animation while the code is fetched, the downloaded image once it has arrived, and
// an expired face with a refresh button when the code is no longer valid.
//
// States: 0 nothing requested yet (white), 1 loading (also while the image downloads), 2 expired
// (refresh button and "点击刷新"), 3 shown (the image scaled to the whole widget).
//
// Owns its form, the loading animation and the decoded image. GUI thread only, except the image
// download, which runs in the Qt global thread pool and reaches the widget only through a guard
// that the destructor clears: a download that ends after the widget is gone changes nothing.
#pragma once

#include <QByteArray>
#include <QPixmap>
#include <QString>
#include <QWidget>
#include <memory>

class QMovie;
class QHideEvent;
class QPaintEvent;
class QShowEvent;

class QRCodeWidget : public QWidget {
  Q_OBJECT

 public:
  // The faces SetState knows.
  static constexpr int kStateLoading = 1;
  static constexpr int kStateExpired = 2;
  static constexpr int kStateShown = 3;

  explicit QRCodeWidget(QWidget* parent = nullptr);
  ~QRCodeWidget() override;
  QRCodeWidget(const QRCodeWidget&) = delete;
  QRCodeWidget& operator=(const QRCodeWidget&) = delete;

  // 1: loading animation; 3: loading while the image at url (http or https, any letter case)
  // downloads; 2: expired, the image is dropped; anything else is only stored.
  void SetState(int state, const QString& url);

  int GetState() const { return state_; }
  // The decoded QR image; null until a download has decoded.
  const QPixmap& QrImage() const { return qr_image_; }

 Q_SIGNALS:
  // The user asks for a new code.
  void sigRefresh();
  // A QR state for the login dialog's state text (0 once the image is shown).
  void sigState(int st);

 public Q_SLOTS:
  // Invoked by name, queued, once a download has handed its bytes over.
  void ShowQRCode();

 private Q_SLOTS:
  void on_toolButton_login_qrcodeRefresh_clicked();
  // Invoked by name, queued, with the downloaded body: decodes it into the QR image.
  void SetQRCodeData(const QByteArray& bytes);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  struct Form;
  struct Guard;

  void StartDownload(const QString& url);
  // A download ended without a code: the expired face (with its refresh button) instead of
  // loading for ever, unless a newer download or state came since.
  void ShowDownloadFailed(int download);

  std::unique_ptr<Form> ui_;
  QPixmap qr_image_;
  int state_ = 0;
  QMovie* loading_ = nullptr;  // child of this widget
  int downloads_ = 0;          // downloads started so far; the latest one's number
  std::shared_ptr<Guard> guard_;
};
